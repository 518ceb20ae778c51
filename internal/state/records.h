// Records that panes, workspaces and the machine keep for the subsystems that own their
// meaning: worktrees, shared projects, card queues and the fleet capability decisions here;
// schedules and watches (watch_records.h); reports, assignment states, blockers, cards, pins,
// origins and notes (session_records.h). Their JSON keys are the state file's; where clients
// see a narrower form, the record says so. All their field tables are in records_json.cc.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/coordination/session_records.h"
#include "internal/state/watch_records.h"

namespace rorara::state {

// A member pointer of a base record used in a derived record's field table.
template <typename D, typename B, typename M>
constexpr M D::*Up(M B::*p) {
  return static_cast<M D::*>(p);
}

// ---- Worktrees -----------------------------------------------------------------------------

struct WorktreeUser {
  std::string pane_id;
  int64_t since = 0;
  RORARA_JSON_RECORD(WorktreeUser);
  bool operator==(const WorktreeUser&) const = default;
};

struct WorktreeCleanup {
  std::string state;
  int64_t due_at = 0;
  std::string reason;
  std::vector<std::string> paths;
  int64_t checked_at = 0;
  int64_t attempts = 0;
  RORARA_JSON_RECORD(WorktreeCleanup);
  bool operator==(const WorktreeCleanup&) const = default;
};

struct Worktree {
  std::string id;
  std::string path;
  std::string branch;
  std::string origin;
  std::string owner;
  std::string owner_vendor;
  std::string owner_session;
  int64_t created_at = 0;
  std::vector<WorktreeUser> users;
  int64_t released_at = 0;
  bool keep = false;
  std::optional<WorktreeCleanup> cleanup;
  int64_t removed_at = 0;
  RORARA_JSON_RECORD(Worktree);
  bool operator==(const Worktree&) const = default;
};

// ---- Shared workspace projects -------------------------------------------------------------

struct ProjectStamp {
  int64_t updated_at = 0;
  std::string machine_id;
  RORARA_JSON_RECORD(ProjectStamp);
  bool operator==(const ProjectStamp&) const = default;
};

// A grant of a shared project. One whose five values are all empty is written as "none".
struct ProjectGrant {
  std::string host;
  std::string source;
  std::string target;
  std::string via;
  bool sudo = false;
  bool Empty() const {
    return host.empty() && source.empty() && target.empty() && via.empty() && !sudo;
  }
  RORARA_JSON_RECORD(ProjectGrant);
  bool operator==(const ProjectGrant&) const = default;
};

// The shared project of a workspace. Clients see only its id, revision and update time; the
// field stamps, values and grants are private to the store and the state file.
struct Project {
  std::string id;
  int64_t rev = 0;
  int64_t updated_at = 0;
  std::map<std::string, ProjectStamp> fields;
  std::map<std::string, std::string> values;
  std::map<std::string, ProjectGrant> grants;
  RORARA_JSON_RECORD(Project);
  bool operator==(const Project&) const = default;
};

// ---- Card queues ---------------------------------------------------------------------------

struct QueueActor {
  std::string kind;
  std::string pane_id;
  RORARA_JSON_RECORD(QueueActor);
  bool operator==(const QueueActor&) const = default;
};

struct QueueSpawn {
  std::string vendor;
  std::string model;
  std::string effort;
  std::string permission_mode;
  RORARA_JSON_RECORD(QueueSpawn);
  bool operator==(const QueueSpawn&) const = default;
};

struct QueueCoverage {
  std::string card;
  RORARA_JSON_RECORD(QueueCoverage);
  bool operator==(const QueueCoverage&) const = default;
};

struct QueueCard {
  std::string ref;
  QueueActor added_by;
  int64_t added_at = 0;
  bool approved = false;
  std::string state;
  std::string owner_pane_id;
  std::string owner_tab_id;
  std::string op_id;
  int64_t attempt = 0;
  std::string column;
  int64_t checked_at = 0;
  std::string next_action;
  std::string next_actor;
  std::string wait_reason;
  std::string reason;
  int64_t completed_at = 0;
  std::optional<QueueCoverage> coverage;
  bool owner_finished = false;
  RORARA_JSON_RECORD(QueueCard);
  bool operator==(const QueueCard&) const = default;
};

struct QueueTrust {
  std::vector<std::string> scopes;
  std::string serial;
  RORARA_JSON_RECORD(QueueTrust);
  bool operator==(const QueueTrust&) const = default;
};

// A card queue. `owner_trust` is private: it is kept in the state file, never on the wire.
struct CardQueue {
  std::string id;
  int64_t revision = 0;
  std::string workspace_id;
  std::string title;
  std::string status;
  int64_t ceiling = 0;
  QueueActor created_by;
  int64_t created_at = 0;
  QueueSpawn spawn;
  std::string note;
  std::vector<QueueCard> cards;
  std::string reason;
  std::map<std::string, int64_t> attempts;
  std::map<std::string, QueueTrust> owner_trust;  // private
  RORARA_JSON_RECORD(CardQueue);
  bool operator==(const CardQueue&) const = default;
};
// ---- Machine-wide side records -------------------------------------------------------------

struct WatchSchedule {
  std::string kind;
  std::string name;
  int64_t last = 0;
  int64_t quiet_since = 0;
  int64_t failures = 0;
  RORARA_JSON_RECORD(WatchSchedule);
  bool operator==(const WatchSchedule&) const = default;
};

struct RetentionFailure {
  std::string workspace_id;
  std::string vendor;
  std::string session_id;
  std::string title;
  int64_t at = 0;
  RORARA_JSON_RECORD(RetentionFailure);
  bool operator==(const RetentionFailure&) const = default;
};

struct CodeFile {
  std::string path;
  std::string sha256;
  RORARA_JSON_RECORD(CodeFile);
  bool operator==(const CodeFile&) const = default;
};

struct FleetCapApproval {
  std::string state;
  std::string digest;
  std::string from;
  std::vector<CodeFile> code;
  bool code_over = false;
  std::vector<std::string> rules;
  std::string adapted_from;
  RORARA_JSON_RECORD(FleetCapApproval);
  bool operator==(const FleetCapApproval&) const = default;
};

struct FleetCapShared {
  std::string kind;
  std::string item;
  std::string digest;
  RORARA_JSON_RECORD(FleetCapShared);
  bool operator==(const FleetCapShared&) const = default;
};

struct InstalledItem {
  std::string key;
  std::string digest;
  bool removed_outside = false;
  bool pending = false;
  RORARA_JSON_RECORD(InstalledItem);
  bool operator==(const InstalledItem&) const = default;
};

struct FleetOutsideSetting {
  bool on = false;
  bool marketplace_added = false;
  std::map<std::string, InstalledItem> installed;
  RORARA_JSON_RECORD(FleetOutsideSetting);
  bool operator==(const FleetOutsideSetting&) const = default;
};

}  // namespace rorara::state
