// The stored records of the state file: the keys of "state.json" record by record, apart from
// the live model. Only the state file's reading (statefile_read.cc) and writing
// (statefile_write.cc) include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/coordination/coordination.h"
#include "internal/state/model.h"

namespace rorara::state {

// The stored schedule: the live fields plus three the file alone keeps; "weekdays" is read
// as raw JSON so that a bad day list reads as an invalid day set, not a broken file.
struct FileSchedule : Schedule {
  json::Raw weekdays_raw;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", Up<FileSchedule>(&Schedule::id)),
        json::Field("kind", Up<FileSchedule>(&Schedule::kind)),
        json::Field("instruction", Up<FileSchedule>(&Schedule::instruction)),
        json::Field("purpose", Up<FileSchedule>(&Schedule::purpose), json::kOmitEmpty),
        json::Field("next_due", Up<FileSchedule>(&Schedule::next_due), json::kOmitEmpty),
        json::Field("zone", Up<FileSchedule>(&Schedule::zone)),
        json::Field("every_s", Up<FileSchedule>(&Schedule::every_s), json::kOmitEmpty),
        json::Field("at", Up<FileSchedule>(&Schedule::at), json::kOmitEmpty),
        json::Field("weekdays", &FileSchedule::weekdays_raw, json::kOmitEmpty),
        json::Field("status", Up<FileSchedule>(&Schedule::status)),
        json::Field("reason", Up<FileSchedule>(&Schedule::reason), json::kOmitEmpty),
        json::Field("runs", Up<FileSchedule>(&Schedule::runs), json::kOmitEmpty),
        json::Field("max_runs", Up<FileSchedule>(&Schedule::max_runs)),
        json::Field("missed", Up<FileSchedule>(&Schedule::missed), json::kOmitEmpty),
        json::Field("started_at", Up<FileSchedule>(&Schedule::started_at)),
        json::Field("expires_at", Up<FileSchedule>(&Schedule::expires_at)),
        json::Field("last_run_at", Up<FileSchedule>(&Schedule::last_run_at), json::kOmitEmpty),
        json::Field("last_result", Up<FileSchedule>(&Schedule::last_result), json::kOmitEmpty),
        json::Field("by", Up<FileSchedule>(&Schedule::by)),
        json::Field("window", Up<FileSchedule>(&Schedule::window), json::kOmitEmpty),
        json::Field("awaiting_cache_ttl", Up<FileSchedule>(&Schedule::awaiting_cache_ttl),
                    json::kOmitEmpty),
        json::Field("occurrence", Up<FileSchedule>(&Schedule::occurrence), json::kOmitEmpty),
        json::Field("paused_remaining_ms", Up<FileSchedule>(&Schedule::paused_remaining_ms),
                    json::kOmitEmpty),
        json::Field("limit_attempts", Up<FileSchedule>(&Schedule::limit_attempts),
                    json::kOmitEmpty));
  }
};

// The stored card queue: its own keys, then the private trust records.
struct FileCardQueue : CardQueue {
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", Up<FileCardQueue>(&CardQueue::id)),
        json::Field("revision", Up<FileCardQueue>(&CardQueue::revision)),
        json::Field("workspace_id", Up<FileCardQueue>(&CardQueue::workspace_id)),
        json::Field("title", Up<FileCardQueue>(&CardQueue::title)),
        json::Field("status", Up<FileCardQueue>(&CardQueue::status)),
        json::Field("ceiling", Up<FileCardQueue>(&CardQueue::ceiling)),
        json::Field("created_by", Up<FileCardQueue>(&CardQueue::created_by)),
        json::Field("created_at", Up<FileCardQueue>(&CardQueue::created_at)),
        json::Field("spawn", Up<FileCardQueue>(&CardQueue::spawn)),
        json::Field("note", Up<FileCardQueue>(&CardQueue::note), json::kOmitEmpty),
        json::Field("cards", Up<FileCardQueue>(&CardQueue::cards)),
        json::Field("reason", Up<FileCardQueue>(&CardQueue::reason), json::kOmitEmpty),
        json::Field("attempts", Up<FileCardQueue>(&CardQueue::attempts), json::kOmitEmpty),
        json::Field("owner_trust", Up<FileCardQueue>(&CardQueue::owner_trust), json::kOmitEmpty));
  }
};

// A project grant, or the word "none" for a grant with nothing in it.
struct FileGrant {
  ProjectGrant grant;
};

