// The pane record: one pane of a tab, both the live record of the store and, through its
// JSON keys, the pane object clients receive. Members without a JSON key are live-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/agent.h"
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message_id", &Pin::message_id),
                           json::Field("role", &Pin::role), json::Field("at", &Pin::at),
                           json::Field("pinned_at", &Pin::pinned_at),
                           json::Field("preview", &Pin::preview, json::kOmitEmpty),
                           json::Field("text_cut", &Pin::text_cut, json::kOmitEmpty));
  }
  bool operator==(const Pin&) const = default;
};

// A standing grant of one session. `key` is worked out from the other fields.
struct SessionGrant {
  std::string plugin;
  std::string tool;
  std::string narrow;
  std::string label;
  int64_t granted_at = 0;
  std::string key;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("plugin", &SessionGrant::plugin, json::kOmitEmpty),
                           json::Field("tool", &SessionGrant::tool),
                           json::Field("narrow", &SessionGrant::narrow, json::kOmitEmpty),
                           json::Field("label", &SessionGrant::label, json::kOmitEmpty),
                           json::Field("granted_at", &SessionGrant::granted_at, json::kOmitEmpty));
  }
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
  int64_t size = 0;
  int64_t written_at = 0;
  std::string continued_in;
  std::string built_by;
  int64_t built_turns = 0;
  bool edited = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("state", &Handoff::state),
                           json::Field("size", &Handoff::size, json::kOmitEmpty),
                           json::Field("written_at", &Handoff::written_at, json::kOmitEmpty),
                           json::Field("continued_in", &Handoff::continued_in, json::kOmitEmpty),
                           json::Field("built_by", &Handoff::built_by, json::kOmitEmpty),
                           json::Field("built_turns", &Handoff::built_turns, json::kOmitEmpty),
                           json::Field("edited", &Handoff::edited, json::kOmitEmpty));
  }
  bool operator==(const Handoff&) const = default;
};

// One session this one waits for. Clients see the size of the result, not the result.
struct AwaitChild {
  std::string pane_id;
  std::string title;
  std::string status;
  std::string by;
  std::string result;
  int64_t result_size = 0;
  int64_t resolved_at = 0;
  bool attached = false;
  int64_t attempt = 0;
  std::string assignment;
  int64_t revision = 0;
  bool awaiting_decision = false;
  static constexpr auto JsonFields() {
    using S = AwaitChild;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("pane_id", &S::pane_id), json::Field("title", &S::title),
        json::Field("status", &S::status), json::Field("by", &S::by, O),
        json::Field("result_size", &S::result_size, O),
        json::Field("resolved_at", &S::resolved_at, O), json::Field("attached", &S::attached, O),
        json::Field("attempt", &S::attempt, O), json::Field("assignment", &S::assignment, O),
        json::Field("revision", &S::revision, O),
        json::Field("awaiting_decision", &S::awaiting_decision, O));
  }
  bool operator==(const AwaitChild&) const = default;
};

struct Await {
  std::string state;
  std::vector<AwaitChild> children;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("state", &Await::state),
                           json::Field("children", &Await::children));
  }
  bool operator==(const Await&) const = default;
};

struct CardHold {
  std::string reason;
  std::string state;
  int64_t remaining = 0;
  int64_t generation = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("reason", &CardHold::reason),
                           json::Field("state", &CardHold::state),
                           json::Field("remaining", &CardHold::remaining),
                           json::Field("generation", &CardHold::generation));
  }
  bool operator==(const CardHold&) const = default;
};

struct LastRun {
  std::optional<int64_t> exit_code;
  int64_t started_at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("exit_code", &LastRun::exit_code),
                           json::Field("started_at", &LastRun::started_at));
  }
  bool operator==(const LastRun&) const = default;
};

struct PanePlugin {
  std::string id;
  std::string pane;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &PanePlugin::id),
                           json::Field("pane", &PanePlugin::pane));
  }
  bool operator==(const PanePlugin&) const = default;
};

struct PaneArtifact {
  std::string id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &PaneArtifact::id));
  }
  bool operator==(const PaneArtifact&) const = default;
};

