#include <charconv>
#include <chrono>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/panes/pane_origin.h"
#include "internal/server/panes/peer_trace.h"
#include "internal/server/server.h"
#include "internal/server/statusline/statusline.h"
#include "internal/server/upgrade.h"
#include "internal/state/errors.h"

namespace rorara::server {

namespace {

constexpr size_t kLocalBodyLimit = 65536;

// One JSON value and a line feed, with "<", ">" and "&" escaped.
void WriteJSON(Response& resp, int status, const std::function<void(json::Writer&)>& value) {
  json::Writer w(json::EncodeOptions{.indent = 0, .escape_html = true, .trailing_newline = false});
  value(w);
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  resp.body = w.Take() + "\n";
}

void WriteObject(Response& resp, int status, std::string_view key, std::string_view text) {
  WriteJSON(resp, status, [&](json::Writer& w) {
    w.BeginObject();
    w.Key(key);
    w.String(text);
    w.EndObject();
  });
}

void WriteError(Response& resp, int status, std::string_view text) {
  WriteObject(resp, status, "error", text);
}

void WritePlain(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::string(text) + "\n";
}

void remoteDisabled(const Request&, Response& resp) {
  WriteError(resp, 503, "remote access is disabled; restart kevrod with --allow-remote");
}

bool IsJSONContentType(const std::string& value) {
  std::string_view v = value;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return ToLower(v) == "application/json";
}

// The checks every local endpoint makes of its request, in order; on success the body as
// a JSON document.
std::optional<json::Document> ReadLocalJSON(const Request& req, Response& resp) {
  if (req.method != "POST") {
    resp.Set("Allow", "POST");
    WriteError(resp, 405, "POST only");
    return std::nullopt;
  }
  if (!IsJSONContentType(req.Header("Content-Type"))) {
    WriteError(resp, 415, "local requests must be sent as application/json");
    return std::nullopt;
  }
  if (req.HasHeader("Origin")) {
    WriteError(resp, 403, "the local endpoints are for local processes, not browsers");
    return std::nullopt;
  }
  if (req.body_too_large || req.body.size() > kLocalBodyLimit) {
    WriteError(resp, 400,
               fmt::format("the body must be at most {} bytes of JSON", kLocalBodyLimit));
    return std::nullopt;
  }
  auto doc = json::Document::Parse(req.body);
  if (!doc.ok() || !doc->root().IsObject()) {
    WriteError(resp, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(doc).value();
}

std::string StringMember(const json::Document& doc, std::string_view key) {
  auto v = doc.root().Find(key);
  if (!v || !v->IsString()) return "";
  return std::string(v->String());
}

}  // namespace

// upgrade_seam.cc
void AcceptThenCloseUpgrade(std::shared_ptr<Upgrade> up);

namespace {

// ASCII letters only: a browser sends a non-ASCII host in its punycode form, and simple
// Unicode lower-casing maps some other letters onto ASCII ones ("İ" to "i").
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The whole text must be an origin as browsers send it: scheme "://" host, then at most ":"
// and a port of digits. A URL parser is not asked: it reads "http://127.0.0.1.evil.example"
// or "http://127.0.0.1%2eevil.example" as host 127.0.0.1 followed by a path.
bool allowedOrigin(const std::string& origin) {
  if (origin.empty()) return true;
  std::string_view text = origin;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = AsciiLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::string_view port;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    port = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  std::string host = AsciiLower(rest);
  if (scheme == "http")
    return host == "localhost" || host == "127.0.0.1" || host == "tauri.localhost";
  if (scheme == "tauri") return host == "localhost";
  return false;
}

bool allowedLocalHost(const std::string& host) {
  std::string h = ToLower(host);
  // Without a port the whole text is the host; "[::1]" keeps its brackets.
  if (h == "127.0.0.1" || h == "[::1]" || h == "localhost") return true;
  auto split = peercheck::SplitHostPort(h);
  if (!split.ok()) return false;
  const std::string& name = split->first;
  const std::string& port = split->second;
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // No listener has port 0 or one past 65535.
  if (int n = std::stoi(port); n < 1 || n > 65535) return false;
  return name == "127.0.0.1" || name == "localhost" || (name == "::1" && h[0] == '[');
}

void Server::registerRoutes() {
  // What a session's own processes may use: the control connection, which restricts them
  // itself, and the endpoints of the subcommands that run inside panes (rename, the agent
  // CLI's status line). Nothing a pane runs needs the rest, and a pane stream would let it
  // type into any pane or answer its own agent's permission requests.
  auto plain = [this](std::string pattern, PlainHandler h, bool pane_processes = false) {
    mux_.push_back(Route{std::move(pattern), std::move(h), nullptr, pane_processes});
  };
  auto upgrade = [this](std::string pattern, UpgradeHandler h, bool pane_processes = false) {
    mux_.push_back(Route{std::move(pattern), nullptr, std::move(h), pane_processes});
  };
  constexpr bool kPaneProcesses = true;
  upgrade(
      "/ws/control",
      [this](const Request& r, std::shared_ptr<Upgrade> u) { handleControl(r, std::move(u)); },
      kPaneProcesses);
  plain("/local/daemon-update",
        [this](const Request& r, Response& w) { handleLocalDaemonUpdate(r, w); });
  upgrade("/ws/panes/",
          [this](const Request& r, std::shared_ptr<Upgrade> u) { handlePane(r, std::move(u)); });
  plain(
      "/telemetry/statusline", [this](const Request& r, Response& w) { handleStatusline(r, w); },
      kPaneProcesses);
  plain(
      "/local/pane/rename", [this](const Request& r, Response& w) { handleLocalPaneRename(r, w); },
      kPaneProcesses);
  plain(
      "/local/tab/rename", [this](const Request& r, Response& w) { handleLocalTabRename(r, w); },
      kPaneProcesses);
  // The device and pairing routes answer 503 while remote access is off.
  plain("/pair/code", [this](const Request& r, Response& w) { handlePairCode(r, w); });
  for (const char* p : {"/devices", "/devices/revoke", "/devices/scopes"}) {
    plain(p, [this](const Request& r, Response& w) { handleDevices(r, w); });
  }
}

namespace {

// The route for path: an exact pattern, else the longest pattern ending in "/" that
// prefixes it.
template <class Routes>
auto FindRoute(const Routes& mux, const std::string& path) -> decltype(&mux[0]) {
  decltype(&mux[0]) best = nullptr;
  for (const auto& r : mux) {
    if (r.pattern == path) return &r;
    if (r.pattern.ends_with('/') && path.starts_with(r.pattern) &&
        (!best || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

// The peer's ends as the HTTP server saw them.
PeerEnds EndsOfRequest(const Request& req) {
  PeerEnds ends;
  ends.peer_inode = req.peer_inode;
  if (ends.peer_inode != 0) return ends;
  auto endpoint = [](const std::string& addr) -> std::optional<peercheck::Endpoint> {
    auto split = peercheck::SplitHostPort(addr);
    if (!split.ok()) return std::nullopt;
    uint16_t port = 0;
    const std::string& digits = split->second;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    auto e = peercheck::Endpoint::Parse(split->first, port);
    if (!e.ok()) return std::nullopt;
    return *e;
  };
  ends.peer = endpoint(req.remote_addr);
  ends.self = endpoint(req.local_addr);
  return ends;
}

// Whether the trace says a session's own process holds the peer's end; one that cannot be
// traced counts as one, the safe side. Each refusal is logged.
bool RefusedAsPaneOrigin(const Result<PeerProcess>& found, const Request& req) {
  if (found.ok() && found->pid == 0) return false;
  if (found.ok()) {
    Logf("kevro: {} from {} (pid {}), a session's own process: refused", Quote(req.path),
         req.remote_addr, found->pid);
  } else {
    Logf("kevro: {} from {}: cannot trace its process ({}); refused as a session's own process",
         Quote(req.path), req.remote_addr, found.error());
  }
  return true;
}

}  // namespace

void Server::ServeHTTP(const Request& req, Response& resp) {
  if (!allowedLocalHost(req.Header("Host"))) {
    WriteError(resp, 403, "this listener only answers requests for 127.0.0.1, [::1] or localhost");
    return;
  }
  if (shuttingDown()) {
    WriteError(resp, 503, errRequestWhileClosing().text());
    return;
  }
  if (const Route* route = FindRoute(mux_, req.path); route && !route->pane_processes) {
    // Plain requests run on the HTTP workers, where reading /proc is allowed.
    auto found = TraceDaemonPeer(EndsOfRequest(req), std::chrono::steady_clock::now());
    if (RefusedAsPaneOrigin(found, req)) {
      WriteError(resp, 403, NotServedToPaneOrigin(route->pattern));
      return;
    }
  }
  // Outside administrator mode every request passes the native administrator check.
  bool read_only = req.method == "GET" && req.path == "/devices";
  auto leave = nativeEnterMode(!read_only);
  if (!leave.ok()) {
    WriteError(resp, 409, leave.error().text());
    return;
  }
  dispatch(req, resp);
  (*leave)();
}

void Server::dispatch(const Request& req, Response& resp) {
  const Route* route = FindRoute(mux_, req.path);
  if (!route) {
    if (FindRoute(mux_, req.path + "/") && !req.path.ends_with('/')) {
      resp.status = 301;
      resp.Set("Location", req.path + "/" + (req.query.empty() ? "" : "?" + req.query));
      return;
    }
    WritePlain(resp, 404, "404 page not found");
    return;
  }
  if (route->plain) {
    route->plain(req, resp);
    return;
  }
  // A WebSocket route asked without an upgrade.
  WritePlain(resp, 400, "Bad Request");
}

void Server::ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  if (!allowedLocalHost(req.Header("Host"))) {
    Response resp;
    WriteError(resp, 403, "this listener only answers requests for 127.0.0.1, [::1] or localhost");
    RefuseUpgrade(std::move(upgrade), std::move(resp));
    return;
  }
  const Route* route = FindRoute(mux_, req.path);
  if (route && !route->pane_processes) {
    // The route answers once the peer is traced, off this I/O thread.
    TraceUpgradePeer(SharedControlWorkers(), req, *upgrade,
                     [this, req, upgrade, route](Result<PeerProcess> found) mutable {
                       if (RefusedAsPaneOrigin(found, req)) {
                         Response refused;
                         std::string text = NotServedToPaneOrigin(route->pattern);
                         if (route->upgrade) {
                           WritePlain(refused, 403, text);
                         } else {
                           WriteError(refused, 403, text);
                         }
                         RefuseUpgrade(std::move(upgrade), std::move(refused));
                         return;
                       }
                       serveUpgradeRoute(req, std::move(upgrade));
                     });
    return;
  }
  serveUpgradeRoute(req, std::move(upgrade));
}

void Server::serveUpgradeRoute(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  Response resp;
  if (shuttingDown()) {
    WriteError(resp, 503, errRequestWhileClosing().text());
    RefuseUpgrade(std::move(upgrade), std::move(resp));
    return;
  }
  const Route* route = FindRoute(mux_, req.path);
  if (route && route->upgrade) {
    // Upgrades skip the gate: their connections enter it per request.
    route->upgrade(req, std::move(upgrade));
    return;
  }
  auto leave = nativeEnterMode(true);
  if (!leave.ok()) {
    WriteError(resp, 409, leave.error().text());
  } else {
    dispatch(req, resp);
    (*leave)();
  }
  RefuseUpgrade(std::move(upgrade), std::move(resp));
}

void Server::handleControl(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  // The control connection applies the origin rule and its admission itself.
  ServeControlUpgrade(this, req, std::move(upgrade));
}

void Server::handlePane(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  // The pane stream applies its own refusals in its order; a session's own processes were
  // refused before the route was reached.
  servePaneStream(req, std::move(upgrade));
}

void Server::handleLocalPaneRename(const Request& req, Response& resp) {
  auto doc = ReadLocalJSON(req, resp);
  if (!doc) return;
  std::string pane_id = StringMember(*doc, "pane_id");
  Error err = renamePane(pane_id, StringMember(*doc, "title"));
  if (err) {
    WriteError(resp, Is(err, state::ErrNotFound) ? 404 : 400, err.text());
    return;
  }
  broadcastState();
  WriteObject(resp, 200, "status", "ok");
}

void Server::handleLocalTabRename(const Request& req, Response& resp) {
  auto doc = ReadLocalJSON(req, resp);
  if (!doc) return;
  std::string pane_id = StringMember(*doc, "pane_id");
  Error err = renameTabOfPane(pane_id, StringMember(*doc, "name"));
  if (err) {
    WriteError(resp, Is(err, state::ErrNotFound) ? 404 : 400, err.text());
    return;
  }
  broadcastState();
  WriteObject(resp, 200, "status", "ok");
}

void Server::handleStatusline(const Request& req, Response& resp) {
  if (req.method != "POST") {
    resp.Set("Allow", "POST");
    WriteError(resp, 405, "POST only");
    return;
  }
  if (!IsJSONContentType(req.Header("Content-Type"))) {
    WriteError(resp, 415, "statusline bodies must be sent as application/json");
    return;
  }
  if (req.HasHeader("Origin")) {
    WriteError(resp, 403, "the statusline endpoint is for local processes, not browsers");
    return;
  }
  if (req.body_too_large || req.body.size() > kLocalBodyLimit) {
    WriteError(resp, 400,
               fmt::format("statusline body must be at most {} bytes of JSON", kLocalBodyLimit));
    return;
  }
  Result<StatuslinePayload> payload = decodeStatusline(req.body);
  if (!payload.ok()) {
    WriteError(resp, 400, "statusline body must be a JSON object");
    return;
  }
  if (payload->session_id.empty()) {
    WriteError(resp, 400, "statusline body needs a session_id");
    return;
  }
  applyStatusline(*payload);
  WriteObject(resp, 202, "status", "accepted");
}

void Server::handleLocalDaemonUpdate(const Request& req, Response& resp) {
  if (req.Header("Host") != "127.0.0.1:9702" || req.HasHeader("Origin")) {
    WriteError(resp, 403, "ordinary native loopback required");
    return;
  }
  if (!opts_.local_update_allowed || !opts_.local_update_allowed()) {
    WritePlain(resp, 404, "404 page not found");
    return;
  }
  // An ordinary native update is never allowed on this platform, so the coordinator's
  // answers are not reached.
  WritePlain(resp, 404, "404 page not found");
}

}  // namespace rorara::server
