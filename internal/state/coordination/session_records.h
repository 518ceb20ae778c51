// The records of the coordination between agent sessions that a pane keeps: whom it waits for,
// its report and assignment state, its blockers, cards, pull request, pins' final record,
// settle notes, message origins and notes. Records of the records.h family (their field
// tables are in records_json.cc), in a header of their own so that the pane, agent and
// coordination headers take them without the workspace and machine-wide records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace rorara::state {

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

}  // namespace rorara::state
