// Records that panes, workspaces and the machine keep for the subsystems that own their
// meaning: worktrees, shared projects, card queues, schedules, watches, reports, assignment
// states, blockers, cards, pins, notes and the fleet capability decisions. Their JSON keys are
// the state file's; where clients see a narrower form, the record says so.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &WorktreeUser::pane_id),
                           json::Field("since", &WorktreeUser::since));
  }
  bool operator==(const WorktreeUser&) const = default;
};

struct WorktreeCleanup {
  std::string state;
  int64_t due_at = 0;
  std::string reason;
  std::vector<std::string> paths;
  int64_t checked_at = 0;
  int64_t attempts = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("state", &WorktreeCleanup::state),
                           json::Field("due_at", &WorktreeCleanup::due_at, json::kOmitEmpty),
                           json::Field("reason", &WorktreeCleanup::reason, json::kOmitEmpty),
                           json::Field("paths", &WorktreeCleanup::paths, json::kOmitEmpty),
                           json::Field("checked_at", &WorktreeCleanup::checked_at),
                           json::Field("attempts", &WorktreeCleanup::attempts, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Worktree::id), json::Field("path", &Worktree::path),
                           json::Field("branch", &Worktree::branch),
                           json::Field("origin", &Worktree::origin),
                           json::Field("owner", &Worktree::owner, json::kOmitEmpty),
                           json::Field("owner_vendor", &Worktree::owner_vendor, json::kOmitEmpty),
                           json::Field("owner_session", &Worktree::owner_session, json::kOmitEmpty),
                           json::Field("created_at", &Worktree::created_at),
                           json::Field("users", &Worktree::users, json::kOmitEmpty),
                           json::Field("released_at", &Worktree::released_at, json::kOmitEmpty),
                           json::Field("keep", &Worktree::keep, json::kOmitEmpty),
                           json::Field("cleanup", &Worktree::cleanup, json::kOmitEmpty),
                           json::Field("removed_at", &Worktree::removed_at, json::kOmitEmpty));
  }
  bool operator==(const Worktree&) const = default;
};

// ---- Shared workspace projects -------------------------------------------------------------

struct ProjectStamp {
  int64_t updated_at = 0;
  std::string machine_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("updated_at", &ProjectStamp::updated_at),
                           json::Field("machine_id", &ProjectStamp::machine_id));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &ProjectGrant::host),
                           json::Field("source", &ProjectGrant::source),
                           json::Field("target", &ProjectGrant::target),
                           json::Field("via", &ProjectGrant::via, json::kOmitEmpty),
                           json::Field("sudo", &ProjectGrant::sudo, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Project::id), json::Field("rev", &Project::rev),
                           json::Field("updated_at", &Project::updated_at));
  }
  bool operator==(const Project&) const = default;
};

// ---- Card queues ---------------------------------------------------------------------------

struct QueueActor {
  std::string kind;
  std::string pane_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("kind", &QueueActor::kind),
                           json::Field("pane_id", &QueueActor::pane_id, json::kOmitEmpty));
  }
  bool operator==(const QueueActor&) const = default;
};

struct QueueSpawn {
  std::string vendor;
  std::string model;
  std::string effort;
  std::string permission_mode;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("vendor", &QueueSpawn::vendor),
        json::Field("model", &QueueSpawn::model, json::kOmitEmpty),
        json::Field("effort", &QueueSpawn::effort, json::kOmitEmpty),
        json::Field("permission_mode", &QueueSpawn::permission_mode, json::kOmitEmpty));
  }
  bool operator==(const QueueSpawn&) const = default;
};

