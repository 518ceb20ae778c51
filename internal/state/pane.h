// The pane record: one pane of a tab, both the live record of the store and, through its
// JSON keys, the pane object clients receive. Members without a JSON key are live-only. The
// smaller records it holds are in pane_records.h, session_records.h and watch_records.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/box.h"
#include "internal/base/json.h"
#include "internal/state/coordination/session_records.h"
#include "internal/state/pane_records.h"
#include "internal/state/watch_records.h"

namespace rorara::state {

struct AgentInfo;  // complete in agent.h, which readers of p.agent include

}  // namespace rorara::state

// The boxed records of a pane are copied and destroyed in pane.cc only.
namespace rorara {
extern template class Box<state::AgentInfo>;  // agent.cc
extern template class Box<state::ChildReport>;
extern template class Box<state::AssignmentState>;
extern template class Box<state::Watch>;
extern template class Box<state::Schedule>;
}  // namespace rorara

namespace rorara::state {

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
