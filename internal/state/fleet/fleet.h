// fleet: the record a person's machines share (stamped fields merged field by field, newest
// stamp first, with tombstones), the checks that make each value canonical, the digest that
// machines compare, and the store that keeps this machine's copy in fleet.json. It calls
// only the base layer and the file writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/model.h"
#include "internal/state/records.h"

namespace rorara::state {

// A stamp is valid with a time above 0 and a machine id.
bool validStamp(const ProjectStamp& s);

struct FleetField {
  std::string value;  // canonical JSON, as CheckFleetField gives it
  ProjectStamp stamp;
};

struct Fleet {
  std::string id;
  int64_t rev = 0;
  int64_t updated_at = 0;                    // the newest field stamp, 0 without fields
  std::map<std::string, FleetField> fields;  // std::string orders by bytes

  // 16 lowercase hex digits over the fields alone.
  std::string Digest() const;
};

// One proposed write; its value is canonical already.
struct FleetWrite {
  std::string value;
  int64_t updated_at = 0;
  std::string machine_id;  // empty: this machine
  std::string own_key, asked_by, asker_key;
};
using FleetWrites = std::map<std::string, FleetWrite>;

struct FleetMerge {
  Fleet fleet;
  std::map<std::string, bool> accepted;
  std::map<std::string, std::string> refused;  // empty: nothing refused
  std::vector<std::string> applied;
  bool changed = false;
  std::string began;  // "created", "joined" or empty
  bool self_stamped = false;
  std::vector<std::string> seeded;
};

// "f_" and 32 lowercase hex digits; a failing random source stops the daemon.
std::string NewFleetID();
bool ValidFleetID(std::string_view id);
bool ValidMachineID(std::string_view id);

// Whether candidate beats held for the field name.
bool fleetWins(std::string_view name, const FleetField& candidate, const FleetField& held);
// Merges writes into a copy of held (null: an empty record). Never fails; refusals are per
// field ("over_cap").
FleetMerge MergeFleet(const Fleet* held, const FleetWrites& writes, const std::string& self);

// ---- field families and checks (fleet_fields.cc) ----

// The sentinel behind every refused value ("fleet field refused").
extern const Error ErrFleetField;
bool IsFleetField(std::string_view name);
// The canonical value, or a refusal "MESSAGE: fleet field refused".
Result<std::string> CheckFleetField(std::string_view name, std::string_view raw);
bool validFleetDefault(std::string_view setting);
bool isFleetTombstone(std::string_view name, std::string_view raw);
bool fleetDeviceRevoked(std::string_view raw);
bool fleetRevokedHasKey(std::string_view raw);
std::string revokedDeviceValue(std::string_view name, std::string_view key);
std::optional<std::string> revokedRemnant(std::string_view raw);
bool cleanLine(std::string_view text, size_t limit);
bool validEndpoint(std::string_view text);
// Bytes of the value's canonical encoding without the escaping of <, > and &.
size_t unescapedLen(std::string_view raw);
// The canonical encoding of one JSON value: compact, keys in byte order (the last of a
// repeated key wins), numbers as written, <, >, &, U+2028/9 escaped.
Result<std::string> CanonicalJSON(std::string_view raw, bool escape_html = true);

struct FleetPrefKey {
  bool agent = false;
  int64_t max_bytes = 64;
};
const std::map<std::string, FleetPrefKey, std::less<>>& FleetPrefKeys();

// ---- counts and caps ----

struct fleetCounts {
  int64_t live = 0, members = 0, devices = 0, size = 0, revoked = 0, tombs = 0, asking = 0,
          prefs = 0, prefSize = 0, prefViewSize = 0, caps = 0, capSize = 0;
  void add(std::string_view name, const FleetField& f, int sign);
  bool growsPastCap(std::string_view name, const FleetField* held, const FleetField& cand) const;
};
int fleetKindOf(std::string_view name, std::string_view value);

// ---- the store (fleet_store.cc) ----

struct FleetSet {
  std::string id;
  FleetWrites writes;
  std::string self, self_name, self_ca, self_endpoint;
  bool carry = false;
  int64_t now = 0;
  bool may_create = false;
  FleetWrites seed;
  bool keep = false;
};

// "creating or joining a fleet needs the machine scope"
extern const Error ErrFleetCreateScope;

// A join refused as a whole: the fields that would be refused.
struct FleetJoinRefusedError {
  std::map<std::string, std::string> refused;
};

struct FleetDroppedCounts {
  int64_t fields = 0, members = 0, devices = 0, revoked = 0;
};
FleetDroppedCounts FleetDropped(const Fleet& f);

// fleet.json beside the state file; empty for an empty path.
std::string FleetPath(const std::string& state_path);

// This machine's copy of the record. mu_ guards fleet_ and sum_; it calls into no other
// store.
class FleetStore {
 public:
  // Reads fleet.json beside the state file (none without a path); now (Unix ms, 0: the
  // clock) is what future stamps are clamped to.
  static std::unique_ptr<FleetStore> Open(const std::string& state_path, int64_t now = 0);

  std::optional<FleetSummary> Summary() const;
  std::optional<Fleet> Get() const;
  Result<FleetMerge> Set(const FleetSet& set);
  // Rewrites this machine's member field when its CA or endpoint changed.
  Result<bool> StampSelfMember(const std::string& id, const std::string& ca,
                               const std::string& endpoint, int64_t now);
  // The record that was dropped, if any.
  Result<std::optional<Fleet>> Leave();
  const std::string& path() const { return path_; }

 private:
  bool stampSelfMember(Fleet& merged, const FleetSet& set);
  Result<bool> putOwnMemberLocked(const std::string& id, const FleetField* held,
                                  const std::string& value, int64_t now);
  Error saveLocked(const Fleet& f);
  void installLocked(Fleet f);

  mutable std::mutex mu_;
  std::string path_;
  std::shared_ptr<const Fleet> fleet_;
  std::shared_ptr<const FleetSummary> sum_;
};

// The reader of fleet.json: the record, or none (missing or set aside), with its log lines.
std::optional<Fleet> loadFleetFile(const std::string& path, int64_t now);
// The file's text for a record: id, rev, updated_at, fields, two-space indent.
Result<std::string> fleetFileText(const Fleet& f);

}  // namespace rorara::state
