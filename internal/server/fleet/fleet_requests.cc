// fleet.get, fleet.set (create, write, join) and fleet.leave, the record's wire form and the
// hello's fleet part.
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/pki/pki.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_table.h"
#include "internal/server/fleet/fleet.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/remote/remote.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/fleet/fleet.h"
#include "internal/state/store.h"

namespace rorara::server {

ServerFleet::ServerFleet(const std::string& state_path)
    : store(state::FleetStore::Open(state_path)) {}
ServerFleet::~ServerFleet() = default;

namespace {

using state::Fleet;
using state::FleetWrite;

constexpr int64_t kHourMs = 3600000;

Server* ServerOf(ControlHost& host) {
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  return sh ? sh->server() : nullptr;
}

std::string DataOf(std::string_view key, std::string_view value) {
  json::Writer w;
  w.BeginObject();
  w.Key(key);
  w.String(value);
  w.EndObject();
  return w.Take();
}

Error FieldError(std::string code, std::string message, std::string_view field) {
  return Coded(std::move(code), std::move(message), DataOf("field", field));
}

Error ScopeRefusal(std::string_view scope, std::string_view field) {
  return FieldError("forbidden", fmt::format("{} scope required: the fleet field {}", scope, field),
                    field);
}

// Settings whose default a connection without the machine scope may read, by the JSON kind
// their value must have (1 boolean, 2 number, 3 string); every other setting is kind 0.
int SettingKind(std::string_view setting) {
  static const std::map<std::string, int, std::less<>> kinds = {{"auto_restart", 1},
                                                                {"terminal_history", 1},
                                                                {"auto_settle", 1},
                                                                {"settle_on_merge", 1},
                                                                {"worktree_cleanup", 1},
                                                                {"claude_login_usage", 1},
                                                                {"cross_machine_agents", 1},
                                                                {"auto_settle_days", 2},
                                                                {"max_panes", 2},
                                                                {"cache_ttl", 3}};
  if (auto it = kinds.find(setting); it != kinds.end()) return it->second;
  auto parts = Split(setting, '.');
  if (parts.size() == 3 && parts[0] == "providers" &&
      (parts[2] == "hide_cost_footer" || parts[2] == "hide_cost_sidebar")) {
    return 1;
  }
  if (parts.size() == 3 && parts[0] == "plugins" && parts[2] == "enabled") return 1;
  return 0;
}

struct FieldScope {
  std::string read, write;
  bool known = false;
};

FieldScope fleetFieldScopeOf(std::string_view name) {
  if (name.starts_with("pref.")) {
    const auto& keys = state::FleetPrefKeys();
    auto it = keys.find(name.substr(5));
    if (it == keys.end()) return {};
    return {"view", it->second.agent ? "agent" : "view", true};
  }
  if (name == "name") return {"view", "machine", true};
  if (name.starts_with("member.")) return {"view", "machine", true};
  if (name.starts_with("device.")) return {"machine", "machine", true};
  if (name.starts_with("default.")) {
    return {SettingKind(name.substr(8)) == 0 ? "machine" : "view", "machine", true};
  }
  if (name.starts_with("cap.")) return {"machine", "machine", true};
  return {};
}

bool fleetDefaultViewable(std::string_view setting, std::string_view value) {
  int kind = SettingKind(setting);
  if (kind == 0) return false;
  if (TrimSpace(value) == "null") return true;
  auto doc = json::Document::Parse(value);
  if (!doc.ok()) return false;
  json::Value v = doc->root();
  if (kind == 1) return v.IsBool();
  if (kind == 2) return v.IsNumber();
  return v.IsString() && RuneCount(v.String()) <= 64;
}

// The enrolment key of the request's paired device, when it is registered and not revoked.
std::string connEnrollKey(Server& srv, const ControlRequest& req) {
  if (req.scope_set.serial.empty()) return {};
  Remote* remote = srv.remote();
  if (!remote) return {};
  auto d = remote->pki().Devices().Lookup(req.scope_set.serial);
  return d && !d->revoked ? d->enroll_key : std::string();
}

bool fleetOwnDeviceEntry(std::string_view name, std::string_view value, const std::string& key) {
  if (key.empty() || !name.starts_with("device.")) return false;
  auto doc = json::Document::Parse(value);
  if (!doc.ok() || !doc->root().IsObject()) return false;
  auto k = doc->root().Find("key");
  return k && k->IsString() && k->String() == key;
}

// Whether the request may read the field; a device always sees its own entry.
bool fleetReadable(const ControlRequest& req, const std::string& enroll_key, std::string_view name,
                   std::string_view value) {
  if (fleetOwnDeviceEntry(name, value, enroll_key)) return true;
  FieldScope s = fleetFieldScopeOf(name);
  if (!s.known || !req.scope_set.has(s.read)) return false;
  if (name.starts_with("default.") && !req.scope_set.has(kScopeMachine)) {
    return fleetDefaultViewable(name.substr(8), value);
  }
  return true;
}

Error fleetRecord(json::Writer& w, const Fleet& f, Server& srv, const ControlRequest& req) {
  const std::string enroll_key = connEnrollKey(srv, req);
  w.BeginObject();
  w.Key("digest");
  w.String(f.Digest());
  w.Key("fields");
  w.BeginObject();
  for (const auto& [name, field] : f.fields) {
    if (!fleetReadable(req, enroll_key, name, field.value)) continue;
    w.Key(name);
    w.BeginObject();
    w.Key("machine_id");
    w.String(field.stamp.machine_id);
    w.Key("updated_at");
    w.Int(field.stamp.updated_at);
    w.Key("value");
    if (Error err = w.RawValue(field.value)) return err;
    w.EndObject();
  }
  w.EndObject();
  w.Key("id");
  w.String(f.id);
  w.Key("rev");
  w.Int(f.rev);
  w.Key("updated_at");
  w.Int(f.updated_at);
  w.EndObject();
  return {};
}

// Who made a change, for the log lines: this machine's name for a local connection, the
// paired device's name (or serial) for a device.
std::string Attribution(Server& srv, const ControlRequest& req) {
  if (!req.scope_set.carrier.empty()) return req.scope_set.carrier;
  if (req.scope_set.serial.empty()) return srv.machine().names.get().first;
  if (Remote* remote = srv.remote()) {
    if (auto d = remote->pki().Devices().Lookup(req.scope_set.serial)) return d->name;
  }
  return "device " + req.scope_set.serial;
}

struct OwnHints {
  std::string ca, endpoint;
};
OwnHints ownMemberHints(Server& srv) {
  OwnHints h;
  if (Remote* remote = srv.remote()) h.ca = remote->pki().CAFingerprint();
  h.endpoint = srv.options().remote_endpoint;
  return h;
}

HandlerResult Reply(std::string result, bool changed) {
  HandlerResult r;
  r.result = std::move(result);
  r.changed = changed;
  return r;
}

HandlerResult fleetGet(Server& srv, ControlRequest& req) {
  json::Writer w;
  w.BeginObject();
  w.Key("fleet");
  if (auto f = srv.fleet().store->Get()) {
    if (Error err = fleetRecord(w, *f, srv, req)) return Fail(err);
  } else {
    w.Null();
  }
  w.EndObject();
  return Reply(w.Take(), false);
}

Result<FleetWrite> fleetWriteFrom(const ControlRequest& req, const std::string& name,
                                  json::Value param, int64_t now) {
  FieldScope scope = fleetFieldScopeOf(name);
  if (!scope.known || !state::IsFleetField(name)) {
    return FieldError("bad_request", fmt::format("unknown fleet field {}", Quote(name)), name);
  }
  // Own device entries and member asks, the two writes without the write scope, come with
  // device entries and asks.
  if (!req.scope_set.has(scope.write)) return ScopeRefusal(scope.write, name);
  auto value = param.Find("value");
  auto checked = state::CheckFleetField(name, value ? value->raw() : std::string_view());
  if (!checked.ok()) {
    std::string msg = checked.error().text();
    const std::string tail = ": " + state::ErrFleetField.text();
    if (msg.ends_with(tail)) msg.resize(msg.size() - tail.size());
    return FieldError("bad_request", msg, name);
  }
  FleetWrite w;
  w.value = std::move(*checked);
  auto at = param.Find("updated_at");
  w.updated_at = at && at->Int() ? *at->Int() : 0;
  if (auto m = param.Find("machine_id"); m && m->IsString())
    w.machine_id = std::string(m->String());
  if (w.updated_at <= 0) {
    return FieldError("bad_request",
                      fmt::format("fleet field {}: updated_at must be a unix millisecond "
                                  "timestamp above 0",
                                  name),
                      name);
  }
  if (w.updated_at > now + kHourMs) {
    return FieldError("bad_request",
                      fmt::format("fleet field {}: updated_at is more than one hour ahead of "
                                  "this machine's clock (at most {})",
                                  name, now + kHourMs),
                      name);
  }
  if (!w.machine_id.empty() && !state::ValidMachineID(w.machine_id)) {
    return FieldError("bad_request",
                      fmt::format("fleet field {}: machine_id must be m_ and 32 lowercase hex "
                                  "characters",
                                  name),
                      name);
  }
  return w;
}

// The parameters' wrong types, read as the decoder of the fleet parameter would.
bool FieldParamsShaped(json::Value fields) {
  if (fields.IsNull()) return true;
  if (!fields.IsObject()) return false;
  for (json::Member m : fields.members()) {
    json::Value p = m.value;
    if (p.IsNull()) continue;
    if (!p.IsObject()) return false;
    if (auto at = p.Find("updated_at"); at && !at->IsNull() && !at->Int()) return false;
    if (auto id = p.Find("machine_id"); id && !id->IsNull() && !id->IsString()) return false;
  }
  return true;
}

Error fleetSetRefusal(const Error& err, const std::string& self) {
  if (Is(err, state::ErrFleetCreateScope)) return ScopeRefusal("machine", "member." + self);
  if (Is(err, state::ErrFleetKeepJoinOnly)) {
    return FieldError("bad_request",
                      "keep is allowed only on a join, and this machine is in a fleet", "keep");
  }
  if (const auto* refused = As<state::FleetJoinRefusedError>(err)) {
    json::Writer w;
    w.BeginObject();
    w.Key("reason");
    w.String("join_refused");
    w.Key("refused");
    json::EncodeInto(w, refused->refused);
    w.EndObject();
    return Coded("invalid_state", err.text(), w.Take());
  }
  if (Is(err, state::ErrFleetNotMember)) {
    return Coded("invalid_state", err.text(), DataOf("reason", "not_in_fleet"));
  }
  if (Is(err, state::ErrFleetOther)) {
    return Coded("invalid_state", err.text(), DataOf("reason", "other_fleet"));
  }
  return err;
}

void logFleetApplied(const state::FleetMerge& m, const state::FleetSet& set,
                     const std::string& by) {
  const std::string& id = m.fleet.id;
  if (!m.began.empty()) Logf("kevro: fleet {}: {}, by {}", id, m.began, Quote(by));
  if (m.self_stamped) {
    Logf("kevro: fleet {}: field {} applied, this machine's own member field, stamped on {}", id,
         Quote("member." + set.self), m.began);
  }
  for (const std::string& name : m.applied) {
    auto w = set.writes.find(name);
    if (w != set.writes.end() && !w->second.machine_id.empty()) {
      Logf("kevro: fleet {}: field {} applied, carried by {}", id, Quote(name), Quote(by));
    } else {
      Logf("kevro: fleet {}: field {} applied, made by {}, carried by {}", id, Quote(name),
           Quote(by), Quote(by));
    }
  }
}

Result<std::optional<std::vector<std::string>>> fleetKeepFrom(const ControlRequest& req,
                                                              json::Value keep,
                                                              const std::string& id) {
  if (keep.IsNull()) return std::optional<std::vector<std::string>>();
  auto refuse = [](std::string msg) { return FieldError("bad_request", std::move(msg), "keep"); };
  if (!keep.IsArray()) return refuse("keep must be a list of settings");
  std::vector<std::string> names;
  for (json::Value v : keep.items()) {
    if (!v.IsString()) return refuse("keep must be a list of settings");
    names.emplace_back(v.String());
  }
  if (req.carry) return refuse("keep is allowed only on a join, never with carry");
  if (id.empty()) return refuse("keep is allowed only on a join: fleet.id is required");
  if (names.size() > 256) return refuse(fmt::format("keep must name at most {} settings", 256));
  std::set<std::string> seen;
  for (const std::string& n : names) {
    std::string shown(ClipRunes(ToValidUTF8(n), 64));
    if (!state::validFleetDefault(n)) {
      return refuse(fmt::format("keep: {} is not a setting with a fleet default", Quote(shown)));
    }
    if (!seen.insert(n).second) return refuse(fmt::format("keep: {} is named twice", Quote(shown)));
  }
  return std::optional<std::vector<std::string>>(
      std::vector<std::string>(seen.begin(), seen.end()));
}

HandlerResult fleetSet(Server& srv, ControlRequest& req) {
  if (req.scope_set.peer && !req.carry) {
    return Fail(
        Coded("forbidden", req.type + " from a peer must carry: a peer never mints a record"));
  }
  auto doc = json::Document::Parse(req.raw);
  std::optional<json::Value> fleet;
  if (doc.ok()) fleet = doc->root().Find("fleet");
  std::string id;
  std::optional<json::Value> fields;
  bool shaped = fleet && fleet->IsObject();
  if (shaped) {
    auto idv = fleet->Find("id");
    if (idv && !idv->IsNull() && !idv->IsString()) shaped = false;
    if (idv && idv->IsString()) id = std::string(idv->String());
    fields = fleet->Find("fields");
    if (fields && !FieldParamsShaped(*fields)) shaped = false;
  }
  if (!shaped) return Fail(BadRequest("fleet is required"));
  auto keep_v = doc->root().Find("keep");
  auto keep = fleetKeepFrom(req, keep_v ? *keep_v : json::Value(), id);
  if (!keep.ok()) return Fail(keep.error());

  // fleetSetFrom
  if (!id.empty() && !state::ValidFleetID(id)) {
    return Fail(BadRequest("fleet.id must be f_ and 32 lowercase hex characters"));
  }
  if (*keep) {
    // Joining while keeping settings needs the settings over fleet defaults.
    return Fail(NotServedYet("fleet.set with keep"));
  }
  state::FleetSet set;
  set.id = id;
  set.self = srv.machine().id;
  set.self_name = srv.machine().names.get().first;
  OwnHints hints = ownMemberHints(srv);
  set.self_ca = hints.ca;
  set.self_endpoint = hints.endpoint;
  set.carry = req.carry;
  set.may_create = req.scope_set.has(kScopeMachine) && !req.scope_set.peer;
  set.now = UnixMilli(RealClock().Now());
  // The preference seed comes with shared preferences.
  std::map<std::string, json::Value> params;
  if (fields && fields->IsObject()) {
    for (json::Member m : fields->members()) params.insert_or_assign(std::string(m.key), m.value);
  }
  for (const auto& [name, p] : params) {
    auto w = fleetWriteFrom(req, name, p, set.now);
    if (!w.ok()) return Fail(w.error());
    set.writes[name] = std::move(*w);
  }
  // The member-ask rate passes every request until member asks exist.

  state::FleetStore& store = *srv.fleet().store;
  auto merged = store.Set(set);
  if (!merged.ok()) return Fail(fleetSetRefusal(merged.error(), set.self));
  state::FleetMerge& m = *merged;
  if (m.changed && stampOwnMember(srv)) {
    if (auto cur = store.Get()) m.fleet = std::move(*cur);
  }
  logFleetApplied(m, set, Attribution(srv, req));

  json::Writer w;
  w.BeginObject();
  w.Key("accepted");
  json::EncodeInto(w, m.accepted);
  w.Key("fleet");
  if (Error err = fleetRecord(w, m.fleet, srv, req)) return Fail(err);
  if (!m.refused.empty()) {
    w.Key("refused");
    json::EncodeInto(w, m.refused);
  }
  w.EndObject();
  // After a change: leaving when this machine was removed, the fleet defaults, the device
  // entries and the capability refresh come with their owners; none has anything to do yet.
  if (m.changed) srv.store()->BumpRevision();
  return Reply(w.Take(), m.changed);
}

HandlerResult fleetLeave(Server& srv, ControlRequest& req) {
  ServerFleet& fleet = srv.fleet();
  std::lock_guard lock(fleet.settings_mu);
  auto dropped = fleet.store->Leave();
  if (!dropped.ok()) return Fail(dropped.error());
  if (!*dropped) return Reply("{}", false);
  state::FleetDroppedCounts c = state::FleetDropped(**dropped);
  Logf(
      "kevro: fleet {}: left, by {}; dropped this machine's copy of the record: {} fields, {} "
      "members, {} devices, {} revoked devices (the other members keep this machine's member "
      "field)",
      (*dropped)->id, Quote(Attribution(srv, req)), c.fields, c.members, c.devices, c.revoked);
  // This machine's own settings need no restoring while no fleet default is installed.
  srv.store()->BumpRevision();
  return Reply("{}", true);
}

}  // namespace

HandlerResult FleetRequest(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest(req.type + " requires protocol 2"));
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("{}: no fleet store", req.type));
  if (req.type == "fleet.get") return fleetGet(*srv, req);
  if (req.type == "fleet.set") return fleetSet(*srv, req);
  return fleetLeave(*srv, req);
}