struct QueueCoverage {
  std::string card;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("card", &QueueCoverage::card));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("ref", &QueueCard::ref), json::Field("added_by", &QueueCard::added_by),
        json::Field("added_at", &QueueCard::added_at),
        json::Field("approved", &QueueCard::approved), json::Field("state", &QueueCard::state),
        json::Field("owner_pane_id", &QueueCard::owner_pane_id, json::kOmitEmpty),
        json::Field("owner_tab_id", &QueueCard::owner_tab_id, json::kOmitEmpty),
        json::Field("op_id", &QueueCard::op_id, json::kOmitEmpty),
        json::Field("attempt", &QueueCard::attempt),
        json::Field("column", &QueueCard::column, json::kOmitEmpty),
        json::Field("checked_at", &QueueCard::checked_at, json::kOmitEmpty),
        json::Field("next_action", &QueueCard::next_action, json::kOmitEmpty),
        json::Field("next_actor", &QueueCard::next_actor, json::kOmitEmpty),
        json::Field("wait_reason", &QueueCard::wait_reason, json::kOmitEmpty),
        json::Field("reason", &QueueCard::reason, json::kOmitEmpty),
        json::Field("completed_at", &QueueCard::completed_at, json::kOmitEmpty),
        json::Field("coverage", &QueueCard::coverage, json::kOmitEmpty),
        json::Field("owner_finished", &QueueCard::owner_finished, json::kOmitEmpty));
  }
  bool operator==(const QueueCard&) const = default;
};

struct QueueTrust {
  std::vector<std::string> scopes;
  std::string serial;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("scopes", &QueueTrust::scopes, json::kOmitEmpty),
                           json::Field("serial", &QueueTrust::serial, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &CardQueue::id), json::Field("revision", &CardQueue::revision),
        json::Field("workspace_id", &CardQueue::workspace_id),
        json::Field("title", &CardQueue::title), json::Field("status", &CardQueue::status),
        json::Field("ceiling", &CardQueue::ceiling),
        json::Field("created_by", &CardQueue::created_by),
        json::Field("created_at", &CardQueue::created_at), json::Field("spawn", &CardQueue::spawn),
        json::Field("note", &CardQueue::note, json::kOmitEmpty),
        json::Field("cards", &CardQueue::cards),
        json::Field("reason", &CardQueue::reason, json::kOmitEmpty),
        json::Field("attempts", &CardQueue::attempts, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Schedule::id), json::Field("kind", &Schedule::kind),
        json::Field("instruction", &Schedule::instruction),
        json::Field("purpose", &Schedule::purpose, json::kOmitEmpty),
        json::Field("next_due", &Schedule::next_due, json::kOmitEmpty),
        json::Field("zone", &Schedule::zone),
        json::Field("every_s", &Schedule::every_s, json::kOmitEmpty),
        json::Field("at", &Schedule::at, json::kOmitEmpty),
        json::Field("weekdays", &Schedule::weekdays, json::kOmitEmpty),
        json::Field("status", &Schedule::status),
        json::Field("reason", &Schedule::reason, json::kOmitEmpty),
        json::Field("runs", &Schedule::runs, json::kOmitEmpty),
        json::Field("max_runs", &Schedule::max_runs),
        json::Field("missed", &Schedule::missed, json::kOmitEmpty),
        json::Field("started_at", &Schedule::started_at),
        json::Field("expires_at", &Schedule::expires_at),
        json::Field("last_run_at", &Schedule::last_run_at, json::kOmitEmpty),
        json::Field("last_result", &Schedule::last_result, json::kOmitEmpty),
        json::Field("by", &Schedule::by),
        json::Field("window", &Schedule::window, json::kOmitEmpty),
        json::Field("awaiting_cache_ttl", &Schedule::awaiting_cache_ttl, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &WatchEvent::id), json::Field("kind", &WatchEvent::kind),
        json::Field("author", &WatchEvent::author, json::kOmitEmpty),
        json::Field("summary", &WatchEvent::summary),
        json::Field("url", &WatchEvent::url, json::kOmitEmpty), json::Field("at", &WatchEvent::at));
  }
  bool operator==(const WatchEvent&) const = default;
};

