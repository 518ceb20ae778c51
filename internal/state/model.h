// The model of the machine's work: workspaces > tabs > panes plus the machine-wide records.
// `State` is both the store's live model and the wire form of the state broadcast. Every
// record is a value: copying a State copies everything it holds, so a snapshot shares
// nothing with the live model.
//
// Adding a record: declare it in the header of its family (model.h, pane.h, agent.h,
// records.h, settings.h, or one of the family's parts: pane_records.h, session_records.h,
// watch_records.h, provider_profile.h, maintenance.h) with only its members and
// RORARA_JSON_RECORD, and put its field table, in encoding order, into that family's
// *_json.cc (pane.h's records into pane_json.cc, and so on). Headers never carry field
// tables: every file that includes a header would instantiate the whole binding of every
// record in it again. A header that only names a record in declarations takes its name from
// fwd.h instead of including the family's header.
//
//   // records.h
//   struct Reminder {
//     std::string id;
//     int64_t due_at = 0;
//     std::optional<std::string> note;
//     RORARA_JSON_RECORD(Reminder);
//     bool operator==(const Reminder&) const = default;
//   };
//
//   // records_json.cc (S is the record, O is json::kOmitEmpty)
//   RORARA_JSON_FIELDS(Reminder, Field("id", &S::id), Field("due_at", &S::due_at),
//                      Field("note", &S::note, O));
//
// A record nested in another is declared the same way; the outer table names the member and
// the binding calls the inner record's entry points. Records only the state file keeps
// (statefile.cc) may carry an inline JsonFields() there, since nothing else includes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/git_info.h"
#include "internal/state/pane.h"
#include "internal/state/records.h"
#include "internal/state/settings.h"

namespace rorara::state {

inline constexpr std::string_view kNamePerson = "person";
inline constexpr std::string_view kNameAutomatic = "automatic";
inline constexpr std::string_view kNameUnknown = "unknown";

// The task-service project linked to a workspace, with its counts.
struct WorkspaceLumetra {
  std::string project;
  std::string board_url;
  std::string status;
  std::optional<int64_t> open;
  std::optional<int64_t> mine;
  RORARA_JSON_RECORD(WorkspaceLumetra);
  bool operator==(const WorkspaceLumetra&) const = default;
};

// The receipt of a session spawn or move an agent asked for. Its first ten fields are written
// under their own names, capitalised.
struct SessionReceipt {
  std::string operation;
  std::string caller;
  std::string key;
  std::string digest;
  std::string source;
  std::string destination;
  std::string pane_id;
  std::string handoff_digest;
  bool handoff_delivered = false;
  bool completed = false;
  std::vector<std::string> not_inherited;
  std::optional<json::Raw> done_snapshot;
  RORARA_JSON_RECORD(SessionReceipt);
  bool operator==(const SessionReceipt&) const = default;
};

struct Tab {
  uint64_t membership_generation = 0;
  std::vector<SessionReceipt> session_receipts;
  std::string id;
  std::string name;
  std::vector<Pane> panes;
  bool auto_name = false;
  std::string name_source;
  RORARA_JSON_RECORD(Tab);
  bool operator==(const Tab&) const = default;
};

struct Workspace {
  std::string id;
  std::string name;
  std::string cwd;
  std::optional<GitInfo> git;
  std::string origin;
  std::string origin_url;
  std::vector<Worktree> worktrees;
  std::map<std::string, std::map<std::string, json::Raw>> plugins;
  std::optional<WorkspaceLumetra> lumetra;
  bool needs_gpu = false;
  bool needs_windows_chrome = false;
  std::string icon_path;
  bool artifacts_no_upload = false;
  std::string fixed_machine;
  bool folder_missing = false;
  std::optional<Project> project;
  bool system = false;
  std::vector<Tab> tabs;
  RORARA_JSON_RECORD(Workspace);
  bool operator==(const Workspace&) const = default;
};

struct PaneCapacity {
  int64_t used = 0;
  int64_t parked = 0;
  int64_t max = 0;
  RORARA_JSON_RECORD(PaneCapacity);
  bool operator==(const PaneCapacity&) const = default;
};

struct MachineRetention {
  std::vector<std::string> delete_vendors;
  RORARA_JSON_RECORD(MachineRetention);
  bool operator==(const MachineRetention&) const = default;
};

struct FleetSummary {
  std::string id;
  int64_t rev = 0;
  std::string digest;
  RORARA_JSON_RECORD(FleetSummary);
  bool operator==(const FleetSummary&) const = default;
};

// This machine's facts; filled in by the server per connection, never held by the store.
struct Machine {
  std::string name;
  std::string pr_check;
  std::vector<std::string> worktree_disposable_default;
  std::string projects_root;
  std::string home;
  std::optional<PaneCapacity> panes;
  std::optional<MachineRetention> retention;
  std::optional<FleetSummary> fleet;
  RORARA_JSON_RECORD(Machine);
  bool operator==(const Machine&) const = default;
};

struct Credit {
  double monthly_usd = 0;
  double balance_usd = 0;
  double counted_usd = 0;
  int64_t reset_day = 0;
  int64_t observed_at = 0;
  int64_t resets_at = 0;
  std::optional<double> today_usd;
  int64_t today_turns = 0;
  std::string pool;
  RORARA_JSON_RECORD(Credit);
  bool operator==(const Credit&) const = default;
};

struct LumetraSignIn {
  std::string status;
  bool pending = false;
  RORARA_JSON_RECORD(LumetraSignIn);
  bool operator==(const LumetraSignIn&) const = default;
};

struct CapabilityUpdates {
  bool take = false;
  RORARA_JSON_RECORD(CapabilityUpdates);
  bool operator==(const CapabilityUpdates&) const = default;
};

// The state of fleet items installed into the user's own CLI; "items" is always written.
struct FleetOutsideState {
  bool on = false;
  std::vector<json::Raw> items;
  RORARA_JSON_RECORD(FleetOutsideState);
  bool operator==(const FleetOutsideState&) const = default;
};

// The model. Members without a JSON key are live-only or carry data between the state file
// and the store ("file carriers"); none of them reaches a client.
struct State {
  std::vector<Workspace> workspaces;
  std::map<std::string, Note> notes;
  std::vector<WatchSchedule> watch_sched;
  std::map<std::string, AccountLimits> account;
  std::map<std::string, VendorCatalog> catalog;
  std::map<std::string, std::string> cli_versions;
  std::map<std::string, CLILatestEntry> cli_latest;
  std::optional<Settings> settings;
  std::map<std::string, std::string> settings_source;
  std::optional<std::vector<std::string>> settings_overrides;   // file carrier
  int64_t fleet_retention_since = 0;                            // file carrier
  std::map<std::string, FleetCapApproval> fleet_cap_approvals;  // file carrier
  std::optional<bool> fleet_cap_take_updates;                   // file carrier
  std::map<std::string, FleetCapShared> fleet_cap_shared;       // file carrier
  std::optional<FleetOutsideSetting> fleet_outside_setting;     // file carrier
  std::vector<json::Raw> fleet_capabilities;
  std::optional<CapabilityUpdates> fleet_capability_updates;
  std::optional<FleetOutsideState> fleet_outside;
  std::optional<Machine> machine;
  std::map<std::string, AccountCheck> account_check;
  std::optional<LumetraSignIn> lumetra;
  std::map<std::string, Credit> credits;
  std::vector<RetentionFailure> retention_failures;
  std::optional<std::vector<CardQueue>> card_queues;  // omitted only when absent
  std::optional<Maintenance> maintenance;

