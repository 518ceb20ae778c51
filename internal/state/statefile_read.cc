#include "internal/state/statefile.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/coalescedfile/file.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_ops.h"
#include "internal/state/coordination/coordination.h"
#include "internal/state/errors.h"
#include "internal/state/loaded_state.h"

namespace rorara::state {
namespace {

// ---- Stored records ------------------------------------------------------------------------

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

}  // namespace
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

namespace rorara::state {
namespace {

// ---- Patterns and small helpers ------------------------------------------------------------

int64_t UnixMs(SystemTime t) { return UnixMilli(t); }

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The normal form of a card reference ("#123"), or empty when it is not one.
std::string NormalizeCard(std::string_view ref) { return NormalizeWatchCard(ref).value_or(""); }

// ---- Writing -------------------------------------------------------------------------------

FileAgent ToFileAgent(const AgentInfo& a) {
  FileAgent f;
  f.vendor = a.vendor;
  f.profile = a.profile;
  f.model = a.model;
  f.cli_version = a.cli_version;
  f.session_id = a.session_id;
  f.permission_mode = a.permission_mode;
  f.effort = a.effort;
  f.speed_mode = a.speed_mode;
  f.args = a.args;
  if (a.cost_usd && std::isfinite(*a.cost_usd)) f.cost_usd = a.cost_usd;
  f.tokens = a.tokens;
  f.turns = a.turns;
  f.last_active_at = a.last_active_at;
  f.token_split = a.token_split;
  f.speed = a.speed;
  f.held = a.held;
  f.transcript_cwd = a.transcript_cwd;
  f.origins = a.origins;
  f.incoming_seq = a.incoming_seq;
  f.earlier = a.earlier;
  return f;
}

FileSchedule ToFileSchedule(const Schedule& s) {
  FileSchedule f;
  static_cast<Schedule&>(f) = s;
  if (!s.weekdays.empty()) {
    std::vector<int> days = s.weekdays;
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    auto text = json::Encode(days);
    if (text.ok()) f.weekdays_raw.text = *text;
  }
  return f;
}

FileReportEntry ToFileReportEntry(const ReportEntry& e) {
  return {e.status,   e.by,     e.at,         e.attempt,  e.summary,
          e.delivery, e.reason, e.assignment, e.revision, e.verified};
}

std::optional<FileAwaitReport> ToFileAwaitReport(const Box<ChildReport>& r) {
  if (!r) return std::nullopt;
  FileAwaitReport f;
  FileReportEntry e = ToFileReportEntry(*r);
  f.status = e.status;
  f.by = e.by;
  f.at = e.at;
  f.attempt = e.attempt;
  f.summary = e.summary;
  f.delivery = e.delivery;
  f.reason = e.reason;
  f.assignment = e.assignment;
  f.revision = e.revision;
  f.verified = e.verified;
  f.parent = r->parent_id;
  f.result_sha256 = Hex(r->result_sum);
  for (const ReportEntry& h : r->history) f.history.push_back(ToFileReportEntry(h));
  f.corrections = r->corrections;
  f.sealed = r->sealed;
  return f;
}

FilePane ToFilePane(const Pane& p) {
  FilePane f;
  f.settled = p.settled;
  f.snoozed_until = p.snoozed_until;
  f.settled_at = p.settled_at;
  f.exit_seen = p.exit_seen;
  f.parked = p.parked;
  f.pr = p.pr;
  f.pr_seen_open = p.seen_open;
  f.tag = p.tag;
  f.priority = p.priority;
  f.priority_by = p.priority_by;
  f.summary = p.summary;
  f.question = p.question;
  f.question_options = p.question_options;
  f.question_for = p.question_for;
  if (!p.own_note.text.empty()) f.note = p.own_note;
  for (const Pin& pin : p.pins) {
    f.pins.push_back({pin.message_id, pin.role, pin.at, pin.pinned_at, pin.text, pin.text_cut});
  }
  f.final_pin = p.final_pin;
  if (p.watch) {
    Watch w = *p.watch;
    w.held_by.clear();
    w.coverage.reset();
    w.renewals.clear();
    f.watch = std::move(w);
  }
  f.agent_budget = p.agent_budget;
  f.agent_watch_barred = p.agent_watch_barred;
  if (p.watch_renewals) f.watch_renewals = *p.watch_renewals;
  f.card = p.card;
  f.cards = p.cards;
  if (p.session_grants) {
    for (const SessionGrant& g : *p.session_grants) {
      f.session_grants.push_back({g.plugin, g.tool, g.narrow, g.label, g.granted_at});
    }
  }
  for (const Schedule& s : p.schedules) f.schedules.push_back(ToFileSchedule(s));
  if (p.schedule) f.schedule = ToFileSchedule(*p.schedule);
  f.agent_schedule_barred = p.agent_schedule_barred;
  if (p.handoff) {
    const Handoff& h = *p.handoff;
    f.handoff = FileHandoff{h.state,    h.text,        h.written_at, h.continued_in,
                            h.built_by, h.built_turns, h.edited};
  }
  if (p.awaiting) {
    FileAwait a{p.awaiting->state, {}};
    for (const AwaitChild& c : p.awaiting->children) {
      a.children.push_back({c.pane_id, c.title, c.status, c.by, c.result, c.resolved_at, c.attached,
                            c.attempt, c.assignment, c.revision, c.awaiting_decision});
    }
    f.awaiting = std::move(a);
  }
  f.awaited_by = p.awaited_by;
  for (Blocker b : p.blocked_by) {
    b.satisfied = false;
    b.unavailable = false;
    f.blocked_by.push_back(std::move(b));
  }
  f.block_hold = p.block_hold;
  f.blocked_by_cards = p.blocked_by_cards;
  f.card_hold = p.card_hold;
  f.card_generation = p.card_gen;
  f.await_report = ToFileAwaitReport(p.report);
  f.assignment_state = p.assignment_state;
  f.waiting_for = p.waiting_for;
  f.linked_to = p.linked_to;
  if (p.conn && !p.conn->parent.empty())
    f.connected = FileConn{p.conn->parent, p.conn->by, p.conn->at};
  f.succeeds = p.succeeds;
  f.succeeded_by = p.succeeded_by;
  f.last_viewed_at = p.last_viewed_at;
  f.settle_notes = p.settle_notes;
  f.opened_by = p.opened_by;
  f.helper = p.helper;
  f.helper_touched = p.helper_touched;
  f.id = p.id;
  f.kind = p.kind;
  f.title = p.title;
  f.title_set = p.title_set;
  f.cwd = p.cwd;
  f.cols = p.cols;
  f.rows = p.rows;
  f.command = p.command;
  f.running = p.was_running;
  f.shell_integration = p.shell_integration;
  if (p.agent && !p.agent->observed) f.agent = ToFileAgent(*p.agent);
  f.creator_scopes = p.creator_scopes;
  f.creator_serial = p.creator_serial;
  f.plugin = p.plugin;
  f.artifact = p.artifact;
  f.move_to = p.move_to;
  return f;
}

FileTab ToFileTab(const Tab& t) {
  FileTab f;
  f.session_receipts = t.session_receipts;
  f.id = t.id;
  f.name = t.name;
  for (const Pane& p : t.panes) f.panes.push_back(ToFilePane(p));
  f.auto_name = t.auto_name;
  f.name_source = t.name_source;
  if (!f.name_source.empty() &&
      !IsOneOf(f.name_source, {kNamePerson, kNameAutomatic, kNameUnknown})) {
    f.name_source = std::string(kNameUnknown);
  }
  f.name_set = t.name_source == kNamePerson;
  return f;
}

json::Raw ToFileProject(const std::optional<Project>& p) {
  if (!p) return {};
  FileProject f{p->id, p->rev, p->updated_at, p->fields, p->values, {}};
  for (const auto& [k, g] : p->grants) f.grants[k] = FileGrant{g};
  auto text = json::Encode(f);
  return text.ok() ? json::Raw{*text} : json::Raw{};
}

FileWorkspace ToFileWorkspace(const Workspace& w, const std::vector<LegacyStatusline>& legacy) {
  FileWorkspace f;
  f.id = w.id;
  f.name = w.name;
  f.cwd = w.cwd;
  f.statusline = std::any_of(legacy.begin(), legacy.end(),
                             [&](const LegacyStatusline& l) { return l.id == w.id; });
  for (const auto& [id, values] : w.plugins) {
    if (!values.empty()) f.plugins[id] = values;
  }
  if (w.lumetra) f.lumetra_project = w.lumetra->project;
  f.needs_gpu = w.needs_gpu;
  f.needs_windows_chrome = w.needs_windows_chrome;
  f.icon_path = w.icon_path;
  f.artifacts_no_upload = w.artifacts_no_upload;
  f.fixed_machine = w.fixed_machine;
  f.project = ToFileProject(w.project);
  f.system = w.system;
  for (const Tab& t : w.tabs) f.tabs.push_back(ToFileTab(t));
  f.worktrees = w.worktrees;
  return f;
}

FileState ToFile(const State& s, const std::vector<LegacyStatusline>& legacy) {
  FileState f;
  for (const Workspace& w : s.workspaces) f.workspaces.push_back(ToFileWorkspace(w, legacy));
  for (const auto& [vendor, limits] : s.account) {
    AccountLimits a = limits;
    a.credits.reset();  // a save never writes credits
    f.account[vendor] = std::move(a);
  }
  f.catalog = s.catalog;
  f.cli_versions = s.cli_versions;
  f.cli_latest = s.cli_latest;
  if (s.settings && !s.settings->IsDefault()) f.settings = s.settings;
  if (s.settings_overrides) f.settings_overrides = *s.settings_overrides;
  f.fleet_retention_since = s.fleet_retention_since;
  for (const auto& [field, a] : s.fleet_cap_approvals) {
    FileCapApproval fa;
    fa.state = a.state;
    fa.digest = a.digest;
    fa.from = a.from;
    if (!a.code.empty()) fa.code.text = json::Encode(a.code).value();
    fa.code_over = a.code_over;
    if (!a.rules.empty()) fa.rules.text = json::Encode(a.rules).value();
    fa.adapted_from = a.adapted_from;
    f.fleet_capability_approvals[field] = std::move(fa);
  }
  f.fleet_capability_take_updates = s.fleet_cap_take_updates;
  f.fleet_capability_shared = s.fleet_cap_shared;
  f.fleet_outside = s.fleet_outside_setting;
  f.notes = s.notes;
  f.watch_schedules = s.watch_sched;
  f.retention_failures = s.retention_failures;
  if (s.card_queues) {
    for (const CardQueue& q : *s.card_queues) {
      FileCardQueue fq;
      static_cast<CardQueue&>(fq) = q;
      f.card_queues.push_back(std::move(fq));
    }
  }
  f.maintenance = s.maintenance;
  return f;
}

// ---- Reading -------------------------------------------------------------------------------

struct ReadContext {
  const LoadOptions& options;
  int64_t now_ms = 0;
  int64_t now_s = 0;
};

std::optional<Handoff> FromFileHandoff(const std::optional<FileHandoff>& f) {
  if (!f) return std::nullopt;
  if (f->state == "ready") {
    std::string text = CutHandoff(f->text);
    if (!text.empty()) {
      Handoff h;
      h.state = "ready";
      h.bytes = static_cast<int64_t>(text.size());
      h.text = std::move(text);
      h.written_at = f->written_at;
      h.continued_in = f->continued_in;
      if (f->built_by == "daemon") {
        h.built_by = "daemon";
        h.built_turns = std::max<int64_t>(0, f->built_turns);
        h.edited = f->edited;
      }
      return h;
    }
  }
  if (f->state == "ready" || f->state == "writing" || f->state == "failed") {
    Handoff h;
    h.state = "failed";
    return h;
  }
  return std::nullopt;
}

std::optional<Await> FromFileAwait(const std::optional<FileAwait>& f) {
  if (!f) return std::nullopt;
  Await a;
  a.state = f->state;
  std::set<std::string> seen;
  for (const FileAwaitChild& c : f->children) {
    if (c.pane_id.empty() || !seen.insert(c.pane_id).second) continue;
    AwaitChild out{c.pane_id,
                   c.title,
                   c.status,
                   c.by,
                   {},
                   0,
                   c.resolved_at,
                   c.attached,
                   std::max<int64_t>(1, c.attempt),
                   c.assignment,
                   std::max<int64_t>(0, c.revision),
                   false};
    if (IsOneOf(c.status, {"done", "closed", "failed", "cancelled"})) {
      out.result = CutHandoff(c.result);
      out.result_bytes = static_cast<int64_t>(out.result.size());
    } else if (c.status == "running") {
      out.by.clear();
      out.resolved_at = 0;
      out.awaiting_decision = c.awaiting_decision;
    } else {
      out.status = "closed";
      out.by.clear();
    }
    a.children.push_back(std::move(out));
  }
  return a;
}

// 32 bytes from 64 hexadecimal digits of either case, or empty.
std::string DecodeDigest(std::string_view hex) {
  if (hex.size() != 64) return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

ReportEntry FromFileReportEntry(const FileReportEntry& f) {
  ReportEntry e;
  e.status = f.status;
  e.by = f.by;
  e.at = f.at;
  e.attempt = std::max<int64_t>(1, f.attempt);
  e.summary = OneLine(f.summary, kReportSummaryRunes);
  e.delivery = f.delivery.empty() ? "resume" : f.delivery;
  e.reason = f.reason;
  e.assignment = f.assignment;
  e.revision = std::max<int64_t>(0, f.revision);
  e.verified = f.verified;
  return e;
}

std::optional<ChildReport> FromFileAwaitReport(const std::optional<FileAwaitReport>& f) {
  if (!f || f->parent.empty() || f->status.empty()) return std::nullopt;
  std::string sum = DecodeDigest(f->result_sha256);
  if (sum.empty()) return std::nullopt;
  ChildReport r;
  static_cast<ReportEntry&>(r) =
      FromFileReportEntry({f->status, f->by, f->at, f->attempt, f->summary, f->delivery, f->reason,
                           f->assignment, f->revision, f->verified});
  r.parent_id = f->parent;
  r.corrections = std::max<int64_t>(0, f->corrections);
  r.sealed = f->sealed;
  r.result_sum = std::move(sum);
  for (const FileReportEntry& e : f->history) {
    if (!e.status.empty()) r.history.push_back(FromFileReportEntry(e));
  }
  if (r.history.size() > kMaxReportHistory) {
    r.history.erase(r.history.begin(), r.history.end() - kMaxReportHistory);
  }
  return r;
}

std::optional<SessionCard> LoadSessionCard(const std::optional<SessionCard>& c) {
  if (!c) return std::nullopt;
  std::string ref = NormalizeCard(c->ref);
  if (ref.empty()) return std::nullopt;
  SessionCard out = *c;
  out.ref = ref;
  if (out.set_by != "user" && out.set_by != "auto") out.set_by = "agent";
  return out;
}

// Reads the stored day list; anything but distinct days 1..7 is an invalid day set.
void ReadWeekdays(const json::Raw& raw, Schedule& s) {
  s.weekdays.clear();
  s.weekdays_invalid = false;
  if (raw.text.empty()) return;
  std::vector<int64_t> days;
  if (json::Decode(raw.text, days)) {
    s.weekdays_invalid = true;
    return;
  }
  std::set<int64_t> seen;
  for (int64_t d : days) {
    if (d < 1 || d > 7 || !seen.insert(d).second) {
      s.weekdays.clear();
      s.weekdays_invalid = true;
      return;
    }
  }
  for (int64_t d : seen) s.weekdays.push_back(static_cast<int>(d));
}

std::vector<Schedule> FromFileSchedules(const std::vector<FileSchedule>& list,
                                        const std::optional<FileSchedule>& single, int64_t now_ms) {
  std::vector<FileSchedule> in = list;
  if (in.empty() && single) in.push_back(*single);
  std::vector<Schedule> out;
  std::set<std::string> ids;
  for (const FileSchedule& f : in) {
    if (f.id.empty() || f.kind.empty() || !ids.insert(f.id).second) continue;
    Schedule s = f;
    ReadWeekdays(f.weekdays_raw, s);
    // Reconcile against the present: a run cut off by a restart is due again; one past its
    // expiry is over.
    bool finished = IsOneOf(s.status, {"expired", "cancelled", "completed"});
    if (!finished) {
      if (s.status == "running") s.status = "scheduled";
      if (s.expires_at > 0 && s.expires_at <= now_ms) {
        s.status = "expired";
        s.reason = "reached the time limit";
        s.next_due = 0;
        s.paused_remaining_ms = 0;
        s.awaiting_cache_ttl = false;
      }
    }
    out.push_back(std::move(s));
    if (static_cast<int>(out.size()) >= kMaxSchedules) break;
  }
  return out;
}

std::optional<Watch> FromFileWatch(const std::optional<Watch>& f) {
  if (!f) return std::nullopt;
  bool targets = !f->url.empty() || !f->card.empty() || (f->ci && !f->ci->repo.empty()) ||
                 (f->session && !f->session->pane.empty());
  if (f->id.empty() || !IsOneOf(f->status, {"paused", "watching", "attention", "completed"}) ||
      !targets) {
    Logf("kevro: dropping an unusable babysit watch {} from the state file", Quote(f->id));
    return std::nullopt;
  }
  Watch w = *f;
  if (w.by != "user") w.by = "agent";
  w.max_wakeups_per_hour = std::max<int64_t>(0, w.max_wakeups_per_hour);
  w.dropped = std::max<int64_t>(0, w.dropped);
  w.held_by.clear();
  w.coverage.reset();
  w.renewals.clear();
  return w;
}

Pane FromFilePane(const FilePane& f, const ReadContext& cx) {
  Pane p;
  p.id = f.id;
  p.kind = f.kind;
  p.title = f.title;
  p.title_set = f.title_set;
  p.cwd = f.cwd;
  p.cols = f.cols;
  p.rows = f.rows;
  p.command = f.command;
  p.was_running = f.running;
  p.shell_integration = f.shell_integration;
  p.creator_scopes = f.creator_scopes;
  p.creator_serial = f.creator_serial;
  p.plugin = f.plugin;
  p.artifact = f.artifact;
  p.move_to = f.move_to;
  p.settled = f.settled;
  p.snoozed_until = f.snoozed_until;
  p.settled_at = f.settled_at;
  p.exit_seen = f.exit_seen;
  p.pr = f.pr;
  p.seen_open = f.pr ? f.pr_seen_open : false;
  if (f.tag == "done" || f.tag == "question") p.tag = f.tag;
  if (IsOneOf(f.priority, {"low", "medium", "high", "urgent"})) {
    p.priority = f.priority;
    p.priority_by = f.priority_by == "user" ? "user" : "agent";
  }
  p.summary = LoadSummary(f.summary);
  if (p.tag == "question") {
    if (ValidQuestion(f.question, f.question_options)) {
      p.question = f.question;
      p.question_options = f.question_options;
    }
    if (f.question_for == "parent") p.question_for = "parent";
  }
  p.handoff = FromFileHandoff(f.handoff);
  p.awaiting = FromFileAwait(f.awaiting);
  p.awaited_by = f.awaited_by;
  p.report = FromFileAwaitReport(f.await_report);
  p.assignment_state = SanitizeAssignmentState(f.assignment_state);
  p.waiting_for = SanitizeWaitingFor(f.waiting_for);
  p.linked_to = f.linked_to;
  if (f.connected && !f.connected->parent.empty()) {
    p.conn = PaneConn{f.connected->parent, ValidLinkBy(f.connected->by), f.connected->at};
  }
  p.succeeds = f.succeeds;
  p.succeeded_by = f.succeeded_by;
  p.last_viewed_at = f.last_viewed_at < 1 ? cx.now_s : f.last_viewed_at;
  p.settle_notes = f.settle_notes;
  p.opened_by = f.opened_by;
  p.helper = f.helper && f.kind == kKindTerminal && !f.opened_by.empty();
  p.helper_touched = f.helper_touched;

  if (f.agent) {
    const FileAgent& fa = *f.agent;
    AgentInfo a;
    a.vendor = fa.vendor;
    a.profile = fa.profile;
    if (a.profile && a.profile->credit && !std::isfinite(a.profile->credit->monthly_usd)) {
      a.profile->credit.reset();
    }
    a.model = fa.model;
    a.cli_version = fa.cli_version;
    a.session_id = fa.session_id;
    a.permission_mode = fa.permission_mode.empty() ? "manual" : fa.permission_mode;
    a.effort = fa.effort;
    a.speed_mode = fa.speed_mode;
    a.args = fa.args;
    if (fa.cost_usd && std::isfinite(*fa.cost_usd)) a.cost_usd = fa.cost_usd;
    a.tokens = fa.tokens;
    a.turns = fa.turns;
    a.last_active_at = fa.last_active_at;
    a.token_split = fa.token_split;
    a.speed = fa.speed;
    a.transcript_cwd = fa.transcript_cwd;
    a.origins = fa.origins;
    a.incoming_seq = std::max<int64_t>(0, fa.incoming_seq);
    for (const EarlierConversation& e : fa.earlier) {
      if (!e.session_id.empty()) a.earlier.push_back(e);
    }
    if (a.earlier.size() > kMaxEarlier)
      a.earlier.erase(a.earlier.begin(), a.earlier.end() - kMaxEarlier);
    a.turn = "idle";
    if (f.kind == kKindAgent) {
      a.held = fa.held;
      a.queued = QueuedFromHeld(a.held);
    }
    p.agent = std::move(a);
  }
  if (f.kind != kKindAgent && f.agent && !f.agent->held.empty()) {
    Logf("kevro: pane {} is not an agent pane, dropping {} held prompts it cannot deliver", p.id,
         f.agent->held.size());
  }

  std::vector<Pin> stored_pins;
  for (const FilePin& pin : f.pins) {
    stored_pins.push_back(
        {pin.message_id, pin.role, pin.at, pin.pinned_at, pin.text, pin.text_cut, {}});
  }
  p.pins = LoadPins(stored_pins, f.kind);
  p.final_pin = LoadFinalPin(f.final_pin, f.kind);
  if (p.IsAgent()) {
    p.own_note = LoadPaneNote(f.note, p.kind);
    p.watch = FromFileWatch(f.watch);
    if (f.agent_budget) {
      p.agent_budget = f.agent_budget;
      p.agent_budget->wakeups = std::max<int64_t>(0, p.agent_budget->wakeups);
    }
    p.agent_watch_barred = f.agent_watch_barred;
    if (!f.watch_renewals.empty()) {
      std::vector<WatchRenewal> r = f.watch_renewals;
      std::stable_sort(r.begin(), r.end(),
                       [](const WatchRenewal& a, const WatchRenewal& b) { return a.at < b.at; });
      if (r.size() > 100) r.erase(r.begin(), r.end() - 100);
      p.watch_renewals = std::move(r);
    }
    p.card = LoadSessionCard(f.card);
    std::set<std::string> card_refs;
    if (p.card) card_refs.insert(p.card->ref);
    for (const SessionCard& c : f.cards) {
      auto loaded = LoadSessionCard(c);
      if (!loaded || !card_refs.insert(loaded->ref).second) continue;
      if (static_cast<int>(p.cards.size()) >= kMaxExtraCards) break;
      p.cards.push_back(std::move(*loaded));
    }
    std::vector<SessionGrant> stored;
    stored.reserve(f.session_grants.size());
    for (const FileSessionGrant& g : f.session_grants) {
      stored.push_back({"", g.tool, g.label, g.granted_at, g.narrow, g.plugin});
    }
    std::vector<SessionGrant> grants = LoadSessionGrants(stored);
    if (!grants.empty()) p.session_grants = std::move(grants);
    p.agent_schedule_barred = f.agent_schedule_barred;

    p.blocked_by = LoadBlockers(f.blocked_by, p.id);
    p.block_hold = LoadBlockHold(f.block_hold, p.blocked_by);
    std::set<std::string> cards_seen;
    for (const CardBlocker& c : f.blocked_by_cards) {
      if (static_cast<int>(p.blocked_by_cards.size()) >= kMaxCardBlockers) break;
      std::string ref = NormalizeCard(c.card);
      if (ref.empty() || !cards_seen.insert(ref).second ||
          !IsOneOf(c.state, {"pending", "released"})) {
        continue;
      }
      CardBlocker kept = c;
      kept.card = ref;
      kept.url = cx.options.lumetra_web + "/cards/" + ref.substr(1);
      kept.by = c.by == "agent" ? "agent" : "user";
      if (!IsOneOf(c.status, {"open", "done", "unknown"})) kept.status = "unknown";
      p.blocked_by_cards.push_back(std::move(kept));
    }
    bool card_pending = std::any_of(p.blocked_by_cards.begin(), p.blocked_by_cards.end(),
                                    [](const CardBlocker& c) { return c.state == "pending"; });
    p.card_hold = (f.card_hold == "holding" || card_pending) ? "holding" : "";
    p.card_gen = std::max<int64_t>(0, f.card_generation);
    for (const CardBlocker& c : p.blocked_by_cards) p.card_gen = std::max(p.card_gen, c.generation);
    p.schedules = FromFileSchedules(f.schedules, f.schedule, cx.now_ms);
    if (!p.schedules.empty()) p.schedule = p.schedules.front();
    if (p.watch && p.watch->by == "agent" && !p.agent_budget) {
      p.agent_budget = AgentBudget{p.watch->wakeups, p.watch->expires_at, p.watch->last_wakeup_at,
                                   p.watch->wakeup_times};
    }
  }
  // Rules 8-10.
  if (!p.settled) p.snoozed_until = 0;
  if (!p.settled || p.snoozed_until != 0) p.settled_at = 0;
  if (p.kind == kKindPlugin) p.was_running = false;
  if (p.kind == kKindArtifact) {
    p.was_running = false;
    p.status = "running";
  }
  if (p.IsAgent() && f.parked) {
    p.parked = true;
    p.park_stopped = true;
    p.was_running = false;
  }
  return p;
}

Tab FromFileTab(const FileTab& f, const ReadContext& cx) {
  Tab t;
  t.session_receipts = f.session_receipts;
  t.id = f.id;
  t.name = f.name;
  t.auto_name = f.auto_name;
  t.name_source = f.name_source;
  if (!IsOneOf(t.name_source, {kNamePerson, kNameAutomatic, kNameUnknown})) {
    t.name_source = std::string(f.name_set    ? kNamePerson
                                : f.auto_name ? kNameAutomatic
                                              : kNameUnknown);
  }
  for (const FilePane& p : f.panes) t.panes.push_back(FromFilePane(p, cx));
  return t;
}

std::optional<Project> LoadProject(const std::string& workspace_id, const json::Raw& raw,
                                   int64_t now_ms) {
  if (raw.text.empty() || raw.text == "null") return std::nullopt;
  FileProject f;
  if (Error err = json::Decode(raw.text, f)) {
    Logf("kevro: workspace {}: dropping a project block that does not parse: {}", workspace_id,
         err);
    return std::nullopt;
  }
  if (!MatchesProjectID(f.id) || f.rev < 0 || f.updated_at < 0) return std::nullopt;
  static const std::set<std::string> kProjectFields = {"name",          "lumetra",
                                                       "needs_gpu",     "needs_windows_chrome",
                                                       "fixed_machine", "artifacts_no_upload"};
  Project p{f.id, f.rev, f.updated_at, {}, f.values, {}};
  constexpr int64_t kAhead = 3600 * 1000;
  for (const auto& [name, stamp] : f.fields) {
    if (!kProjectFields.count(name)) continue;
    if (stamp.updated_at <= 0 || !MatchesMachineID(stamp.machine_id)) {
      Logf("kevro: workspace {}: dropping project field {}, whose stamp does not validate",
           workspace_id, Quote(name));
      continue;
    }
    ProjectStamp s = stamp;
    if (s.updated_at > now_ms + kAhead) {
      Logf(
          "kevro: workspace {}: project field {} was stamped {}, more than {} ahead of this "
          "clock; clamped to {}",
          workspace_id, Quote(name), s.updated_at, FormatDuration(std::chrono::hours(1)), now_ms);
      s.updated_at = now_ms;
    }
    p.fields[name] = s;
  }
  for (const auto& [key, g] : f.grants) p.grants[key] = g.grant;
  return p;
}

Workspace FromFileWorkspace(const FileWorkspace& f, const ReadContext& cx,
                            std::vector<LegacyStatusline>& legacy) {
  Workspace w;
  w.id = f.id;
  w.name = f.name;
  w.cwd = f.cwd;
  if (f.statusline && !f.cwd.empty()) legacy.push_back({f.id, f.cwd});
  for (const auto& [id, values] : f.plugins) {
    if (!values.empty()) w.plugins[id] = values;
  }
  if (MatchesLumetraSlug(f.lumetra_project)) {
    w.lumetra = WorkspaceLumetra{
        f.lumetra_project, cx.options.lumetra_web + "/projects/" + f.lumetra_project + "/board",
        "signed_out", std::nullopt, std::nullopt};
  }
  w.needs_gpu = f.needs_gpu;
  w.needs_windows_chrome = f.needs_windows_chrome;
  w.icon_path = f.icon_path;
  w.artifacts_no_upload = f.artifacts_no_upload;
  if (!f.fixed_machine.empty()) {
    if (MatchesMachineID(f.fixed_machine)) {
      w.fixed_machine = f.fixed_machine;
    } else {
      Logf("kevro: workspace {}: dropping fixed_machine {}, which is not a machine id", f.id,
           Quote(f.fixed_machine));
    }
  }
  w.project = LoadProject(f.id, f.project, cx.now_ms);
  for (const FileTab& t : f.tabs) w.tabs.push_back(FromFileTab(t, cx));
  w.worktrees = f.worktrees;  // checked once every pane is known
  return w;
}

// Cross-record repairs that need the whole tree.
void ReconcileTree(State& s, int64_t now_ms) {
  std::map<std::string, Pane*> panes;
  for (Workspace& w : s.workspaces)
    for (Tab& t : w.tabs)
      for (Pane& p : t.panes) panes.emplace(p.id, &p);

  // Two workspaces claiming one shared project: the later one is unshared.
  std::map<std::string, std::string> holders;
  for (Workspace& w : s.workspaces) {
    if (!w.project) continue;
    auto [it, fresh] = holders.emplace(w.project->id, w.id);
    if (!fresh) {
      Logf(
          "kevro: workspace {}: project {} is already held by workspace {} on this machine; this "
          "one is unshared",
          w.id, w.project->id, it->second);
      w.project.reset();
    }
  }
  // Worktrees: users and owners must be panes that exist.
  for (Workspace& w : s.workspaces) {
    for (Worktree& wt : w.worktrees) {
      std::erase_if(wt.users, [&](const WorktreeUser& u) { return !panes.count(u.pane_id); });
      if (!wt.owner.empty() && !panes.count(wt.owner)) wt.owner.clear();
    }
  }
  ReconcileAwait(s, now_ms);
  ReconcileLinks(s);
  // Card queues need their workspace.
  if (s.card_queues) {
    std::erase_if(*s.card_queues, [&](const CardQueue& q) {
      return q.id.empty() ||
             std::none_of(s.workspaces.begin(), s.workspaces.end(),
                          [&](const Workspace& w) { return w.id == q.workspace_id; });
    });
  }
}

LoadedState FromFile(const FileState& f, const ReadContext& cx) {
  LoadedState out;
  State& s = out.state;
  for (const auto& [vendor, limits] : f.account) {
    AccountLimits a = limits;
    if (vendor == "codex") a.credits = CreditsSlot{};
    s.account[vendor] = std::move(a);
  }
  s.catalog = f.catalog;
  s.cli_versions = f.cli_versions;
  s.cli_latest = f.cli_latest;
  s.notes = LoadNotes(f.notes);
  std::set<std::pair<std::string, std::string>> sched_seen;
  for (WatchSchedule w : f.watch_schedules) {
    if (w.kind.empty() || w.name.empty() || !sched_seen.insert({w.kind, w.name}).second) continue;
    w.last = std::max<int64_t>(0, w.last);
    w.quiet_since = std::max<int64_t>(0, w.quiet_since);
    w.failures = std::max<int64_t>(0, w.failures);
    s.watch_sched.push_back(std::move(w));
  }
  s.retention_failures = f.retention_failures;
  if (f.settings && !f.settings->IsDefault()) s.settings = f.settings;
  if (!f.settings_overrides.empty()) s.settings_overrides = f.settings_overrides;
  s.fleet_retention_since = f.fleet_retention_since;
  for (const auto& [field, fa] : f.fleet_capability_approvals) {
    FleetCapApproval a;
    a.state = fa.state;
    a.digest = fa.digest;
    a.from = fa.from;
    a.code_over = fa.code_over;
    a.adapted_from = fa.adapted_from;
    if (!fa.rules.text.empty() && json::Decode(fa.rules.text, a.rules)) a.rules.clear();
    if (!fa.code.text.empty()) {
      if (json::Decode(fa.code.text, a.code)) {
        a.code.clear();
        a.code_over = true;
      }
    } else if ((!fa.exec.text.empty() || !fa.exec_over.text.empty()) && fa.state == "approved") {
      a.code_over = true;
    }
    s.fleet_cap_approvals[field] = std::move(a);
  }
  s.fleet_cap_take_updates = f.fleet_capability_take_updates;
  s.fleet_cap_shared = f.fleet_capability_shared;
  s.fleet_outside_setting = f.fleet_outside;
  for (const FileWorkspace& w : f.workspaces) {
    if (w.system) continue;  // the machine tasks workspace is rebuilt, never kept
    s.workspaces.push_back(FromFileWorkspace(w, cx, out.legacy));
  }
  if (!f.card_queues.empty()) {
    s.card_queues.emplace();
    for (const FileCardQueue& q : f.card_queues) s.card_queues->push_back(q);
  }
  ReconcileTree(s, cx.now_ms);
  s.maintenance = f.maintenance;
  return out;
}

}  // namespace

bool MatchesMachineID(std::string_view s) {
  static const RE2 re("m_[0-9a-f]{32}");
  return RE2::FullMatch(s, re);
}
bool MatchesProjectID(std::string_view s) {
  static const RE2 re("p_[0-9a-f]{32}");
  return RE2::FullMatch(s, re);
}
bool MatchesLumetraSlug(std::string_view s) {
  static const RE2 re("[a-z0-9-]{1,100}");
  return RE2::FullMatch(s, re);
}
bool MatchesHex64(std::string_view s) {
  static const RE2 re("[0-9a-f]{64}");
  return RE2::FullMatch(s, re);
}

std::string CutHandoff(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.size() <= kHandoffLimit) return t;
  size_t n = kHandoffLimit;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  t.resize(n);
  return t;
}

Result<std::string> EncodeStateFile(const State& model,
                                    const std::vector<LegacyStatusline>& legacy) {
  return json::Encode(ToFile(model, legacy), {.indent = 2});
}

Result<LoadedState> DecodeStateFile(std::string_view text, const LoadOptions& options) {
  FileState f;
  RETURN_IF_ERROR(json::Decode(text, f));
  SystemTime now = options.now == SystemTime{} ? std::chrono::system_clock::now() : options.now;
  ReadContext cx{options, UnixMs(now), UnixSeconds(now)};
  LoadedState out = FromFile(f, cx);
  out.outcome = LoadOutcome::kRead;
  return out;
}

namespace {

std::string_view FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

Error NotRegular(const std::string& path, mode_t mode) {
  return Errorf("state file {} is {}, not a regular file", path, FileKind(mode));
}

// The state file opened for reading, with what fstat says of it; fd -1 when there is none.
// Only a regular file is opened: anything else is refused by its lstat before the open can
// block on a FIFO or wake a device, and the open neither follows a link nor blocks, so a
// file swapped meanwhile is caught by the fstat.
struct OpenedState {
  int fd = -1;
  struct stat st {};
};

Result<OpenedState> OpenStateFile(const std::string& path) {
  OpenedState out;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return PathErrno("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    if (errno == ELOOP) return NotRegular(path, S_IFLNK);
    return PathErrno("open", path, errno);
  }
  if (::fstat(fd, &out.st) != 0) {
    int e = errno;
    ::close(fd);
    return PathErrno("fstat", path, e);
  }
  if (!S_ISREG(out.st.st_mode)) {
    ::close(fd);
    return NotRegular(path, out.st.st_mode);
  }
  out.fd = fd;
  return out;
}

}  // namespace

Error CheckStateFile(const std::string& path) {
  ASSIGN_OR_RETURN(OpenedState opened, OpenStateFile(path));
  if (opened.fd >= 0) ::close(opened.fd);
  return {};
}

Result<LoadedState> LoadState(const std::string& path, const LoadOptions& options) {
  SystemTime now = options.now == SystemTime{} ? std::chrono::system_clock::now() : options.now;
  auto fallback = [&](LoadOutcome outcome) {
    LoadedState out;
    out.state = DefaultState(options.home);
    out.outcome = outcome;
    return out;
  };
  ASSIGN_OR_RETURN(OpenedState opened, OpenStateFile(path));
  if (opened.fd < 0) return fallback(LoadOutcome::kNoFile);
  const int fd = opened.fd;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathErrno("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto decoded = DecodeStateFile(text, options);
  if (decoded.ok()) return decoded;
  // Only the regular file just read is set aside, never what may stand at the path now.
  struct stat st;
  bool same = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_dev == opened.st.st_dev && st.st_ino == opened.st.st_ino;
  // SetAside does not report a failed rename: a file still standing at path means it failed.
  if (same) coalescedfile::SetAside(path, now);
  if (!same || ::lstat(path.c_str(), &st) == 0) {
    Logf(
        "kevro: state file {} is unusable ({}) and cannot be set aside; changes will not be "
        "saved until the daemon restarts",
        path, decoded.error());
    return fallback(LoadOutcome::kKeptUnusable);
  }
  Logf("kevro: state file {} is unusable ({}); set it aside and started from the default state",
       path, decoded.error());
  return fallback(LoadOutcome::kSetAside);
}

Error SaveState(const std::string& path, const State& model,
                const std::vector<LegacyStatusline>& legacy) {
  return fsutil::AtomicWriteJSON(path, ToFile(model, legacy));
}

}  // namespace rorara::state
