// The records of a pane's timed work: its schedules and its babysit watch with the cursors of
// what the watch follows, and the agent's own watch budget. Records of the records.h family
// (their field tables are in records_json.cc), in a header of their own so that the pane
// record takes them without the workspace and machine-wide records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace rorara::state {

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

}  // namespace rorara::state
