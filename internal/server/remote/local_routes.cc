// The loopback listener's pairing and device endpoints, for the pair and devices
// subcommands: local processes only, never pages.
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pki/pki.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/http.h"
#include "internal/server/remote/devices.h"
#include "internal/server/remote/remote.h"
#include "internal/server/server.h"

namespace rorara::server {

namespace {

void JSONError(Response& resp, int status, std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  resp.body = w.Take() + "\n";
}

// A page on any site could otherwise mint or read a code, or revoke a device.
bool RefusedAsBrowser(const Request& req, Response& resp) {
  if (req.HasHeader("Origin")) {
    JSONError(resp, 403, "the local endpoints are for local processes, not browsers");
    return true;
  }
  if (!allowedLocalHost(req.Header("Host"))) {
    JSONError(resp, 403, "this listener only answers requests for 127.0.0.1, [::1] or localhost");
    return true;
  }
  return false;
}

int StatusOf(const Error& err) {
  WireError w = WireErrorOf(err);
  if (w.code == "bad_request") return 400;
  if (w.code == "invalid_state") return 503;
  if (w.code == "not_found") return 404;
  return 500;
}

}  // namespace

void Server::handlePairCode(const Request& req, Response& resp) {
  if (RefusedAsBrowser(req, resp)) return;
  if (!remote()) {
    JSONError(resp, 503, "remote access is disabled; restart kevrod with --allow-remote");
    return;
  }
  if (req.method != "POST") {
    resp.status = 405;
    resp.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "method not allowed\n";
    return;
  }
  struct Body {
    std::string host;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("host", &Body::host)); }
  } body;
  if (req.body.size() > 4096 ||
      (!TrimSpace(req.body).empty() && json::Decode(req.body, body))) {
    JSONError(resp, 400, "malformed request body");
    return;
  }
  ServerControlHost host(this);
  Result<std::string> payload = PairMint(host, false, body.host);
  if (!payload.ok()) {
    JSONError(resp, StatusOf(payload.error()), WireErrorOf(payload.error()).message);
    return;
  }
  resp.status = 200;
  resp.Set("Content-Type", "application/json");
  resp.body = *payload + "\n";
}

void Server::handleDevices(const Request& req, Response& resp) {
  if (RefusedAsBrowser(req, resp)) return;
  if (!remote()) {
    JSONError(resp, 503, "remote access is disabled; restart kevrod with --allow-remote");
    return;
  }
  const bool list = req.path == "/devices";
  if (req.method != (list ? "GET" : "POST")) {
    resp.status = 405;
    resp.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "method not allowed\n";
    return;
  }
  if (list) {
    Result<std::string> text = pki::DevicesJSON(remote()->pki().Devices().List());
    if (!text.ok()) {
      JSONError(resp, 500, text.error().text());
      return;
    }
    resp.status = 200;
    resp.Set("Content-Type", "application/json");
    resp.body = *text + "\n";
    return;
  }
  struct Body {
    std::string serial;
    std::vector<std::string> scopes;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("serial", &Body::serial),
                             json::Field("scopes", &Body::scopes));
    }
  } body;
  if (req.body.size() > 16384 || json::Decode(req.body, body) || body.serial.empty()) {
    JSONError(resp, 400, "serial is required");
    return;
  }
  ControlRequest creq;
  creq.scope_set = ScopeSet::All();
  creq.type = req.path == "/devices/revoke" ? "devices.revoke" : "devices.set_scopes";
  creq.serial = body.serial;
  creq.scopes = body.scopes;
  ServerControlHost host(this);
  HandlerResult r = DevicesRequest(host, creq);
  if (r.err) {
    JSONError(resp, StatusOf(r.err), WireErrorOf(r.err).message);
    return;
  }
  json::Writer w;
  w.BeginObject();
  if (creq.type == "devices.revoke") {
    w.Key("revoked");
    w.Bool(true);
    w.Key("serial");
    w.String(body.serial);
  } else {
    auto device = remote()->pki().Devices().Lookup(body.serial);
    w.Key("serial");
    w.String(body.serial);
    w.Key("scopes");
    w.BeginArray();
    for (const auto& s : device ? device->scopes : std::vector<std::string>{}) w.String(s);
    w.EndArray();
    auto doc = json::Document::Parse(r.result);
    if (doc.ok() && doc->root().IsObject()) {
      if (auto kept = doc->root().Find("fleet_kept"); kept && kept->IsBool() && !kept->AsBool()) {
        w.Key("fleet_kept");
        w.Bool(false);
      }
    }
  }
  w.EndObject();
  resp.status = 200;
  resp.Set("Content-Type", "application/json");
  resp.body = w.Take() + "\n";
  // The device's connections close once the answer is on its way.
  if (r.after) r.after();
}

}  // namespace rorara::server
