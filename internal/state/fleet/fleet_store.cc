// This machine's copy of the fleet record and its file, fleet.json.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/state/errors.h"
#include "internal/state/fleet/fleet.h"

namespace rorara::state {

const Error ErrFleetCreateScope = Sentinel("creating or joining a fleet needs the machine scope");

namespace {

constexpr int64_t kFutureSlackMs = 3600000;

int64_t NowMs(int64_t now) { return now > 0 ? now : UnixMilli(RealClock().Now()); }

void RecomputeUpdatedAt(Fleet& f) {
  f.updated_at = 0;
  for (const auto& [name, field] : f.fields)
    f.updated_at = std::max(f.updated_at, field.stamp.updated_at);
}

FleetSummary SummaryOf(const Fleet& f) { return {f.id, f.rev, f.Digest()}; }

std::string MemberName(const std::string& self) { return "member." + self; }

// Moves a damaged file aside under a name of its own, so that a later damaged file never
// replaces an earlier one and the revocations it held stay readable.
std::string SetAside(const std::string& path) {
  std::string base = path + ".corrupt." + FormatStamp(RealClock().Now());
  std::string aside = base;
  struct stat st;
  for (int i = 1; ::lstat(aside.c_str(), &st) == 0; ++i) aside = base + "." + std::to_string(i);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    Logf("kevro: set aside fleet record {}: {}", path, Errno(errno).text());
  }
  return aside;
}

std::optional<FleetField> loadRevokedRemnant(const std::string& id, const std::string& name,
                                             int64_t now, const std::string& reason,
                                             std::string_view value, int64_t at,
                                             const std::string& machine) {
  if (!IsFleetField(name) || !name.starts_with("device.")) return std::nullopt;
  auto remnant = revokedRemnant(value);
  if (!remnant) return std::nullopt;
  Logf(
      "kevro: WARNING: fleet {}: device field {} is revoked but {}; kept as a minimal revoked "
      "value so the device stays revoked",
      id, Quote(name), reason);
  if (at <= 0) at = 1;
  if (at > now + kFutureSlackMs) at = now;
  return FleetField{*remnant,
                    {at, ValidMachineID(machine) ? machine : "m_" + std::string(32, '0')}};
}

std::optional<FleetField> loadFleetField(const std::string& id, const std::string& name,
                                         json::Value stored, int64_t now) {
  std::optional<json::Value> value, at, machine;
  if (stored.IsObject()) {
    value = stored.Find("value");
    at = stored.Find("updated_at");
    machine = stored.Find("machine_id");
  }
  std::string_view raw_value = value ? value->raw() : std::string_view("null");
  std::optional<int64_t> at_ms = at ? at->Int() : std::optional<int64_t>(0);
  bool shaped =
      stored.IsObject() && at_ms && (!machine || machine->IsString() || machine->IsNull());
  if (!shaped) {
    auto kept = loadRevokedRemnant(id, name, now, "it does not parse", raw_value, 0, "");
    if (!kept) Logf("kevro: fleet {}: dropping field {}, which does not parse", id, Quote(name));
    return kept;
  }
  ProjectStamp stamp{*at_ms, machine && machine->IsString() ? std::string(machine->String()) : ""};
  if (!validStamp(stamp)) {
    auto kept = loadRevokedRemnant(id, name, now, "its stamp does not validate", raw_value,
                                   stamp.updated_at, stamp.machine_id);
    if (!kept)
      Logf("kevro: fleet {}: dropping field {}, whose stamp does not validate", id, Quote(name));
    return kept;
  }
  FleetField f;
  auto checked = CheckFleetField(name, raw_value);
  if (!checked.ok()) {
    auto remnant = name.starts_with("device.") && IsFleetField(name) ? revokedRemnant(raw_value)
                                                                     : std::nullopt;
    if (!remnant) {
      Logf("kevro: fleet {}: dropping field {}: {}", id, Quote(name), checked.error().text());
      return std::nullopt;
    }
    Logf(
        "kevro: WARNING: fleet {}: device field {} no longer validates ({}) but is revoked; kept "
        "as a minimal revoked value so the device stays revoked",
        id, Quote(name), checked.error().text());
    f.value = *remnant;
  } else {
    f.value = *checked;
  }
  if (stamp.updated_at > now + kFutureSlackMs) {
    Logf(
        "kevro: fleet {}: field {} was stamped {}, more than {} ahead of this clock; clamped to {}",
        id, Quote(name), stamp.updated_at, FormatDuration(std::chrono::hours(1)), now);
    stamp.updated_at = now;
  }
  f.stamp = stamp;
  return f;
}

}  // namespace

std::string FleetPath(const std::string& state_path) {
  if (state_path.empty()) return {};
  return (std::filesystem::path(state_path).parent_path() / "fleet.json").string();
}