struct WatchBatch {
  int64_t seq = 0;
  std::string marker;
  std::vector<WatchEvent> events;
  int64_t sent_at = 0;
  int64_t dropped = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("seq", &WatchBatch::seq), json::Field("marker", &WatchBatch::marker),
        json::Field("events", &WatchBatch::events), json::Field("sent_at", &WatchBatch::sent_at),
        json::Field("dropped", &WatchBatch::dropped, json::kOmitEmpty));
  }
  bool operator==(const WatchBatch&) const = default;
};

struct WatchCI {
  std::string repo;
  std::string commit;
  int64_t run = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("repo", &WatchCI::repo),
                           json::Field("commit", &WatchCI::commit, json::kOmitEmpty),
                           json::Field("run", &WatchCI::run, json::kOmitEmpty));
  }
  bool operator==(const WatchCI&) const = default;
};

struct WatchSession {
  std::string pane;
  std::string when;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane", &WatchSession::pane),
                           json::Field("when", &WatchSession::when));
  }
  bool operator==(const WatchSession&) const = default;
};

struct PRCursor {
  int64_t set_at = 0;
  bool baselined = false;
  std::string head;
  std::string state;
  std::vector<std::string> seen;
  std::map<std::string, std::string> bodies;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("set_at", &PRCursor::set_at, json::kOmitEmpty),
                           json::Field("baselined", &PRCursor::baselined, json::kOmitEmpty),
                           json::Field("head", &PRCursor::head, json::kOmitEmpty),
                           json::Field("state", &PRCursor::state, json::kOmitEmpty),
                           json::Field("seen", &PRCursor::seen, json::kOmitEmpty),
                           json::Field("bodies", &PRCursor::bodies, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("set_at", &CardCursor::set_at, json::kOmitEmpty),
        json::Field("baselined", &CardCursor::baselined, json::kOmitEmpty),
        json::Field("state", &CardCursor::state, json::kOmitEmpty),
        json::Field("project", &CardCursor::project, json::kOmitEmpty),
        json::Field("since", &CardCursor::since, json::kOmitEmpty),
        json::Field("seen", &CardCursor::seen, json::kOmitEmpty),
        json::Field("own", &CardCursor::own, json::kOmitEmpty),
        json::Field("snoozed", &CardCursor::snoozed, json::kOmitEmpty),
        json::Field("snooze_baselined", &CardCursor::snooze_baselined, json::kOmitEmpty));
  }
  bool operator==(const CardCursor&) const = default;
};

struct CIRun {
  int64_t id = 0;
  std::string workflow;
  std::string status;
  std::string conclusion;
  std::string url;
  int64_t created_at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &CIRun::id),
                           json::Field("workflow", &CIRun::workflow, json::kOmitEmpty),
                           json::Field("status", &CIRun::status),
                           json::Field("conclusion", &CIRun::conclusion, json::kOmitEmpty),
                           json::Field("url", &CIRun::url),
                           json::Field("created_at", &CIRun::created_at, json::kOmitEmpty));
  }
  bool operator==(const CIRun&) const = default;
};

struct CICursor {
  int64_t since = 0;
  int64_t first_at = 0;
  std::string state;
  std::vector<CIRun> runs;
  int64_t dropped = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("since", &CICursor::since, json::kOmitEmpty),
                           json::Field("first_at", &CICursor::first_at, json::kOmitEmpty),
                           json::Field("state", &CICursor::state, json::kOmitEmpty),
                           json::Field("runs", &CICursor::runs, json::kOmitEmpty),
                           json::Field("dropped", &CICursor::dropped, json::kOmitEmpty));
  }
  bool operator==(const CICursor&) const = default;
};

struct SessionCursor {
  int64_t set_at = 0;
  std::string state;
  std::string outcome;
  int64_t at = 0;
  int64_t count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("set_at", &SessionCursor::set_at, json::kOmitEmpty),
                           json::Field("state", &SessionCursor::state, json::kOmitEmpty),
                           json::Field("outcome", &SessionCursor::outcome, json::kOmitEmpty),
                           json::Field("at", &SessionCursor::at, json::kOmitEmpty),
                           json::Field("count", &SessionCursor::count, json::kOmitEmpty));
  }
  bool operator==(const SessionCursor&) const = default;
};