struct FileProject {
  std::string id;
  int64_t rev = 0;
  int64_t updated_at = 0;
  std::map<std::string, ProjectStamp> fields;
  std::map<std::string, std::string> values;
  std::map<std::string, FileGrant> grants;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FileProject::id),
                           json::Field("rev", &FileProject::rev),
                           json::Field("updated_at", &FileProject::updated_at),
                           json::Field("fields", &FileProject::fields),
                           json::Field("values", &FileProject::values, json::kOmitEmpty),
                           json::Field("grants", &FileProject::grants, json::kOmitEmpty));
  }
};

struct FileCapApproval {
  std::string state;
  std::string digest;
  std::string from;
  json::Raw code;  // lenient: a bad list sets code_over
  bool code_over = false;
  json::Raw rules;  // lenient: a bad list reads as no rules
  std::string adapted_from;
  json::Raw exec;  // older form, read only
  json::Raw exec_over;
  static constexpr auto JsonFields() {
    using S = FileCapApproval;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("state", &S::state), json::Field("digest", &S::digest, O),
        json::Field("from", &S::from, O), json::Field("code", &S::code, O),
        json::Field("code_over", &S::code_over, O), json::Field("rules", &S::rules, O),
        json::Field("adapted_from", &S::adapted_from, O), json::Field("exec", &S::exec, O),
        json::Field("exec_over", &S::exec_over, O));
  }
};

struct FilePin {
  std::string message_id;
  std::string role;
  int64_t at = 0;
  int64_t pinned_at = 0;
  std::string text;
  bool text_cut = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("message_id", &FilePin::message_id),
                           json::Field("role", &FilePin::role), json::Field("at", &FilePin::at),
                           json::Field("pinned_at", &FilePin::pinned_at),
                           json::Field("text", &FilePin::text, json::kOmitEmpty),
                           json::Field("text_cut", &FilePin::text_cut, json::kOmitEmpty));
  }
};

struct FileSessionGrant {
  std::string plugin;
  std::string tool;
  std::string narrow;
  std::string label;
  int64_t granted_at = 0;
  static constexpr auto JsonFields() {
    using S = FileSessionGrant;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("plugin", &S::plugin, O), json::Field("tool", &S::tool),
                           json::Field("narrow", &S::narrow, O), json::Field("label", &S::label, O),
                           json::Field("granted_at", &S::granted_at, O));
  }
};

struct FileConn {
  std::string parent;
  std::string by;
  int64_t at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("parent", &FileConn::parent),
                           json::Field("by", &FileConn::by),
                           json::Field("at", &FileConn::at, json::kOmitEmpty));
  }
};

struct FileHandoff {
  std::string state;
  std::string text;
  int64_t written_at = 0;
  std::string continued_in;
  std::string built_by;
  int64_t built_turns = 0;
  bool edited = false;
  static constexpr auto JsonFields() {
    using S = FileHandoff;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("state", &S::state), json::Field("text", &S::text, O),
        json::Field("written_at", &S::written_at, O),
        json::Field("continued_in", &S::continued_in, O), json::Field("built_by", &S::built_by, O),
        json::Field("built_turns", &S::built_turns, O), json::Field("edited", &S::edited, O));
  }
};

struct FileAwaitChild {
  std::string pane_id;
  std::string title;
  std::string status;
  std::string by;
  std::string result;
  int64_t resolved_at = 0;
  bool attached = false;
  int64_t attempt = 0;
  std::string assignment;
  int64_t revision = 0;
  bool awaiting_decision = false;
  static constexpr auto JsonFields() {
    using S = FileAwaitChild;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("pane_id", &S::pane_id), json::Field("title", &S::title),
        json::Field("status", &S::status), json::Field("by", &S::by, O),
        json::Field("result", &S::result, O), json::Field("resolved_at", &S::resolved_at, O),
        json::Field("attached", &S::attached, O), json::Field("attempt", &S::attempt, O),
        json::Field("assignment", &S::assignment, O), json::Field("revision", &S::revision, O),
        json::Field("awaiting_decision", &S::awaiting_decision, O));
  }
};

struct FileAwait {
  std::string state;
  std::vector<FileAwaitChild> children;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("state", &FileAwait::state),
                           json::Field("children", &FileAwait::children));
  }
};

