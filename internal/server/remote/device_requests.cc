#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/pki/pki.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/remote/devices.h"
#include "internal/server/remote/remote.h"

namespace rorara::server {

namespace {

void WriteDevice(json::Writer& w, const pki::Device& d, std::optional<bool> connected) {
  w.BeginObject();
  w.Key("serial");
  w.String(d.serial);
  w.Key("name");
  w.String(d.name);
  w.Key("paired_at");
  w.String(FormatRFC3339(d.created_at));
  w.Key("scopes");
  w.BeginArray();
  for (const auto& s : d.scopes) w.String(s);
  w.EndArray();
  if (d.grandfathered) {
    w.Key("grandfathered");
    w.Bool(true);
  }
  if (d.revoked) {
    w.Key("revoked");
    w.Bool(true);
  }
  if (connected && *connected) {
    w.Key("connected");
    w.Bool(true);
  }
  if (d.last_seen) {
    w.Key("last_seen");
    w.String(FormatRFC3339(*d.last_seen));
  }
  if (!d.enroll_key.empty()) {
    w.Key("enroll_key");
    w.String(d.enroll_key);
  }
  if (d.peer) {
    w.Key("peer");
    w.Bool(true);
  }
  w.EndObject();
}

void WritePreauth(json::Writer& w, const pki::Preauth& p) {
  w.BeginObject();
  w.Key("key");
  w.String(p.key);
  w.Key("name");
  w.String(p.name);
  w.Key("scopes");
  w.BeginArray();
  for (const auto& s : p.scopes) w.String(s);
  w.EndArray();
  w.Key("created_at");
  w.String(FormatRFC3339(p.created_at));
  w.Key("expires_at");
  w.String(FormatRFC3339(p.expires_at));
  if (!p.issued_by.empty()) {
    w.Key("issued_by");
    w.String(p.issued_by);
  }
  w.EndObject();
}

HandlerResult Answer(std::function<void(json::Writer&)> fill) {
  json::Writer w;
  fill(w);
  HandlerResult r;
  r.result = w.Take();
  return r;
}

HandlerResult DeviceAnswer(Remote* remote, const std::string& serial) {
  std::optional<pki::Device> d = remote->pki().Devices().Lookup(serial);
  if (!d) return Fail(Coded("not_found", "no device " + serial));
  return Answer([&](json::Writer& w) {
    w.BeginObject();
    w.Key("device");
    WriteDevice(w, *d, std::nullopt);
    w.EndObject();
  });
}

// Who made an edit: the device's name for a paired device, else this machine's name.
std::string EditedBy(ControlHost& host, Remote* remote, const ScopeSet& scopes) {
  if (!scopes.carrier.empty()) return scopes.carrier;
  if (!scopes.serial.empty() && remote) {
    if (auto d = remote->pki().Devices().Lookup(scopes.serial)) {
      if (d->peer) return "peer " + d->name + " (" + pki::ShortFingerprint(d->enroll_key) + ")";
      return d->name;
    }
  }
  return host.machineName();
}

std::string Joined(const std::vector<std::string>& s) {
  std::string out;
  for (const auto& w : s) out += (out.empty() ? "" : ",") + w;
  return out;
}

Error ScopeWords(const std::vector<std::string>& scopes) {
  for (const auto& s : scopes) {
    if (!pki::IsDeviceScope(s)) return BadRequest("unknown scope " + s);
  }
  return {};
}

struct PreauthParams {
  std::string key;
  std::string name;
  std::vector<std::string> scopes;
  int64_t expires_at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &PreauthParams::key),
                           json::Field("name", &PreauthParams::name),
                           json::Field("scopes", &PreauthParams::scopes),
                           json::Field("expires_at", &PreauthParams::expires_at));
  }
};

