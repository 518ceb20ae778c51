// The pane record: one pane of a tab, both the live record of the store and, through its
// JSON keys, the pane object clients receive. Members without a JSON key are live-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/box.h"
#include "internal/state/records.h"

namespace rorara::state {

inline constexpr std::string_view kKindTerminal = "terminal";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindPlugin = "plugin";
inline constexpr std::string_view kKindArtifact = "artifact";

// The most bytes of a hand-off text or an await result the store keeps.
inline constexpr size_t kHandoffLimit = 32768;

// A pinned message. Clients see a preview; the store keeps the full text.
struct Pin {
  std::string message_id;
  std::string role;
  int64_t at = 0;
  int64_t pinned_at = 0;
  std::string text;  // full text, kept by the state file
  bool text_cut = false;
  std::string preview;
  RORARA_JSON_RECORD(Pin);
  bool operator==(const Pin&) const = default;
};

// A standing grant of one session: a tool allowed for the rest of the session, optionally
// only within a narrowing key. `key` is worked out from tool and narrowing, never taken from
// outside; clients see neither the narrowing nor the plug-in.
struct SessionGrant {
  std::string key;
  std::string tool;
  std::string label;
  int64_t granted_at = 0;
  std::string narrow;
  std::string plugin;
  RORARA_JSON_RECORD(SessionGrant);
  bool operator==(const SessionGrant&) const = default;
};

// The session's connection to a parent.
struct PaneConn {
  std::string parent;
  std::string by;
  int64_t at = 0;
  bool operator==(const PaneConn&) const = default;
};

// A hand-off between sessions. Clients see the size of the text, not the text.
struct Handoff {
  std::string state;
  std::string text;
  int64_t bytes = 0;
  int64_t written_at = 0;
  std::string continued_in;
  std::string built_by;
  int64_t built_turns = 0;
  bool edited = false;
  RORARA_JSON_RECORD(Handoff);
  bool operator==(const Handoff&) const = default;
};

// One session this one waits for. Clients see the size of the result, not the result.
struct AwaitChild {
  std::string pane_id;
  std::string title;
  std::string status;
  std::string by;
  std::string result;  // never sent; kept by the state file
  int64_t result_bytes = 0;
  int64_t resolved_at = 0;
  bool attached = false;
  int64_t attempt = 0;
  std::string assignment;
  int64_t revision = 0;
  bool awaiting_decision = false;
  RORARA_JSON_RECORD(AwaitChild);
  bool operator==(const AwaitChild&) const = default;
};

struct Await {
  std::string state;
  std::vector<AwaitChild> children;
  RORARA_JSON_RECORD(Await);
  bool operator==(const Await&) const = default;
};

// A session's place in the session trees, as clients see it: its connected parent and
// children (each with the connection's kind) and its succession marks.
struct LinkRef {
  std::string pane_id;
  std::string by;
  RORARA_JSON_RECORD(LinkRef);
  bool operator==(const LinkRef&) const = default;
};

struct PaneLinks {
  std::optional<LinkRef> parent;
  std::vector<LinkRef> children;
  std::string succeeds;
  std::string succeeded_by;
  RORARA_JSON_RECORD(PaneLinks);
  bool operator==(const PaneLinks&) const = default;
};

// A dependent's hold on its blockers, as clients see it.
struct BlockHold {
  std::string reason;
  std::string state;
  int64_t remaining = 0;
  RORARA_JSON_RECORD(BlockHold);
  bool operator==(const BlockHold&) const = default;
};

struct CardHold {
  std::string reason;
  std::string state;
  int64_t remaining = 0;
  int64_t generation = 0;
  RORARA_JSON_RECORD(CardHold);
  bool operator==(const CardHold&) const = default;
};

struct LastRun {
  std::optional<int64_t> exit_code;
  int64_t started_at = 0;
  RORARA_JSON_RECORD(LastRun);
  bool operator==(const LastRun&) const = default;
};

struct PanePlugin {
  std::string id;
  std::string pane;
  RORARA_JSON_RECORD(PanePlugin);
  bool operator==(const PanePlugin&) const = default;
};

struct PaneArtifact {
  std::string id;
  RORARA_JSON_RECORD(PaneArtifact);
  bool operator==(const PaneArtifact&) const = default;
};

// Who drives a terminal pane.
struct PaneDriver {
  std::string state;
  std::string agent_pane;
  std::string vendor;
  int64_t since = 0;
  std::string note;
  RORARA_JSON_RECORD(PaneDriver);
  bool operator==(const PaneDriver&) const = default;
};

// What the program running in a terminal pane reports about itself through the status escape
// sequence. The states "blocked", "done" and "error" call for attention.
struct PaneProgramStatus {
  std::string state;
  std::string kind;
  std::optional<int64_t> progress;
  std::string app;
  std::string title;
  std::string msg;
  RORARA_JSON_RECORD(PaneProgramStatus);
  bool operator==(const PaneProgramStatus&) const = default;
};

// The boxed records of a pane are copied and destroyed in pane.cc only.
struct AgentInfo;                      // complete in agent.h, which readers of p.agent include
extern template class Box<AgentInfo>;  // agent.cc
extern template class Box<ChildReport>;
extern template class Box<AssignmentState>;
extern template class Box<Watch>;
extern template class Box<Schedule>;

// The pane record. Records whose shape belongs to a later subsystem and that the state file
// never keeps (retention decision, assignee check) are held as JSON values until that
// subsystem gives them a type.
struct Pane {
  std::string move_to;
  bool settled = false;
  int64_t snoozed_until = 0;
  int64_t settled_at = 0;
  std::optional<json::Raw> retention;
  bool exit_seen = false;
  bool parked = false;
  bool park_stopped = false;
  std::optional<Handoff> handoff;
  std::optional<Await> awaiting;
  std::string awaited_by;
  Box<ChildReport> report;
  Box<AssignmentState> assignment_state;
  std::optional<WaitingFor> waiting_for;
  std::optional<json::Raw> assignee_check;
  std::optional<PaneLinks> links;  // snapshot only
  std::optional<PaneConn> conn;
  std::optional<PanePR> pr;
  std::string tag;
  std::string priority;
  std::string priority_by;
  std::string question;
  std::vector<std::string> question_options;
  std::string question_for;
  std::string summary;
  Note own_note;
  std::string note;
  int64_t note_at = 0;
  std::vector<Pin> pins;
  std::optional<FinalPin> final_pin;
  Box<Watch> watch;
  std::optional<SessionCard> card;
  std::vector<SessionCard> cards;
  std::optional<std::vector<SessionGrant>> session_grants;  // a present empty list stays present
  std::vector<Blocker> blocked_by;
  std::vector<std::string> blocks;
  std::optional<BlockHold> block_hold_view;  // snapshot only
  std::string block_hold;
  std::vector<CardBlocker> blocked_by_cards;
  std::optional<CardHold> card_hold_view;
  std::string card_hold;
  int64_t card_gen = 0;
  bool seen_open = false;
  std::optional<AgentBudget> agent_budget;
  bool agent_watch_barred = false;
  std::optional<std::vector<WatchRenewal>> watch_renewals;
  std::vector<Schedule> schedules;
  Box<Schedule> schedule;
  bool agent_schedule_barred = false;
  std::string linked_to;
  std::string succeeds;
  std::string succeeded_by;
  int64_t last_viewed_at = 0;  // Unix seconds
  std::vector<SettleNote> settle_notes;
  std::string id;
  std::string kind;
  std::string title;
  bool title_set = false;
  std::string status;
  std::string cwd;
  int64_t cols = 0;
  int64_t rows = 0;
  uint64_t last_seq = 0;
  std::optional<int64_t> exit_code;
  int64_t pid = 0;
  std::vector<std::string> command_line;  // "command": what runs now
  std::optional<LastRun> last_run;
  std::string last_text;
  std::optional<PaneProgramStatus> program_status;  // terminal panes only
  Box<AgentInfo> agent;
  int64_t auto_restarts = 0;
  std::string restart_halted;
  std::optional<PaneDriver> driver;
  std::string opened_by;
  bool helper = false;
  bool helper_touched = false;
  std::optional<PanePlugin> plugin;
  std::optional<PaneArtifact> artifact;
  std::vector<std::string> command;  // what the pane was created to run
  bool was_running = false;
  bool shell_integration = false;
  std::optional<std::vector<std::string>> creator_scopes;
  std::string creator_serial;
  std::chrono::system_clock::time_point last_text_at{};
  std::string last_text_owed;

  bool IsAgent() const { return kind == kKindAgent && agent.has_value(); }

  RORARA_JSON_RECORD(Pane);
  bool operator==(const Pane&) const = default;
};

// The single-pane copy the store hands out for one pane: the newest ten watch renewals,
// newest first, in the watch; a single schedule turned into a one-element list.
Pane ClonePane(const Pane& p);
// The per-pane step of a snapshot: no renewals in the watch.
Pane SnapshotPane(const Pane& p);

}  // namespace rorara::state