struct FileReportEntry {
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
    using S = FileReportEntry;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("status", &S::status), json::Field("by", &S::by, O),
        json::Field("at", &S::at, O), json::Field("attempt", &S::attempt, O),
        json::Field("summary", &S::summary, O), json::Field("delivery", &S::delivery, O),
        json::Field("reason", &S::reason, O), json::Field("assignment", &S::assignment, O),
        json::Field("revision", &S::revision, O), json::Field("verified", &S::verified, O));
  }
};

// A child's report as stored: the digest of the result in 64 bare hex digits, not the text.
struct FileAwaitReport {
  std::string parent;
  std::string status;
  std::string by;
  std::string result_sha256;
  int64_t at = 0;
  int64_t attempt = 0;
  std::string summary;
  std::string delivery;
  std::string reason;
  std::vector<FileReportEntry> history;
  int64_t corrections = 0;
  bool sealed = false;
  std::string assignment;
  int64_t revision = 0;
  bool verified = false;
  static constexpr auto JsonFields() {
    using S = FileAwaitReport;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("parent", &S::parent), json::Field("status", &S::status),
        json::Field("by", &S::by, O), json::Field("result_sha256", &S::result_sha256),
        json::Field("at", &S::at, O), json::Field("attempt", &S::attempt, O),
        json::Field("summary", &S::summary, O), json::Field("delivery", &S::delivery, O),
        json::Field("reason", &S::reason, O), json::Field("history", &S::history, O),
        json::Field("corrections", &S::corrections, O), json::Field("sealed", &S::sealed, O),
        json::Field("assignment", &S::assignment, O), json::Field("revision", &S::revision, O),
        json::Field("verified", &S::verified, O));
  }
};

struct FileAgent {
  std::string vendor;
  std::optional<ProviderProfile> profile;
  std::string model;
  std::string cli_version;
  std::string session_id;
  std::string permission_mode;
  std::string effort;
  std::string speed_mode;
  std::vector<std::string> args;
  std::optional<double> cost_usd;
  int64_t tokens = 0;
  int64_t turns = 0;
  int64_t last_active_at = 0;
  std::optional<TokenSplit> token_split;
  std::optional<SpeedSums> speed;
  std::vector<HeldPrompt> held;
  std::string transcript_cwd;
  std::vector<SessionOrigin> origins;
  int64_t incoming_seq = 0;
  std::vector<EarlierConversation> earlier;
  static constexpr auto JsonFields() {
    using S = FileAgent;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("vendor", &S::vendor), json::Field("profile", &S::profile, O),
        json::Field("model", &S::model, O), json::Field("cli_version", &S::cli_version, O),
        json::Field("session_id", &S::session_id, O),
        json::Field("permission_mode", &S::permission_mode, O),
        json::Field("effort", &S::effort, O), json::Field("speed_mode", &S::speed_mode, O),
        json::Field("args", &S::args, O), json::Field("cost_usd", &S::cost_usd, O),
        json::Field("tokens", &S::tokens, O), json::Field("turns", &S::turns, O),
        json::Field("last_active_at", &S::last_active_at, O),
        json::Field("token_split", &S::token_split, O), json::Field("speed", &S::speed, O),
        json::Field("held", &S::held, O), json::Field("transcript_cwd", &S::transcript_cwd, O),
        json::Field("origins", &S::origins, O), json::Field("incoming_seq", &S::incoming_seq, O),
        json::Field("earlier", &S::earlier, O));
  }
};