std::string StripInvalid(const std::string& text) {
  std::string prefix = pki::ErrPreauthInvalid.text() + ": ";
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

HandlerResult Preauthorize(ControlHost& host, Remote* remote, ControlRequest& req) {
  PreauthParams p;
  if (Error err = json::Decode(req.raw, p)) {
    return Fail(BadRequest(fmt::format("devices.preauthorize: {}", err.text())));
  }
  if (!pki::ValidKeyFingerprint(p.key)) {
    return Fail(BadRequest("key must be sha256: and 64 lowercase hex characters"));
  }
  if (p.expires_at < 1) return Fail(BadRequest("expires_at is required, in unix milliseconds"));
  bool peer = std::find(p.scopes.begin(), p.scopes.end(), "peer") != p.scopes.end();
  if (peer && p.scopes.size() > 1) {
    return Fail(BadRequest("peer cannot be combined with another scope"));
  }
  if (!peer) {
    if (Error err = ScopeWords(p.scopes)) return Fail(err);
  }
  const ScopeSet& writer = req.scope_set;
  if (!writer.all && writer.serial.empty()) {
    return Fail(Coded("forbidden", "devices.preauthorize needs a paired device or the local machine"));
  }
  if (!writer.all) {
    if (peer && !writer.has("machine")) return Fail(Coded("forbidden", "machine scope required"));
    if (!peer) {
      for (const auto& s : pki::NormalizeScopes(p.scopes)) {
        if (!writer.has(s)) {
          return Fail(Coded("forbidden", s + " scope required: a preauthorization cannot grant "
                                             "a scope its writer lacks"));
        }
      }
    }
  }
  if (!remote) {
    return Fail(Coded("invalid_state", "no remote listener: nothing could enrol",
                      R"({"reason":"no_remote"})"));
  }
  pki::Preauth pa{p.key, p.name, p.scopes, {}, FromUnixMilli(p.expires_at),
                  writer.all ? "" : writer.serial};
  Result<pki::Preauth> stored =
      remote->pki().Devices().Preauthorize(std::chrono::system_clock::now(), pa);
  if (!stored.ok()) {
    const Error& err = stored.error();
    if (Is(err, pki::ErrPreauthInvalid)) return Fail(BadRequest(StripInvalid(err.text())));
    if (Is(err, pki::ErrPreauthIssuer)) return Fail(Coded("forbidden", err.text()));
    if (Is(err, pki::ErrPreauthCap)) {
      return Fail(Coded("invalid_state", err.text(), R"({"reason":"preauth_cap"})"));
    }
    return Fail(err);
  }
  Logf("kevro: devices: preauthorized {} (key {}, scopes {}, until {}), by {}", Quote(stored->name),
       pki::ShortFingerprint(stored->key), Joined(stored->scopes),
       FormatRFC3339(stored->expires_at), Quote(EditedBy(host, remote, writer)));
  return Answer([&](json::Writer& w) {
    w.BeginObject();
    w.Key("preauthorization");
    WritePreauth(w, *stored);
    w.EndObject();
  });
}

HandlerResult RevokePreauth(ControlHost& host, Remote* remote, ControlRequest& req) {
  struct KeyOnly {
    std::string key;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("key", &KeyOnly::key)); }
  } k;
  if (json::Decode(req.raw, k) || !pki::ValidKeyFingerprint(k.key)) {
    return Fail(BadRequest("key must be sha256: and 64 lowercase hex characters"));
  }
  if (remote) {
    Result<bool> dropped = remote->pki().Devices().RevokePreauth(k.key);
    if (!dropped.ok()) return Fail(dropped.error());
    if (*dropped) {
      Logf("kevro: devices: preauthorization for key {} dropped, by {}",
           pki::ShortFingerprint(k.key), Quote(EditedBy(host, remote, req.scope_set)));
    }
  }
  return Answer([](json::Writer& w) {
    w.BeginObject();
    w.EndObject();
  });
}

Result<std::string> Revoke(Remote* remote, const std::string& serial, bool close) {
  if (serial.empty()) return BadRequest("serial is required");
  if (!remote) return Coded("not_found", "no device " + serial);
  if (Error err = remote->pki().Devices().Revoke(serial)) {
    if (Is(err, pki::ErrUnknownDevice)) return Coded("not_found", "no device " + serial);
    return err;
  }
  if (close) remote->closeSerial(serial);
  HandlerResult r = DeviceAnswer(remote, serial);
  if (r.err) return r.err;
  return r.result;
}

}  // namespace

