// Records that panes, workspaces and the machine keep for the subsystems that own their
// meaning: worktrees, shared projects, card queues, schedules, watches, reports, assignment
// states, blockers, cards, pins, notes and the fleet capability decisions. Their JSON keys are
// the state file's; where clients see a narrower form, the record says so.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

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

// ---- Schedules -----------------------------------------------------------------------------

// A pane schedule. The last three fields are kept by the state file only.
struct Schedule {
  std::string id;
  std::string kind;
  std::string instruction;
  std::string purpose;
  int64_t next_due = 0;
  std::string zone;
  int64_t every_s = 0;
  std::string at;
  std::vector<int> weekdays;      // 1..7 ascending
  bool weekdays_invalid = false;  // the stored day set did not read back
  std::string status;
  std::string reason;
  int64_t runs = 0;
  int64_t max_runs = 0;
  int64_t missed = 0;
  int64_t started_at = 0;
  int64_t expires_at = 0;
  int64_t last_run_at = 0;
  std::string last_result;
  std::string by;
  std::string window;
  bool awaiting_cache_ttl = false;
  std::string occurrence;           // file only
  int64_t paused_remaining_ms = 0;  // file only
  int64_t limit_attempts = 0;       // file only
  RORARA_JSON_RECORD(Schedule);
  bool operator==(const Schedule&) const = default;
};

// ---- Watches -------------------------------------------------------------------------------

struct WatchEvent {
  std::string id;
  std::string kind;
  std::string author;
  std::string summary;
  std::string url;
  int64_t at = 0;
  RORARA_JSON_RECORD(WatchEvent);
  bool operator==(const WatchEvent&) const = default;
};

struct WatchBatch {
  int64_t seq = 0;
  std::string marker;
  std::vector<WatchEvent> events;
  int64_t sent_at = 0;
  int64_t dropped = 0;
  RORARA_JSON_RECORD(WatchBatch);
  bool operator==(const WatchBatch&) const = default;
};

struct WatchCI {
  std::string repo;
  std::string commit;
  int64_t run = 0;
  RORARA_JSON_RECORD(WatchCI);
  bool operator==(const WatchCI&) const = default;
};

struct WatchSession {
  std::string pane;
  std::string when;
  RORARA_JSON_RECORD(WatchSession);
  bool operator==(const WatchSession&) const = default;
};

struct PRCursor {
  int64_t set_at = 0;
  bool baselined = false;
  std::string head;
  std::string state;
  std::vector<std::string> seen;
  std::map<std::string, std::string> bodies;
  RORARA_JSON_RECORD(PRCursor);
  bool operator==(const PRCursor&) const = default;
};

struct CardCursor {
  int64_t set_at = 0;
  bool baselined = false;
  std::string state;
  std::string project;
  std::string since;
  std::vector<std::string> seen;
  std::vector<std::string> own;
  int64_t snoozed = 0;
  bool snooze_baselined = false;
  RORARA_JSON_RECORD(CardCursor);
  bool operator==(const CardCursor&) const = default;
};

struct CIRun {
  int64_t id = 0;
  std::string workflow;
  std::string status;
  std::string conclusion;
  std::string url;
  int64_t created_at = 0;
  RORARA_JSON_RECORD(CIRun);
  bool operator==(const CIRun&) const = default;
};

struct CICursor {
  int64_t since = 0;
  int64_t first_at = 0;
  std::string state;
  std::vector<CIRun> runs;
  int64_t dropped = 0;
  RORARA_JSON_RECORD(CICursor);
  bool operator==(const CICursor&) const = default;
};

struct SessionCursor {
  int64_t set_at = 0;
  std::string state;
  std::string outcome;
  int64_t at = 0;
  int64_t count = 0;
  RORARA_JSON_RECORD(SessionCursor);
  bool operator==(const SessionCursor&) const = default;
};

struct WatchRenewal {
  int64_t at = 0;
  std::string by_pane;
  std::string by_title;
  std::string route;
  int64_t expires_at = 0;
  int64_t max_wakeups = 0;
  RORARA_JSON_RECORD(WatchRenewal);
  bool operator==(const WatchRenewal&) const = default;
};

// A babysit watch. `held_by`, `coverage` and `renewals` are derived for clients when a pane is
// copied out of the store; the store and the state file never keep them.
struct Watch {
  std::string id;
  std::string url;
  std::string card;
  std::string status;
  std::string reason;
  int64_t wakeups = 0;
  int64_t max_wakeups = 0;
  int64_t max_wakeups_per_hour = 0;
  std::vector<int64_t> wakeup_times;
  std::string by;
  std::string paused_by;
  int64_t started_at = 0;
  int64_t expires_at = 0;
  int64_t checked_at = 0;
  int64_t last_wakeup_at = 0;
  PRCursor cursor;
  std::optional<CardCursor> card_cursor;
  std::vector<WatchEvent> pending;
  std::optional<WatchBatch> sending;
  int64_t seq = 0;
  int64_t dropped = 0;
  std::string pr_reason;
  std::string card_reason;
  std::optional<WatchCI> ci;
  std::optional<CICursor> ci_cursor;
  std::string ci_reason;
  std::optional<WatchSession> session;
  std::optional<SessionCursor> session_cursor;
  // Derived for clients only.
  std::vector<std::string> held_by;
  std::optional<json::Raw> coverage;
  std::vector<WatchRenewal> renewals;
  RORARA_JSON_RECORD(Watch);
  bool operator==(const Watch&) const = default;
};