struct WatchRenewal {
  int64_t at = 0;
  std::string by_pane;
  std::string by_title;
  std::string route;
  int64_t expires_at = 0;
  int64_t max_wakeups = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("at", &WatchRenewal::at),
                           json::Field("by_pane", &WatchRenewal::by_pane),
                           json::Field("by_title", &WatchRenewal::by_title, json::kOmitEmpty),
                           json::Field("route", &WatchRenewal::route),
                           json::Field("expires_at", &WatchRenewal::expires_at),
                           json::Field("max_wakeups", &WatchRenewal::max_wakeups));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Watch::id), json::Field("url", &Watch::url, json::kOmitEmpty),
        json::Field("card", &Watch::card, json::kOmitEmpty), json::Field("status", &Watch::status),
        json::Field("reason", &Watch::reason, json::kOmitEmpty),
        json::Field("wakeups", &Watch::wakeups, json::kOmitEmpty),
        json::Field("max_wakeups", &Watch::max_wakeups),
        json::Field("max_wakeups_per_hour", &Watch::max_wakeups_per_hour, json::kOmitEmpty),
        json::Field("wakeup_times", &Watch::wakeup_times, json::kOmitEmpty),
        json::Field("by", &Watch::by),
        json::Field("paused_by", &Watch::paused_by, json::kOmitEmpty),
        json::Field("started_at", &Watch::started_at),
        json::Field("expires_at", &Watch::expires_at),
        json::Field("checked_at", &Watch::checked_at, json::kOmitEmpty),
        json::Field("last_wakeup_at", &Watch::last_wakeup_at, json::kOmitEmpty),
        json::Field("cursor", &Watch::cursor),
        json::Field("card_cursor", &Watch::card_cursor, json::kOmitEmpty),
        json::Field("pending", &Watch::pending, json::kOmitEmpty),
        json::Field("sending", &Watch::sending, json::kOmitEmpty),
        json::Field("seq", &Watch::seq, json::kOmitEmpty),
        json::Field("dropped", &Watch::dropped, json::kOmitEmpty),
        json::Field("pr_reason", &Watch::pr_reason, json::kOmitEmpty),
        json::Field("card_reason", &Watch::card_reason, json::kOmitEmpty),
        json::Field("ci", &Watch::ci, json::kOmitEmpty),
        json::Field("ci_cursor", &Watch::ci_cursor, json::kOmitEmpty),
        json::Field("ci_reason", &Watch::ci_reason, json::kOmitEmpty),
        json::Field("session", &Watch::session, json::kOmitEmpty),
        json::Field("session_cursor", &Watch::session_cursor, json::kOmitEmpty),
        json::Field("held_by", &Watch::held_by, json::kOmitEmpty),
        json::Field("coverage", &Watch::coverage, json::kOmitEmpty),
        json::Field("renewals", &Watch::renewals, json::kOmitEmpty));
  }
  bool operator==(const Watch&) const = default;
};

struct AgentBudget {
  int64_t wakeups = 0;
  int64_t expires_at = 0;
  int64_t last_wakeup_at = 0;
  std::vector<int64_t> wakeup_times;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("wakeups", &AgentBudget::wakeups),
        json::Field("expires_at", &AgentBudget::expires_at),
        json::Field("last_wakeup_at", &AgentBudget::last_wakeup_at, json::kOmitEmpty),
        json::Field("wakeup_times", &AgentBudget::wakeup_times, json::kOmitEmpty));
  }
  bool operator==(const AgentBudget&) const = default;
};

// ---- Session coordination ------------------------------------------------------------------