HandlerResult DevicesRequest(ControlHost& host, ControlRequest& req) {
  Remote* remote = host.remote();
  const std::string& t = req.type;
  if (t == "devices.list") {
    return Answer([&](json::Writer& w) {
      w.BeginObject();
      w.Key("devices");
      w.BeginArray();
      if (remote) {
        std::set<std::string> open = remote->serials();
        for (const auto& d : remote->pki().Devices().List()) {
          WriteDevice(w, d, open.count(d.serial) > 0);
        }
      }
      w.EndArray();
      w.Key("preauthorizations");
      w.BeginArray();
      if (remote) {
        for (const auto& p : remote->pki().Devices().Preauths(std::chrono::system_clock::now())) {
          WritePreauth(w, p);
        }
      }
      w.EndArray();
      w.EndObject();
    });
  }
  if (t == "devices.set_scopes") {
    if (req.serial.empty()) return Fail(BadRequest("serial is required"));
    if (Error err = ScopeWords(req.scopes)) return Fail(err);
    if (!remote) return Fail(Coded("not_found", "no device " + req.serial));
    if (Error err = remote->pki().Devices().SetScopes(req.serial, req.scopes)) {
      if (Is(err, pki::ErrUnknownDevice)) return Fail(Coded("not_found", "no device " + req.serial));
      if (Is(err, pki::ErrPeerDevice)) return Fail(BadRequest(err.text()));
      return Fail(err);
    }
    HandlerResult r = DeviceAnswer(remote, req.serial);
    // The device's connections close once the answer is out, so the one asking (it may be
    // the device itself) reads it before its socket goes.
    r.after = [remote, serial = req.serial] { remote->SetScopes(serial); };
    return r;
  }
  if (t == "devices.revoke") {
    Result<std::string> out = Revoke(remote, req.serial, true);
    if (!out.ok()) return Fail(out.error());
    HandlerResult r;
    r.result = *out;
    return r;
  }
  if (t == "devices.preauthorize") return Preauthorize(host, remote, req);
  if (t == "devices.revoke_preauth") return RevokePreauth(host, remote, req);
  return Fail(BadRequest(fmt::format("unknown request type {}", Quote(t))));
}

Result<std::string> PairMint(ControlHost& host, bool tls, const std::string& pair_host) {
  if (tls) return Coded("forbidden", "pairing codes are minted on the machine itself");
  Remote* remote = host.remote();
  if (!remote) {
    return Coded("invalid_state",
                 "remote access is off, so there is nothing to pair against; restart kevrod "
                 "with --allow-remote");
  }
  Result<PairPayload> p = remote->mint(pair_host, host.machineName());
  if (!p.ok()) return p.error();
  return Remote::PayloadJSON(*p);
}

std::optional<std::string> DeviceInfoJSON(ControlHost& host, const std::string& serial) {
  Remote* remote = host.remote();
  if (!remote || serial.empty()) return std::nullopt;
  std::optional<pki::Device> d = remote->pki().Devices().Lookup(serial);
  if (!d) return std::nullopt;
  json::Writer w;
  w.BeginObject();
  w.Key("serial");
  w.String(d->serial);
  w.Key("name");
  w.String(d->name);
  w.Key("paired_at");
  w.String(FormatRFC3339(d->created_at));
  w.EndObject();
  return w.Take();
}

void NoteDeviceSeen(ControlHost& host, const std::string& serial) {
  Remote* remote = host.remote();
  if (!remote || serial.empty()) return;
  // The registry may write its file: off the connection's strand.
  host.workers().Submit([remote, serial] {
    (void)remote->pki().Devices().MarkSeen(serial, std::chrono::system_clock::now());
  });
}

bool SelfRevoke(ControlConnection& conn, ControlRequest& req) {
  auto leave = conn.host().enterGate(true);
  if (!leave.ok()) {
    conn.post(ErrorResponse(req.id, leave.error()));
    return false;
  }
  Remote* remote = conn.host().remote();
  Result<std::string> out = Revoke(remote, req.serial, false);
  if (!out.ok()) {
    conn.post(ErrorResponse(req.id, out.error()));
    (*leave)();
    return false;
  }
  // The answer first; this connection closes once it is written, the device's others then.
  conn.postThenClose(OkResponse(req.id, *out));
  auto self = conn.shared_from_this();
  conn.host().workers().Submit([self, remote, serial = req.serial, leave = *leave] {
    self->waitWriter();
    remote->closeSerial(serial);
    leave();
  });
  return false;
}

}  // namespace rorara::server