  // Filtered deep copies for one connection; the receiver is left as it is.
  State HidePluginPanes() const;
  State HideArtifactPanes() const;
  State HideAgentPanes() const;

  RORARA_JSON_RECORD(State);
  // Out of line: the whole model's copies and destructors are compiled once, in model.cc,
  // instead of in every file that holds a State.
  State();
  State(const State&);
  State(State&&) noexcept;
  State& operator=(const State&);
  State& operator=(State&&) noexcept;
  ~State();
  bool operator==(const State&) const;
};

// A deep copy of the whole model with the derived fields, and its revision (Store::SnapshotRev).
struct StateSnapshot {
  State state;
  uint64_t rev = 0;
};

// The deep copy a snapshot or an undo copy is made with: machine facts and credits are left
// empty, an outside-installation state always has an items list, and workspace plug-in
// values drop plug-ins whose value map is empty.
State CloneState(const State& s);
Workspace CloneWorkspace(const Workspace& w);

// The state of a machine without a readable state file: workspace "default" in the home
// folder with one tab "main" named automatically. The tab's id is minted first.
State DefaultState(const std::string& home);

// Every pane of the model in the store's order: workspaces, their tabs, their panes.
template <class F>
void ForEachPane(State& s, F&& f) {
  for (Workspace& w : s.workspaces)
    for (Tab& t : w.tabs)
      for (Pane& p : t.panes) f(p);
}
template <class F>
void ForEachPane(const State& s, F&& f) {
  for (const Workspace& w : s.workspaces)
    for (const Tab& t : w.tabs)
      for (const Pane& p : t.panes) f(p);
}

// The panes of a model by id (the first pane of each id), for passes over a whole model. The
// model's pane lists must not change while it is used.
class PaneIndex {
 public:
  explicit PaneIndex(State& s);
  Pane* Find(std::string_view id) const;

 private:
  std::map<std::string_view, Pane*> panes_;
};

}  // namespace rorara::state