struct FilePane {
  bool settled = false;
  int64_t snoozed_until = 0;
  int64_t settled_at = 0;
  bool exit_seen = false;
  bool parked = false;
  std::optional<PanePR> pr;
  bool pr_seen_open = false;
  std::string tag;
  std::string priority;
  std::string priority_by;
  std::string summary;
  std::string question;
  std::vector<std::string> question_options;
  std::string question_for;
  std::optional<Note> note;
  std::vector<FilePin> pins;
  std::optional<FinalPin> final_pin;
  std::optional<Watch> watch;
  std::optional<AgentBudget> agent_budget;
  bool agent_watch_barred = false;
  std::vector<WatchRenewal> watch_renewals;
  std::optional<SessionCard> card;
  std::vector<SessionCard> cards;
  std::vector<FileSessionGrant> session_grants;
  std::vector<FileSchedule> schedules;
  std::optional<FileSchedule> schedule;
  bool agent_schedule_barred = false;
  std::optional<FileHandoff> handoff;
  std::optional<FileAwait> awaiting;
  std::string awaited_by;
  std::vector<Blocker> blocked_by;
  std::string block_hold;
  std::vector<CardBlocker> blocked_by_cards;
  std::string card_hold;
  int64_t card_generation = 0;
  std::optional<FileAwaitReport> await_report;
  std::optional<AssignmentState> assignment_state;
  std::optional<WaitingFor> waiting_for;
  std::string linked_to;
  std::optional<FileConn> connected;
  std::string succeeds;
  std::string succeeded_by;
  int64_t last_viewed_at = 0;
  std::vector<SettleNote> settle_notes;
  std::string opened_by;
  bool helper = false;
  bool helper_touched = false;
  std::string id;
  std::string kind;
  std::string title;
  bool title_set = false;
  std::string cwd;
  int64_t cols = 0;
  int64_t rows = 0;
  std::vector<std::string> command;
  bool running = false;
  bool shell_integration = false;
  std::optional<FileAgent> agent;
  std::optional<std::vector<std::string>> creator_scopes;
  std::string creator_serial;
  std::optional<PanePlugin> plugin;
  std::optional<PaneArtifact> artifact;
  std::string move_to;
  static constexpr auto JsonFields() {
    using S = FilePane;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("settled", &S::settled, O), json::Field("snoozed_until", &S::snoozed_until, O),
        json::Field("settled_at", &S::settled_at, O), json::Field("exit_seen", &S::exit_seen, O),
        json::Field("parked", &S::parked, O), json::Field("pr", &S::pr, O),
        json::Field("pr_seen_open", &S::pr_seen_open, O), json::Field("tag", &S::tag, O),
        json::Field("priority", &S::priority, O), json::Field("priority_by", &S::priority_by, O),
        json::Field("summary", &S::summary, O), json::Field("question", &S::question, O),
        json::Field("question_options", &S::question_options, O),
        json::Field("question_for", &S::question_for, O), json::Field("note", &S::note, O),
        json::Field("pins", &S::pins, O), json::Field("final_pin", &S::final_pin, O),
        json::Field("watch", &S::watch, O), json::Field("agent_budget", &S::agent_budget, O),
        json::Field("agent_watch_barred", &S::agent_watch_barred, O),
        json::Field("watch_renewals", &S::watch_renewals, O), json::Field("card", &S::card, O),
        json::Field("cards", &S::cards, O), json::Field("session_grants", &S::session_grants, O),
        json::Field("schedules", &S::schedules, O), json::Field("schedule", &S::schedule, O),
        json::Field("agent_schedule_barred", &S::agent_schedule_barred, O),
        json::Field("handoff", &S::handoff, O), json::Field("awaiting", &S::awaiting, O),
        json::Field("awaited_by", &S::awaited_by, O), json::Field("blocked_by", &S::blocked_by, O),
        json::Field("block_hold", &S::block_hold, O),
        json::Field("blocked_by_cards", &S::blocked_by_cards, O),
        json::Field("card_hold", &S::card_hold, O),
        json::Field("card_generation", &S::card_generation, O),
        json::Field("await_report", &S::await_report, O),
        json::Field("assignment_state", &S::assignment_state, O),
        json::Field("waiting_for", &S::waiting_for, O), json::Field("linked_to", &S::linked_to, O),
        json::Field("connected", &S::connected, O), json::Field("succeeds", &S::succeeds, O),
        json::Field("succeeded_by", &S::succeeded_by, O),
        json::Field("last_viewed_at", &S::last_viewed_at, O),
        json::Field("settle_notes", &S::settle_notes, O),
        json::Field("opened_by", &S::opened_by, O), json::Field("helper", &S::helper, O),
        json::Field("helper_touched", &S::helper_touched, O), json::Field("id", &S::id),
        json::Field("kind", &S::kind), json::Field("title", &S::title),
        json::Field("title_set", &S::title_set, O), json::Field("cwd", &S::cwd),
        json::Field("cols", &S::cols), json::Field("rows", &S::rows),
        json::Field("command", &S::command, O), json::Field("running", &S::running, O),
        json::Field("shell_integration", &S::shell_integration, O),
        json::Field("agent", &S::agent, O), json::Field("creator_scopes", &S::creator_scopes, O),
        json::Field("creator_serial", &S::creator_serial, O), json::Field("plugin", &S::plugin, O),
        json::Field("artifact", &S::artifact, O), json::Field("move_to", &S::move_to, O));
  }
};