std::optional<Fleet> loadFleetFile(const std::string& path, int64_t now) {
  now = NowMs(now);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) {
      Logf("kevro: read fleet record {}: {}; running outside a fleet", path, Errno(errno).text());
    }
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  auto doc = json::Document::Parse(std::move(text));
  std::string why;
  bool bad = false;
  std::optional<json::Value> id, rev, fields;
  if (!doc.ok()) {
    why = doc.error().text();
    bad = true;
  } else if (!doc->root().IsObject()) {
    why = fmt::format("json: cannot unmarshal {} into the fleet record",
                      json::KindName(doc->root().kind()));
    bad = true;
  } else {
    id = doc->root().Find("id");
    rev = doc->root().Find("rev");
    fields = doc->root().Find("fields");
    if (id && !id->IsString() && !id->IsNull()) {
      why = "id: not a string", bad = true;
    } else if (rev && !rev->IsNull() && !rev->Int()) {
      why = "rev: not an integer", bad = true;
    } else if (fields && !fields->IsObject() && !fields->IsNull()) {
      why = "fields: not an object", bad = true;
    }
  }
  std::string fid = !bad && id && id->IsString() ? std::string(id->String()) : "";
  int64_t frev = !bad && rev && rev->Int() ? *rev->Int() : 0;
  if (bad || !ValidFleetID(fid) || frev < 0) {
    std::string aside = SetAside(path);
    Logf(
        "kevro: WARNING: fleet record {} does not parse or has a bad id or revision ({}); set "
        "aside as {}, running outside a fleet. Device revocations it recorded are not enforced "
        "through the record on this machine until a carrier copies them back on a rejoin",
        path, why, aside);
    return std::nullopt;
  }
  Fleet f;
  f.id = fid;
  f.rev = frev;
  if (fields && fields->IsObject()) {
    for (json::Member m : fields->members()) {
      std::string name(m.key);
      if (name.starts_with("pref.kevro.notify.")) {
        Logf("kevro: fleet {}: dropping field {}, a notification preference, which is per device",
             f.id, Quote(name));
        continue;
      }
      if (auto kept = loadFleetField(f.id, name, m.value, now)) f.fields[name] = std::move(*kept);
    }
  }
  RecomputeUpdatedAt(f);
  return f;
}

Result<std::string> fleetFileText(const Fleet& f) {
  json::Writer w(json::EncodeOptions{.indent = 2});
  w.BeginObject();
  w.Key("id");
  w.String(f.id);
  w.Key("rev");
  w.Int(f.rev);
  w.Key("updated_at");
  w.Int(f.updated_at);
  w.Key("fields");
  w.BeginObject();
  for (const auto& [name, field] : f.fields) {
    w.Key(name);
    w.BeginObject();
    w.Key("value");
    // Re-indented only: the canonical bytes of strings and numbers stay as they are.
    if (Error err = w.RawValue(field.value)) return Errorf("field {}: {}", name, err);
    w.Key("updated_at");
    w.Int(field.stamp.updated_at);
    w.Key("machine_id");
    w.String(field.stamp.machine_id);
    w.EndObject();
  }
  w.EndObject();
  // The ask ledger joins the file under "asks" once member asks exist; it is empty until then.
  w.EndObject();
  return w.Take();
}

std::unique_ptr<FleetStore> FleetStore::Open(const std::string& state_path, int64_t now) {
  auto s = std::make_unique<FleetStore>();
  s->path_ = FleetPath(state_path);
  if (!s->path_.empty()) {
    if (auto f = loadFleetFile(s->path_, now)) s->installLocked(std::move(*f));
  }
  return s;
}

void FleetStore::installLocked(Fleet f) {
  sum_ = std::make_shared<const FleetSummary>(SummaryOf(f));
  fleet_ = std::make_shared<const Fleet>(std::move(f));
}

std::optional<FleetSummary> FleetStore::Summary() const {
  std::lock_guard lock(mu_);
  if (!sum_) return std::nullopt;
  return *sum_;
}

std::optional<Fleet> FleetStore::Get() const {
  std::lock_guard lock(mu_);
  if (!fleet_) return std::nullopt;
  return *fleet_;
}

Error FleetStore::saveLocked(const Fleet& f) {
  if (path_.empty()) return {};
  auto text = fleetFileText(f);
  if (!text.ok()) return Errorf("persist fleet record: {}", text.error());
  if (Error err = fsutil::AtomicWriteFileDurable(path_, *text);
      err && !Is(err, fsutil::ErrReplacedNotSynced)) {
    return Errorf("persist fleet record: {}", err);
  }
  return {};
}

bool FleetStore::stampSelfMember(Fleet& merged, const FleetSet& set) {
  const std::string name = MemberName(set.self);
  auto held = merged.fields.find(name);
  if (held != merged.fields.end() && !isFleetTombstone(name, held->second.value)) return false;
  json::Writer w;
  w.BeginObject();
  if (!set.self_ca.empty()) {
    w.Key("ca");
    w.String(set.self_ca);
  }
  if (!set.self_endpoint.empty()) {
    w.Key("endpoint");
    w.String(set.self_endpoint);
  }
  w.Key("name");
  w.String(set.self_name);
  w.EndObject();
  auto value = CheckFleetField(name, w.str());
  if (!value.ok()) {
    Logf("kevro: fleet {}: this machine's member field was not stamped: {}", merged.id,
         value.error().text());
    return false;
  }
  int64_t at = NowMs(set.now);
  if (held != merged.fields.end()) at = std::max(at, held->second.stamp.updated_at + 1);
  merged.fields.insert_or_assign(name, FleetField{*value, {at, set.self}});
  RecomputeUpdatedAt(merged);
  return true;
}

