// The vault document: the hosts, groups, machines, renames and deletions a sealed vault file
// holds, its JSON form (keys this system does not know are kept and written back), the host
// lookup, the KeePass references of a host and the deletion-record rules. Calls only the
// JSON layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::plugin::ssh::vault {

// A point in time with the zone offset it was written with; the zero time is 0001-01-01 UTC.
struct Time {
  int64_t sec = -62135596800;  // seconds since 1970-01-01 UTC
  int32_t nsec = 0;
  int32_t offset_min = 0;  // the zone's offset east of UTC
  bool operator<(const Time& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
  bool operator==(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  Time plus(std::chrono::nanoseconds d) const;
  static Time FromSystem(std::chrono::system_clock::time_point t);
};
// RFC 3339 with up to nine digits of fraction, trailing zeros dropped, Z for UTC.
std::string FormatTime(const Time& t);
Result<Time> ParseTime(std::string_view text);

struct KeePassRef {
  std::string db, entry, field, title, path;
  // Empty when well formed, else the first refusal.
  std::string Check() const;
  bool operator==(const KeePassRef&) const = default;
};
struct FieldRef {
  std::optional<KeePassRef> keepass;
  bool operator==(const FieldRef&) const = default;
};

struct LocalRoute {
  std::string machine_id, ssh_host;
  int hops = 0;
  bool operator==(const LocalRoute&) const = default;
};

// Unknown keys of a host or of the vault, kept with their raw values.
using Extras = std::map<std::string, json::Raw>;

struct Profile {
  std::string name, host;
  int64_t port = 0;
  std::string user, auth, key_path, secret;
  bool confirm = false;
  std::string notes;
  std::vector<std::string> tags;
  std::string group, dir, run_as, run_as_secret, sudo_mode, sudo_secret;
  bool shell_integration = false;
  std::string credentials_from, jump_host;
  std::vector<std::string> forwards;
  std::string local_to, local_to_name;
  Time updated_at;
  std::map<std::string, FieldRef> keepass_refs;
  // Filled by resolution, never stored.
  std::vector<Profile> jumps;
  std::optional<LocalRoute> route;
  std::string route_error;
  Extras extra;

  int64_t PortOr22() const { return port > 0 ? port : 22; }
  std::string SudoSecretEffective() const;
  std::optional<KeePassRef> Ref(const std::string& field) const;
  bool HasRefs() const;
  Profile WithoutExtras() const;
  bool operator==(const Profile&) const = default;
};

struct Group {
  std::string id, name;
  Time updated_at;
  bool operator==(const Group&) const = default;
};
struct MachineEntry {
  std::string name, ssh_host;
  Time updated_at;
  bool operator==(const MachineEntry&) const = default;
};
struct RenameRecord {
  std::string from, to;
  Time at;
  bool operator==(const RenameRecord&) const = default;
};
struct Tombstone {
  std::string kind, name, id;
  Time at;
  std::string key() const { return kind == "host" ? name : id; }
  bool operator==(const Tombstone&) const = default;
};
struct KevroMarker {
  int64_t format = 0;
  bool operator==(const KevroMarker&) const = default;
};

struct Vault {
  std::vector<Profile> profiles;
  std::vector<json::Raw> connections;
  std::vector<RenameRecord> renames;
  std::vector<Group> groups;
  std::vector<Tombstone> deletions;
  std::map<std::string, MachineEntry> machines;
  std::optional<KevroMarker> kevro;
  Extras extra;

  Vault Clone() const;
  // The exact name, else the only case-insensitive match.
  std::optional<Profile> Find(std::string_view name) const;

  // The effective host to dial: borrowed credentials, the hops before it and the machine
  // route (resolve.cc). Resolve ignores routes; ResolveOn sees them from machine self;
  // ResolveDirect gives the host itself no route; ResolveShared is for a team vault's host.
  Result<Profile> Resolve(std::string_view name) const;
  Result<Profile> ResolveOn(std::string_view name, std::string_view self) const;
  Result<Profile> ResolveDirect(std::string_view name, std::string_view self) const;
  Result<Profile> ResolveShared(std::string_view name) const;
  bool operator==(const Vault&) const = default;
};

Result<std::string> EncodeVault(const Vault& v);
Result<Vault> DecodeVault(std::string_view json);
Result<std::string> EncodeProfile(const Profile& p);
Result<Profile> DecodeProfile(std::string_view json);

// The profile fields that may take a value from KeePass, in order.
const std::vector<std::string>& RefFields();
bool RefFieldOK(std::string_view field);
std::string RefKindsFor(std::string_view field);
bool RefKindFits(std::string_view field, std::string_view keepass_field);
std::map<std::string, FieldRef> CopyRefs(const std::map<std::string, FieldRef>& refs);

bool HasTombstone(const std::vector<Tombstone>& ts, std::string_view kind, std::string_view key);
std::vector<Tombstone> WithTombstone(const std::vector<Tombstone>& ts, const Tombstone& t);
bool holdsTombstone(const std::vector<Tombstone>& ts, const Tombstone& t);
Time RecreateStamp(const std::vector<Tombstone>& ts, std::string_view name, Time now);
std::vector<Tombstone> DropSupersededHostTombstones(const std::vector<Tombstone>& ts,
                                                    const std::vector<Profile>& profiles);

}  // namespace rorara::plugin::ssh::vault

namespace rorara::json {
template <>
struct Codec<plugin::ssh::vault::Time> {
  static Error Encode(Writer& w, const plugin::ssh::vault::Time& v);
  static Error Decode(const Value& v, plugin::ssh::vault::Time& out, DecodeState& st);
};
template <>
struct Codec<plugin::ssh::vault::Profile> {
  static Error Encode(Writer& w, const plugin::ssh::vault::Profile& v);
  static Error Decode(const Value& v, plugin::ssh::vault::Profile& out, DecodeState& st);
  static bool IsEmpty(const plugin::ssh::vault::Profile&) { return false; }
};
}  // namespace rorara::json