// Who drives a terminal pane.
struct PaneDriver {
  std::string state;
  std::string agent_pane;
  std::string vendor;
  int64_t since = 0;
  std::string note;
  static constexpr auto JsonFields() {
    using S = PaneDriver;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("state", &S::state),
                           json::Field("agent_pane", &S::agent_pane, O),
                           json::Field("vendor", &S::vendor, O), json::Field("since", &S::since, O),
                           json::Field("note", &S::note, O));
  }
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
  static constexpr auto JsonFields() {
    using S = PaneProgramStatus;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("state", &S::state), json::Field("kind", &S::kind, O),
                           json::Field("progress", &S::progress, O), json::Field("app", &S::app, O),
                           json::Field("title", &S::title, O), json::Field("msg", &S::msg, O));
  }
  bool operator==(const PaneProgramStatus&) const = default;
};

// The pane record. Records whose shape belongs to a later subsystem and that the state file
// never keeps (retention decision, assignee check, links, block hold) are held as JSON values
// until that subsystem gives them a type.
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
  std::optional<json::Raw> links;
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
  std::optional<json::Raw> block_hold_view;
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

  static constexpr auto JsonFields() {
    using S = Pane;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("settled", &S::settled), json::Field("snoozed_until", &S::snoozed_until),
        json::Field("settled_at", &S::settled_at, O), json::Field("retention", &S::retention, O),
        json::Field("exit_seen", &S::exit_seen, O), json::Field("parked", &S::parked),
        json::Field("handoff", &S::handoff), json::Field("awaiting", &S::awaiting, O),
        json::Field("awaited_by", &S::awaited_by, O), json::Field("report", &S::report, O),
        json::Field("assignment_state", &S::assignment_state, O),
        json::Field("waiting_for", &S::waiting_for, O),
        json::Field("assignee_check", &S::assignee_check, O), json::Field("links", &S::links, O),
        json::Field("pr", &S::pr, O), json::Field("tag", &S::tag, O),
        json::Field("priority", &S::priority, O), json::Field("priority_by", &S::priority_by, O),
        json::Field("question", &S::question, O),
        json::Field("question_options", &S::question_options, O),
        json::Field("question_for", &S::question_for, O), json::Field("note", &S::note, O),
        json::Field("note_at", &S::note_at, O), json::Field("pins", &S::pins, O),
        json::Field("watch", &S::watch, O), json::Field("card", &S::card, O),
        json::Field("cards", &S::cards, O), json::Field("session_grants", &S::session_grants, O),
        json::Field("blocked_by", &S::blocked_by, O), json::Field("blocks", &S::blocks, O),
        json::Field("block_hold", &S::block_hold_view, O),
        json::Field("blocked_by_cards", &S::blocked_by_cards, O),
        json::Field("card_hold", &S::card_hold_view, O), json::Field("schedules", &S::schedules, O),
        json::Field("schedule", &S::schedule, O), json::Field("id", &S::id),
        json::Field("kind", &S::kind), json::Field("title", &S::title),
        json::Field("title_set", &S::title_set, O), json::Field("status", &S::status),
        json::Field("cwd", &S::cwd), json::Field("cols", &S::cols), json::Field("rows", &S::rows),
        json::Field("last_seq", &S::last_seq), json::Field("exit_code", &S::exit_code),
        json::Field("pid", &S::pid, O), json::Field("command", &S::command_line, O),
        json::Field("last_run", &S::last_run, O), json::Field("last_text", &S::last_text, O),
        json::Field("program_status", &S::program_status, O), json::Field("agent", &S::agent, O),
        json::Field("auto_restarts", &S::auto_restarts, O),
        json::Field("restart_halted", &S::restart_halted, O), json::Field("driver", &S::driver, O),
        json::Field("opened_by", &S::opened_by, O), json::Field("plugin", &S::plugin, O),
        json::Field("artifact", &S::artifact, O));
  }
  bool operator==(const Pane&) const = default;
};

// The single-pane copy the store hands out for one pane: the newest ten watch renewals,
// newest first, in the watch; a single schedule turned into a one-element list.
Pane ClonePane(const Pane& p);
// The per-pane step of a snapshot: no renewals in the watch.
Pane SnapshotPane(const Pane& p);

}  // namespace rorara::state
