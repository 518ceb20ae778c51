// The model of the machine's work: workspaces > tabs > panes plus the machine-wide records.
// `State` is both the store's live model and the wire form of the state broadcast. Every
// record is a value: copying a State copies everything it holds, so a snapshot shares
// nothing with the live model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/pane.h"
#include "internal/state/records.h"
#include "internal/state/settings.h"

namespace rorara::state {

inline constexpr std::string_view kNamePerson = "person";
inline constexpr std::string_view kNameAutomatic = "automatic";
inline constexpr std::string_view kNameUnknown = "unknown";

struct GitInfo {
  std::string branch;
  int64_t ahead = 0, behind = 0, modified = 0, staged = 0, worktrees = 0, lines_added = 0,
          lines_removed = 0, untracked = 0;
  static constexpr auto JsonFields() {
    using S = GitInfo;
    return std::make_tuple(
        json::Field("branch", &S::branch), json::Field("ahead", &S::ahead),
        json::Field("behind", &S::behind), json::Field("modified", &S::modified),
        json::Field("staged", &S::staged), json::Field("worktrees", &S::worktrees),
        json::Field("lines_added", &S::lines_added),
        json::Field("lines_removed", &S::lines_removed), json::Field("untracked", &S::untracked));
  }
  bool operator==(const GitInfo&) const = default;
};

// The task-service project linked to a workspace, with its counts.
struct WorkspaceLumetra {
  std::string project;
  std::string board_url;
  std::string status;
  std::optional<int64_t> open;
  std::optional<int64_t> mine;
  static constexpr auto JsonFields() {
    using S = WorkspaceLumetra;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("project", &S::project),
                           json::Field("board_url", &S::board_url, O),
                           json::Field("status", &S::status, O), json::Field("open", &S::open, O),
                           json::Field("mine", &S::mine, O));
  }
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
  static constexpr auto JsonFields() {
    using S = SessionReceipt;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("Operation", &S::operation), json::Field("Caller", &S::caller),
        json::Field("Key", &S::key), json::Field("Digest", &S::digest),
        json::Field("Source", &S::source), json::Field("Destination", &S::destination),
        json::Field("PaneID", &S::pane_id), json::Field("HandoffDigest", &S::handoff_digest),
        json::Field("HandoffDelivered", &S::handoff_delivered),
        json::Field("Completed", &S::completed), json::Field("not_inherited", &S::not_inherited, O),
        json::Field("done_snapshot", &S::done_snapshot, O));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Tab::id), json::Field("name", &Tab::name),
                           json::Field("panes", &Tab::panes));
  }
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
  static constexpr auto JsonFields() {
    using S = Workspace;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("id", &S::id), json::Field("name", &S::name), json::Field("cwd", &S::cwd, O),
        json::Field("git", &S::git, O), json::Field("origin", &S::origin, O),
        json::Field("origin_url", &S::origin_url, O), json::Field("worktrees", &S::worktrees, O),
        json::Field("plugins", &S::plugins, O), json::Field("lumetra", &S::lumetra, O),
        json::Field("needs_gpu", &S::needs_gpu, O),
        json::Field("needs_windows_chrome", &S::needs_windows_chrome, O),
        json::Field("icon_path", &S::icon_path, O),
        json::Field("artifacts_no_upload", &S::artifacts_no_upload, O),
        json::Field("fixed_machine", &S::fixed_machine, O),
        json::Field("folder_missing", &S::folder_missing, O),
        json::Field("project", &S::project, O), json::Field("system", &S::system, O),
        json::Field("tabs", &S::tabs));
  }
  bool operator==(const Workspace&) const = default;
};

struct PaneCapacity {
  int64_t used = 0;
  int64_t parked = 0;
  int64_t max = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("used", &PaneCapacity::used),
                           json::Field("parked", &PaneCapacity::parked),
                           json::Field("max", &PaneCapacity::max));
  }
  bool operator==(const PaneCapacity&) const = default;
};

struct MachineRetention {
  std::vector<std::string> delete_vendors;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("delete_vendors", &MachineRetention::delete_vendors));
  }
  bool operator==(const MachineRetention&) const = default;
};

struct FleetSummary {
  std::string id;
  int64_t rev = 0;
  std::string digest;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FleetSummary::id),
                           json::Field("rev", &FleetSummary::rev),
                           json::Field("digest", &FleetSummary::digest));
  }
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
  static constexpr auto JsonFields() {
    using S = Machine;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("name", &S::name), json::Field("pr_check", &S::pr_check, O),
        json::Field("worktree_disposable_default", &S::worktree_disposable_default, O),
        json::Field("projects_root", &S::projects_root, O), json::Field("home", &S::home, O),
        json::Field("panes", &S::panes, O), json::Field("retention", &S::retention, O),
        json::Field("fleet", &S::fleet, O));
  }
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
  static constexpr auto JsonFields() {
    using S = Credit;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("monthly_usd", &S::monthly_usd), json::Field("balance_usd", &S::balance_usd),
        json::Field("counted_usd", &S::counted_usd), json::Field("reset_day", &S::reset_day),
        json::Field("observed_at", &S::observed_at), json::Field("resets_at", &S::resets_at),
        json::Field("today_usd", &S::today_usd, O), json::Field("today_turns", &S::today_turns, O),
        json::Field("pool", &S::pool, O));
  }
  bool operator==(const Credit&) const = default;
};

struct LumetraSignIn {
  std::string status;
  bool pending = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &LumetraSignIn::status),
                           json::Field("pending", &LumetraSignIn::pending, json::kOmitEmpty));
  }
  bool operator==(const LumetraSignIn&) const = default;
};

struct CapabilityUpdates {
  bool take = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("take", &CapabilityUpdates::take));
  }
  bool operator==(const CapabilityUpdates&) const = default;
};

// The state of fleet items installed into the user's own CLI; "items" is always written.
struct FleetOutsideState {
  bool on = false;
  std::vector<json::Raw> items;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("on", &FleetOutsideState::on, json::kOmitEmpty),
                           json::Field("items", &FleetOutsideState::items));
  }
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

  static constexpr auto JsonFields() {
    using S = State;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("workspaces", &S::workspaces), json::Field("account", &S::account, O),
        json::Field("catalog", &S::catalog, O), json::Field("cli_versions", &S::cli_versions, O),
        json::Field("cli_latest", &S::cli_latest, O), json::Field("settings", &S::settings, O),
        json::Field("settings_source", &S::settings_source, O),
        json::Field("fleet_capabilities", &S::fleet_capabilities, O),
        json::Field("fleet_capability_updates", &S::fleet_capability_updates, O),
        json::Field("fleet_outside", &S::fleet_outside, O), json::Field("machine", &S::machine, O),
        json::Field("account_check", &S::account_check, O), json::Field("lumetra", &S::lumetra, O),
        json::Field("credits", &S::credits, O),
        json::Field("retention_failures", &S::retention_failures, O),
        json::Field("card_queues", &S::card_queues, O),
        json::Field("maintenance", &S::maintenance, O));
  }
  bool operator==(const State&) const = default;
};

// The deep copy a snapshot or an undo copy is made with: machine facts and credits are left
// empty, an outside-installation state always has an items list, and workspace plug-in
// values drop plug-ins whose value map is empty.
State CloneState(const State& s);
Workspace CloneWorkspace(const Workspace& w);

// The state of a machine without a readable state file: workspace "default" in the home
// folder with one tab "main" named automatically. The tab's id is minted first.
State DefaultState(const std::string& home);

}  // namespace rorara::state