Result<FleetMerge> FleetStore::Set(const FleetSet& set) {
  std::lock_guard lock(mu_);
  const bool in_fleet = bool(fleet_);
  if (set.keep && (in_fleet || set.id.empty() || set.carry)) return ErrFleetKeepJoinOnly;
  if (!in_fleet && set.carry) return ErrFleetNotMember;
  if (!in_fleet && !set.may_create) return ErrFleetCreateScope;
  if (in_fleet && !set.id.empty() && set.id != fleet_->id) return ErrFleetOther;
  // Own device entries, member asks and the ask ledger add their checks here once they exist.
  Fleet base;
  if (in_fleet) {
    base = *fleet_;
  } else {
    base.id = set.id.empty() ? NewFleetID() : set.id;
  }
  FleetMerge m = MergeFleet(&base, set.writes, set.self);
  if (set.keep && !m.refused.empty()) {
    FleetJoinRefusedError e{m.refused};
    return Typed(std::move(e), fmt::format("the join was refused as a whole: {} of its fields "
                                           "would be refused",
                                           m.refused.size()));
  }
  const bool no_prefs =
      !in_fleet || std::none_of(fleet_->fields.begin(), fleet_->fields.end(),
                                [](const auto& kv) { return kv.first.starts_with("pref."); });
  if (!set.seed.empty() && no_prefs) {
    FleetWrites seed;
    for (const auto& [name, w] : set.seed) {
      if (!m.fleet.fields.count(name)) seed[name] = w;
    }
    FleetMerge second = MergeFleet(&m.fleet, seed, set.self);
    m.fleet = std::move(second.fleet);
    m.seeded = std::move(second.applied);
    if (second.changed) {
      m.changed = true;
      m.fleet.rev = (in_fleet ? fleet_->rev : 0) + 1;
    }
  }
  if (!in_fleet) {
    m.began = set.id.empty() ? "created" : "joined";
    m.self_stamped = stampSelfMember(m.fleet, set);
    m.fleet.rev = 1;
    m.changed = true;
  }
  if (m.changed) {
    if (Error err = saveLocked(m.fleet)) return err;
    installLocked(m.fleet);
  }
  return m;
}

Result<bool> FleetStore::putOwnMemberLocked(const std::string& id, const FleetField* held,
                                            const std::string& value, int64_t now) {
  const std::string name = MemberName(id);
  auto checked = CheckFleetField(name, value);
  if (!checked.ok()) return checked.error();
  int64_t at = NowMs(now);
  if (held) at = std::max(at, held->stamp.updated_at + 1);
  Fleet copy = *fleet_;
  copy.fields.insert_or_assign(name, FleetField{*checked, {at, id}});
  ++copy.rev;
  RecomputeUpdatedAt(copy);
  if (Error err = saveLocked(copy)) return err;
  installLocked(std::move(copy));
  return true;
}

Result<bool> FleetStore::StampSelfMember(const std::string& id, const std::string& ca,
                                         const std::string& endpoint, int64_t now) {
  std::lock_guard lock(mu_);
  if (!fleet_) return false;
  const std::string name = MemberName(id);
  auto it = fleet_->fields.find(name);
  if (it == fleet_->fields.end() || isFleetTombstone(name, it->second.value)) return false;
  auto doc = json::Document::Parse(it->second.value);
  if (!doc.ok() || !doc->root().IsObject()) return false;
  if (auto a = doc->root().Find("asking"); a && a->AsBool()) {
    return false;  // an ask is restamped by the ask rules, which come with member asks
  }
  if (ca.empty() && endpoint.empty()) return false;
  std::map<std::string, std::string> members;
  for (json::Member m : doc->root().members())
    members[std::string(m.key)] = std::string(m.value.raw());
  bool replaced = false;
  if (!ca.empty()) {
    std::string want;
    json::AppendQuoted(want, ca, true);
    if (members["ca"] != want) members["ca"] = want, replaced = true;
  }
  if (!endpoint.empty()) {
    auto ep = members.find("endpoint");
    if (ep == members.end() || ep->second == "null" || ep->second == "\"\"") {
      std::string want;
      json::AppendQuoted(want, endpoint, true);
      members["endpoint"] = want;
      replaced = true;
    }
  }
  if (!replaced) return false;
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : members) {
    w.Key(k);
    if (Error err = w.RawValue(v)) return err;
  }
  w.EndObject();
  return putOwnMemberLocked(id, &it->second, w.str(), now);
}

Result<std::optional<Fleet>> FleetStore::Leave() {
  std::lock_guard lock(mu_);
  if (!fleet_) return std::optional<Fleet>();
  if (!path_.empty() && std::remove(path_.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove fleet record: {}", PathErrno("remove", path_, errno));
  }
  std::optional<Fleet> dropped = *fleet_;
  fleet_.reset();
  sum_.reset();
  return dropped;
}

}  // namespace rorara::state