struct AgentBudget {
  int64_t wakeups = 0;
  int64_t expires_at = 0;
  int64_t last_wakeup_at = 0;
  std::vector<int64_t> wakeup_times;
  RORARA_JSON_RECORD(AgentBudget);
  bool operator==(const AgentBudget&) const = default;
};

// ---- Session coordination ------------------------------------------------------------------

struct WaitingFor {
  std::string name;
  int64_t lumetra_user_id = 0;
  std::string handoff_id;
  RORARA_JSON_RECORD(WaitingFor);
  bool operator==(const WaitingFor&) const = default;
};

struct ReportEntry {
  std::string status;
  std::string by;
  int64_t at = 0;
  int64_t attempt = 0;
  std::string summary;
  std::string delivery;
  std::string reason;
  std::string assignment;
  int64_t revision = 0;
  bool verified = false;
  RORARA_JSON_RECORD(ReportEntry);
  bool operator==(const ReportEntry&) const = default;
};

// This session's report to the parent that waits for it: the current report at the top
// level, then the parent, the earlier reports to that parent (oldest first, at most 8) and
// three private fields. The result text itself lives in the parent's await entry.
struct ChildReport : ReportEntry {
  std::string parent_id;
  std::vector<ReportEntry> history;
  std::string result_sum;   // the 32 bytes of SHA-256 of the cut result; never sent
  int64_t corrections = 0;  // corrections of this attempt; never sent
  bool sealed = false;      // the parent stopped waiting without taking it; never sent
  RORARA_JSON_RECORD(ChildReport);
  bool operator==(const ChildReport&) const = default;
};

struct AssignmentEntry {
  std::string state;
  std::string next_actor;
  std::string wait_reason;
  std::string cause;
  int64_t at = 0;
  int64_t attempt = 0;
  std::string assignment;
  int64_t revision = 0;
  std::optional<WaitingFor> waiting_for;
  RORARA_JSON_RECORD(AssignmentEntry);
  bool operator==(const AssignmentEntry&) const = default;
};

// The current assignment entry at the top level, then the state's own keys.
struct AssignmentState : AssignmentEntry {
  std::string scope;
  bool verified = false;
  std::vector<AssignmentEntry> history;
  RORARA_JSON_RECORD(AssignmentState);
  bool operator==(const AssignmentState&) const = default;
};

struct Blocker {
  std::string pane_id;
  std::string title;
  std::string by;
  int64_t at = 0;
  std::string state;
  bool satisfied = false;
  bool unavailable = false;
  RORARA_JSON_RECORD(Blocker);
  bool operator==(const Blocker&) const = default;
};

struct CardBlocker {
  std::string card;
  std::string title;
  std::string project;
  std::string url;
  std::string by;
  int64_t at = 0;
  std::string state;
  std::string status;
  std::string reason;
  int64_t checked_at = 0;
  int64_t generation = 0;
  RORARA_JSON_RECORD(CardBlocker);
  bool operator==(const CardBlocker&) const = default;
};

// A session's task card; "set_at" is RFC 3339 text.
struct SessionCard {
  std::string ref;
  std::string set_by;
  std::string set_at;
  bool checked = false;
  RORARA_JSON_RECORD(SessionCard);
  bool operator==(const SessionCard&) const = default;
};

struct PanePR {
  std::string url;
  std::string state;
  std::string acceptance;
  RORARA_JSON_RECORD(PanePR);
  bool operator==(const PanePR&) const = default;
};

struct FinalPin {
  std::string state;
  std::string reason;
  int64_t requested_at = 0;
  int64_t expires_at = 0;
  int64_t resolved_at = 0;
  std::string session_id;
  std::string message_id;
  RORARA_JSON_RECORD(FinalPin);
  bool operator==(const FinalPin&) const = default;
};

struct SettleNote {
  bool settled = false;
  int64_t at = 0;
  std::string origin;
  RORARA_JSON_RECORD(SettleNote);
  bool operator==(const SettleNote&) const = default;
};

struct SessionOrigin {
  std::string digest;
  std::string sent_id;
  std::string pane_id;
  std::string machine_id;
  std::string title;
  std::string vendor;
  std::string to_title;
  std::string preview;
  int64_t sent_at = 0;
  std::string state;
  int64_t handed_at = 0;
  std::string message_id;
  std::string kind;
  std::string assignment;
  int64_t revision = 0;
  // One more than the agent log generation in which read-back last matched the record; never
  // saved, so 0 after loading.
  uint64_t read_back_gen = 0;
  RORARA_JSON_RECORD(SessionOrigin);
  bool operator==(const SessionOrigin&) const = default;
};

struct Note {
  std::string text;
  int64_t at = 0;
  RORARA_JSON_RECORD(Note);
  bool operator==(const Note&) const = default;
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