struct WaitingFor {
  std::string name;
  int64_t lumetra_user_id = 0;
  std::string handoff_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &WaitingFor::name),
        json::Field("lumetra_user_id", &WaitingFor::lumetra_user_id, json::kOmitEmpty),
        json::Field("handoff_id", &WaitingFor::handoff_id, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &ReportEntry::status),
                           json::Field("by", &ReportEntry::by, json::kOmitEmpty),
                           json::Field("at", &ReportEntry::at, json::kOmitEmpty),
                           json::Field("attempt", &ReportEntry::attempt, json::kOmitEmpty),
                           json::Field("summary", &ReportEntry::summary, json::kOmitEmpty),
                           json::Field("delivery", &ReportEntry::delivery, json::kOmitEmpty),
                           json::Field("reason", &ReportEntry::reason, json::kOmitEmpty),
                           json::Field("assignment", &ReportEntry::assignment, json::kOmitEmpty),
                           json::Field("revision", &ReportEntry::revision, json::kOmitEmpty),
                           json::Field("verified", &ReportEntry::verified, json::kOmitEmpty));
  }
  bool operator==(const ReportEntry&) const = default;
};

// This session's report to the parent that waits for it. The result text lives in memory
// only; the state file keeps its digest.
struct ChildReport {
  std::string parent;
  std::string status;
  std::string by;
  std::string result;         // not stored
  std::string result_sha256;  // 64 lowercase hex digits
  int64_t at = 0;
  int64_t attempt = 0;
  std::string summary;
  std::string delivery;
  std::string reason;
  std::vector<ReportEntry> history;
  int64_t corrections = 0;
  bool sealed = false;
  std::string assignment;
  int64_t revision = 0;
  bool verified = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("parent", &ChildReport::parent),
                           json::Field("status", &ChildReport::status),
                           json::Field("by", &ChildReport::by, json::kOmitEmpty),
                           json::Field("result_sha256", &ChildReport::result_sha256),
                           json::Field("at", &ChildReport::at, json::kOmitEmpty),
                           json::Field("attempt", &ChildReport::attempt, json::kOmitEmpty),
                           json::Field("summary", &ChildReport::summary, json::kOmitEmpty),
                           json::Field("delivery", &ChildReport::delivery, json::kOmitEmpty),
                           json::Field("reason", &ChildReport::reason, json::kOmitEmpty),
                           json::Field("history", &ChildReport::history, json::kOmitEmpty),
                           json::Field("corrections", &ChildReport::corrections, json::kOmitEmpty),
                           json::Field("sealed", &ChildReport::sealed, json::kOmitEmpty),
                           json::Field("assignment", &ChildReport::assignment, json::kOmitEmpty),
                           json::Field("revision", &ChildReport::revision, json::kOmitEmpty),
                           json::Field("verified", &ChildReport::verified, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("state", &AssignmentEntry::state),
        json::Field("next_actor", &AssignmentEntry::next_actor, json::kOmitEmpty),
        json::Field("wait_reason", &AssignmentEntry::wait_reason, json::kOmitEmpty),
        json::Field("cause", &AssignmentEntry::cause), json::Field("at", &AssignmentEntry::at),
        json::Field("attempt", &AssignmentEntry::attempt),
        json::Field("assignment", &AssignmentEntry::assignment, json::kOmitEmpty),
        json::Field("revision", &AssignmentEntry::revision, json::kOmitEmpty),
        json::Field("waiting_for", &AssignmentEntry::waiting_for, json::kOmitEmpty));
  }
  bool operator==(const AssignmentEntry&) const = default;
};