struct FileTab {
  std::vector<SessionReceipt> session_receipts;
  std::string id;
  std::string name;
  std::vector<FilePane> panes;
  bool auto_name = false;
  bool name_set = false;
  std::string name_source;
  static constexpr auto JsonFields() {
    using S = FileTab;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("session_receipts", &S::session_receipts, O), json::Field("id", &S::id),
        json::Field("name", &S::name), json::Field("panes", &S::panes),
        json::Field("auto_name", &S::auto_name, O), json::Field("name_set", &S::name_set, O),
        json::Field("name_source", &S::name_source, O));
  }
};

struct FileWorkspace {
  std::string id;
  std::string name;
  std::string cwd;
  bool statusline = false;
  std::map<std::string, std::map<std::string, json::Raw>> plugins;
  std::string lumetra_project;
  bool needs_gpu = false;
  bool needs_windows_chrome = false;
  std::string icon_path;
  bool artifacts_no_upload = false;
  std::string fixed_machine;
  json::Raw project;
  bool system = false;
  std::vector<FileTab> tabs;
  std::vector<Worktree> worktrees;
  static constexpr auto JsonFields() {
    using S = FileWorkspace;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("id", &S::id), json::Field("name", &S::name), json::Field("cwd", &S::cwd, O),
        json::Field("statusline", &S::statusline, O), json::Field("plugins", &S::plugins, O),
        json::Field("lumetra_project", &S::lumetra_project, O),
        json::Field("needs_gpu", &S::needs_gpu, O),
        json::Field("needs_windows_chrome", &S::needs_windows_chrome, O),
        json::Field("icon_path", &S::icon_path, O),
        json::Field("artifacts_no_upload", &S::artifacts_no_upload, O),
        json::Field("fixed_machine", &S::fixed_machine, O), json::Field("project", &S::project, O),
        json::Field("system", &S::system, O), json::Field("tabs", &S::tabs),
        json::Field("worktrees", &S::worktrees, O));
  }
};

struct FileState {
  int64_t version = 1;
  std::vector<FileWorkspace> workspaces;
  std::map<std::string, AccountLimits> account;
  std::map<std::string, VendorCatalog> catalog;
  std::map<std::string, std::string> cli_versions;
  std::map<std::string, CLILatestEntry> cli_latest;
  std::optional<Settings> settings;
  std::vector<std::string> settings_overrides;
  int64_t fleet_retention_since = 0;
  std::map<std::string, FileCapApproval> fleet_capability_approvals;
  std::optional<bool> fleet_capability_take_updates;
  std::map<std::string, FleetCapShared> fleet_capability_shared;
  std::optional<FleetOutsideSetting> fleet_outside;
  std::map<std::string, Note> notes;
  std::vector<WatchSchedule> watch_schedules;
  std::vector<RetentionFailure> retention_failures;
  std::vector<FileCardQueue> card_queues;
  std::optional<Maintenance> maintenance;
  static constexpr auto JsonFields() {
    using S = FileState;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("version", &S::version), json::Field("workspaces", &S::workspaces),
        json::Field("account", &S::account, O), json::Field("catalog", &S::catalog, O),
        json::Field("cli_versions", &S::cli_versions, O),
        json::Field("cli_latest", &S::cli_latest, O), json::Field("settings", &S::settings, O),
        json::Field("settings_overrides", &S::settings_overrides, O),
        json::Field("fleet_retention_since", &S::fleet_retention_since, O),
        json::Field("fleet_capability_approvals", &S::fleet_capability_approvals, O),
        json::Field("fleet_capability_take_updates", &S::fleet_capability_take_updates, O),
        json::Field("fleet_capability_shared", &S::fleet_capability_shared, O),
        json::Field("fleet_outside", &S::fleet_outside, O), json::Field("notes", &S::notes, O),
        json::Field("watch_schedules", &S::watch_schedules, O),
        json::Field("retention_failures", &S::retention_failures, O),
        json::Field("card_queues", &S::card_queues, O),
        json::Field("maintenance", &S::maintenance, O));
  }
};

// Whether s is one of the words; both sides check stored words with it.
inline bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace rorara::state

namespace rorara::json {
template <>
struct Codec<state::FileGrant> {
  static Error Encode(Writer& w, const state::FileGrant& v) {
    if (v.grant.Empty()) {
      w.String("none");
      return {};
    }
    return EncodeInto(w, v.grant);
  }
  static Error Decode(const Value& v, state::FileGrant& out, DecodeState& st) {
    if (v.IsString() && v.String() == "none") {
      out.grant = {};
      return {};
    }
    return DecodeInto(v, out.grant, st);
  }
};
}  // namespace rorara::json