std::string fleetHello(Server& srv) {
  json::Writer w;
  w.BeginObject();
  if (auto sum = srv.fleet().store->Summary()) {
    w.Key("id");
    w.String(sum->id);
    w.Key("rev");
    w.Int(sum->rev);
    w.Key("digest");
    w.String(sum->digest);
  }
  w.EndObject();
  return w.Take();
}

bool fleetSummaryOf(Server& srv, state::FleetSummary& out) {
  auto sum = srv.fleet().store->Summary();
  if (!sum) return false;
  out = *sum;
  return true;
}

bool stampOwnMember(Server& srv) {
  OwnHints hints = ownMemberHints(srv);
  auto done = srv.fleet().store->StampSelfMember(srv.machine().id, hints.ca, hints.endpoint, 0);
  if (!done.ok()) {
    Logf("kevro: fleet: this machine's member field was not restamped: {}", done.error().text());
    return false;
  }
  if (!*done) return false;
  std::string_view fp = hints.ca;
  if (fp.starts_with("sha256:")) fp.remove_prefix(7);
  Logf(
      "kevro: fleet: this machine's member field {} restamped with its CA sha256:{} and endpoint "
      "{}",
      Quote("member." + srv.machine().id), fp.substr(0, 12), Quote(hints.endpoint));
  return true;
}

}  // namespace rorara::server