// The current assignment entry at the top level, then the state's own keys.
struct AssignmentState : AssignmentEntry {
  std::string scope;
  bool verified = false;
  std::vector<AssignmentEntry> history;
  static constexpr auto JsonFields() {
    using S = AssignmentState;
    return std::make_tuple(
        json::Field("state", Up<S>(&AssignmentEntry::state)),
        json::Field("next_actor", Up<S>(&AssignmentEntry::next_actor), json::kOmitEmpty),
        json::Field("wait_reason", Up<S>(&AssignmentEntry::wait_reason), json::kOmitEmpty),
        json::Field("cause", Up<S>(&AssignmentEntry::cause)),
        json::Field("at", Up<S>(&AssignmentEntry::at)),
        json::Field("attempt", Up<S>(&AssignmentEntry::attempt)),
        json::Field("assignment", Up<S>(&AssignmentEntry::assignment), json::kOmitEmpty),
        json::Field("revision", Up<S>(&AssignmentEntry::revision), json::kOmitEmpty),
        json::Field("waiting_for", Up<S>(&AssignmentEntry::waiting_for), json::kOmitEmpty),
        json::Field("scope", &S::scope), json::Field("verified", &S::verified, json::kOmitEmpty),
        json::Field("history", &S::history));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &Blocker::pane_id),
                           json::Field("title", &Blocker::title), json::Field("by", &Blocker::by),
                           json::Field("at", &Blocker::at), json::Field("state", &Blocker::state),
                           json::Field("satisfied", &Blocker::satisfied, json::kOmitEmpty),
                           json::Field("unavailable", &Blocker::unavailable, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("card", &CardBlocker::card), json::Field("title", &CardBlocker::title),
        json::Field("project", &CardBlocker::project),
        json::Field("url", &CardBlocker::url, json::kOmitEmpty),
        json::Field("by", &CardBlocker::by), json::Field("at", &CardBlocker::at),
        json::Field("state", &CardBlocker::state), json::Field("status", &CardBlocker::status),
        json::Field("reason", &CardBlocker::reason, json::kOmitEmpty),
        json::Field("checked_at", &CardBlocker::checked_at, json::kOmitEmpty),
        json::Field("generation", &CardBlocker::generation));
  }
  bool operator==(const CardBlocker&) const = default;
};

// A session's task card; "set_at" is RFC 3339 text.
struct SessionCard {
  std::string ref;
  std::string set_by;
  std::string set_at;
  bool checked = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("ref", &SessionCard::ref), json::Field("set_by", &SessionCard::set_by),
        json::Field("set_at", &SessionCard::set_at), json::Field("checked", &SessionCard::checked));
  }
  bool operator==(const SessionCard&) const = default;
};

struct PanePR {
  std::string url;
  std::string state;
  std::string acceptance;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("url", &PanePR::url), json::Field("state", &PanePR::state),
                           json::Field("acceptance", &PanePR::acceptance, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("state", &FinalPin::state),
                           json::Field("reason", &FinalPin::reason, json::kOmitEmpty),
                           json::Field("requested_at", &FinalPin::requested_at),
                           json::Field("expires_at", &FinalPin::expires_at, json::kOmitEmpty),
                           json::Field("resolved_at", &FinalPin::resolved_at, json::kOmitEmpty),
                           json::Field("session_id", &FinalPin::session_id, json::kOmitEmpty),
                           json::Field("message_id", &FinalPin::message_id, json::kOmitEmpty));
  }
  bool operator==(const FinalPin&) const = default;
};

struct SettleNote {
  bool settled = false;
  int64_t at = 0;
  std::string origin;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("settled", &SettleNote::settled),
                           json::Field("at", &SettleNote::at),
                           json::Field("origin", &SettleNote::origin, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("digest", &SessionOrigin::digest),
                           json::Field("sent_id", &SessionOrigin::sent_id),
                           json::Field("pane_id", &SessionOrigin::pane_id),
                           json::Field("machine_id", &SessionOrigin::machine_id),
                           json::Field("title", &SessionOrigin::title),
                           json::Field("vendor", &SessionOrigin::vendor, json::kOmitEmpty),
                           json::Field("to_title", &SessionOrigin::to_title, json::kOmitEmpty),
                           json::Field("preview", &SessionOrigin::preview, json::kOmitEmpty),
                           json::Field("sent_at", &SessionOrigin::sent_at),
                           json::Field("state", &SessionOrigin::state),
                           json::Field("handed_at", &SessionOrigin::handed_at, json::kOmitEmpty),
                           json::Field("message_id", &SessionOrigin::message_id, json::kOmitEmpty),
                           json::Field("kind", &SessionOrigin::kind, json::kOmitEmpty),
                           json::Field("assignment", &SessionOrigin::assignment, json::kOmitEmpty),
                           json::Field("revision", &SessionOrigin::revision, json::kOmitEmpty));
  }
  bool operator==(const SessionOrigin&) const = default;
};

struct Note {
  std::string text;
  int64_t at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("text", &Note::text), json::Field("at", &Note::at));
  }
  bool operator==(const Note&) const = default;
};

// ---- Machine-wide side records -------------------------------------------------------------

struct WatchSchedule {
  std::string kind;
  std::string name;
  int64_t last = 0;
  int64_t quiet_since = 0;
  int64_t failures = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("kind", &WatchSchedule::kind), json::Field("name", &WatchSchedule::name),
        json::Field("last", &WatchSchedule::last, json::kOmitEmpty),
        json::Field("quiet_since", &WatchSchedule::quiet_since, json::kOmitEmpty),
        json::Field("failures", &WatchSchedule::failures, json::kOmitEmpty));
  }
  bool operator==(const WatchSchedule&) const = default;
};

struct RetentionFailure {
  std::string workspace_id;
  std::string vendor;
  std::string session_id;
  std::string title;
  int64_t at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace_id", &RetentionFailure::workspace_id),
                           json::Field("vendor", &RetentionFailure::vendor),
                           json::Field("session_id", &RetentionFailure::session_id),
                           json::Field("title", &RetentionFailure::title, json::kOmitEmpty),
                           json::Field("at", &RetentionFailure::at));
  }
  bool operator==(const RetentionFailure&) const = default;
};

struct CodeFile {
  std::string path;
  std::string sha256;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &CodeFile::path),
                           json::Field("sha256", &CodeFile::sha256));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("state", &FleetCapApproval::state),
        json::Field("digest", &FleetCapApproval::digest, json::kOmitEmpty),
        json::Field("from", &FleetCapApproval::from, json::kOmitEmpty),
        json::Field("code", &FleetCapApproval::code, json::kOmitEmpty),
        json::Field("code_over", &FleetCapApproval::code_over, json::kOmitEmpty),
        json::Field("rules", &FleetCapApproval::rules, json::kOmitEmpty),
        json::Field("adapted_from", &FleetCapApproval::adapted_from, json::kOmitEmpty));
  }
  bool operator==(const FleetCapApproval&) const = default;
};

struct FleetCapShared {
  std::string kind;
  std::string item;
  std::string digest;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("kind", &FleetCapShared::kind),
                           json::Field("item", &FleetCapShared::item),
                           json::Field("digest", &FleetCapShared::digest));
  }
  bool operator==(const FleetCapShared&) const = default;
};

struct InstalledItem {
  std::string key;
  std::string digest;
  bool removed_outside = false;
  bool pending = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("key", &InstalledItem::key, json::kOmitEmpty),
        json::Field("digest", &InstalledItem::digest, json::kOmitEmpty),
        json::Field("removed_outside", &InstalledItem::removed_outside, json::kOmitEmpty),
        json::Field("pending", &InstalledItem::pending, json::kOmitEmpty));
  }
  bool operator==(const InstalledItem&) const = default;
};

struct FleetOutsideSetting {
  bool on = false;
  bool marketplace_added = false;
  std::map<std::string, InstalledItem> installed;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("on", &FleetOutsideSetting::on, json::kOmitEmpty),
        json::Field("marketplace_added", &FleetOutsideSetting::marketplace_added, json::kOmitEmpty),
        json::Field("installed", &FleetOutsideSetting::installed, json::kOmitEmpty));
  }
  bool operator==(const FleetOutsideSetting&) const = default;
};

}  // namespace rorara::state
