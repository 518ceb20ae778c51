// The JSON field tables of the records in records.h, in encoding order (S is the record, O
// omits an empty value).
#include <tuple>

#include "internal/base/json.h"
#include "internal/state/records.h"

namespace rorara::state {
namespace {
using json::Field;
constexpr auto O = json::kOmitEmpty;
}  // namespace

RORARA_JSON_FIELDS(WorktreeUser, Field("pane_id", &S::pane_id), Field("since", &S::since));

RORARA_JSON_FIELDS(WorktreeCleanup, Field("state", &S::state), Field("due_at", &S::due_at, O),
                   Field("reason", &S::reason, O), Field("paths", &S::paths, O),
                   Field("checked_at", &S::checked_at), Field("attempts", &S::attempts, O));

RORARA_JSON_FIELDS(Worktree, Field("id", &S::id), Field("path", &S::path),
                   Field("branch", &S::branch), Field("origin", &S::origin),
                   Field("owner", &S::owner, O), Field("owner_vendor", &S::owner_vendor, O),
                   Field("owner_session", &S::owner_session, O),
                   Field("created_at", &S::created_at), Field("users", &S::users, O),
                   Field("released_at", &S::released_at, O), Field("keep", &S::keep, O),
                   Field("cleanup", &S::cleanup, O), Field("removed_at", &S::removed_at, O));

RORARA_JSON_FIELDS(ProjectStamp, Field("updated_at", &S::updated_at),
                   Field("machine_id", &S::machine_id));

RORARA_JSON_FIELDS(ProjectGrant, Field("host", &S::host), Field("source", &S::source),
                   Field("target", &S::target), Field("via", &S::via, O),
                   Field("sudo", &S::sudo, O));

RORARA_JSON_FIELDS(Project, Field("id", &S::id), Field("rev", &S::rev),
                   Field("updated_at", &S::updated_at));

RORARA_JSON_FIELDS(QueueActor, Field("kind", &S::kind), Field("pane_id", &S::pane_id, O));

RORARA_JSON_FIELDS(QueueSpawn, Field("vendor", &S::vendor), Field("model", &S::model, O),
                   Field("effort", &S::effort, O),
                   Field("permission_mode", &S::permission_mode, O));

RORARA_JSON_FIELDS(QueueCoverage, Field("card", &S::card));

RORARA_JSON_FIELDS(QueueCard, Field("ref", &S::ref), Field("added_by", &S::added_by),
                   Field("added_at", &S::added_at), Field("approved", &S::approved),
                   Field("state", &S::state), Field("owner_pane_id", &S::owner_pane_id, O),
                   Field("owner_tab_id", &S::owner_tab_id, O), Field("op_id", &S::op_id, O),
                   Field("attempt", &S::attempt), Field("column", &S::column, O),
                   Field("checked_at", &S::checked_at, O), Field("next_action", &S::next_action, O),
                   Field("next_actor", &S::next_actor, O), Field("wait_reason", &S::wait_reason, O),
                   Field("reason", &S::reason, O), Field("completed_at", &S::completed_at, O),
                   Field("coverage", &S::coverage, O),
                   Field("owner_finished", &S::owner_finished, O));

RORARA_JSON_FIELDS(QueueTrust, Field("scopes", &S::scopes, O), Field("serial", &S::serial, O));

RORARA_JSON_FIELDS(CardQueue, Field("id", &S::id), Field("revision", &S::revision),
                   Field("workspace_id", &S::workspace_id), Field("title", &S::title),
                   Field("status", &S::status), Field("ceiling", &S::ceiling),
                   Field("created_by", &S::created_by), Field("created_at", &S::created_at),
                   Field("spawn", &S::spawn), Field("note", &S::note, O), Field("cards", &S::cards),
                   Field("reason", &S::reason, O), Field("attempts", &S::attempts, O));

RORARA_JSON_FIELDS(Schedule, Field("id", &S::id), Field("kind", &S::kind),
                   Field("instruction", &S::instruction), Field("purpose", &S::purpose, O),
                   Field("next_due", &S::next_due, O), Field("zone", &S::zone),
                   Field("every_s", &S::every_s, O), Field("at", &S::at, O),
                   Field("weekdays", &S::weekdays, O), Field("status", &S::status),
                   Field("reason", &S::reason, O), Field("runs", &S::runs),
                   Field("max_runs", &S::max_runs), Field("missed", &S::missed),
                   Field("started_at", &S::started_at), Field("expires_at", &S::expires_at),
                   Field("last_run_at", &S::last_run_at, O),
                   Field("last_result", &S::last_result, O), Field("by", &S::by),
                   Field("window", &S::window, O),
                   Field("awaiting_cache_ttl", &S::awaiting_cache_ttl, O));

RORARA_JSON_FIELDS(WatchEvent, Field("id", &S::id), Field("kind", &S::kind),
                   Field("author", &S::author, O), Field("summary", &S::summary),
                   Field("url", &S::url, O), Field("at", &S::at));

RORARA_JSON_FIELDS(WatchBatch, Field("seq", &S::seq), Field("marker", &S::marker),
                   Field("events", &S::events), Field("sent_at", &S::sent_at),
                   Field("dropped", &S::dropped, O));

RORARA_JSON_FIELDS(WatchCI, Field("repo", &S::repo), Field("commit", &S::commit, O),
                   Field("run", &S::run, O));

RORARA_JSON_FIELDS(WatchSession, Field("pane", &S::pane), Field("when", &S::when));

RORARA_JSON_FIELDS(PRCursor, Field("set_at", &S::set_at, O), Field("baselined", &S::baselined, O),
                   Field("head", &S::head, O), Field("state", &S::state, O),
                   Field("seen", &S::seen, O), Field("bodies", &S::bodies, O));

RORARA_JSON_FIELDS(CardCursor, Field("set_at", &S::set_at, O), Field("baselined", &S::baselined, O),
                   Field("state", &S::state, O), Field("project", &S::project, O),
                   Field("since", &S::since, O), Field("seen", &S::seen, O),
                   Field("own", &S::own, O), Field("snoozed", &S::snoozed, O),
                   Field("snooze_baselined", &S::snooze_baselined, O));

RORARA_JSON_FIELDS(CIRun, Field("id", &S::id), Field("workflow", &S::workflow, O),
                   Field("status", &S::status), Field("conclusion", &S::conclusion, O),
                   Field("url", &S::url), Field("created_at", &S::created_at, O));

RORARA_JSON_FIELDS(CICursor, Field("since", &S::since, O), Field("first_at", &S::first_at, O),
                   Field("state", &S::state, O), Field("runs", &S::runs, O),
                   Field("dropped", &S::dropped, O));

RORARA_JSON_FIELDS(SessionCursor, Field("set_at", &S::set_at, O), Field("state", &S::state, O),
                   Field("outcome", &S::outcome, O), Field("at", &S::at, O),
                   Field("count", &S::count, O));

RORARA_JSON_FIELDS(WatchRenewal, Field("at", &S::at), Field("by_pane", &S::by_pane),
                   Field("by_title", &S::by_title, O), Field("route", &S::route),
                   Field("expires_at", &S::expires_at), Field("max_wakeups", &S::max_wakeups));

RORARA_JSON_FIELDS(Watch, Field("id", &S::id), Field("url", &S::url, O), Field("card", &S::card, O),
                   Field("status", &S::status), Field("reason", &S::reason, O),
                   Field("wakeups", &S::wakeups, O), Field("max_wakeups", &S::max_wakeups),
                   Field("max_wakeups_per_hour", &S::max_wakeups_per_hour, O),
                   Field("wakeup_times", &S::wakeup_times, O), Field("by", &S::by),
                   Field("paused_by", &S::paused_by, O), Field("started_at", &S::started_at),
                   Field("expires_at", &S::expires_at), Field("checked_at", &S::checked_at, O),
                   Field("last_wakeup_at", &S::last_wakeup_at, O), Field("cursor", &S::cursor),
                   Field("card_cursor", &S::card_cursor, O), Field("pending", &S::pending, O),
                   Field("sending", &S::sending, O), Field("seq", &S::seq, O),
                   Field("dropped", &S::dropped, O), Field("pr_reason", &S::pr_reason, O),
                   Field("card_reason", &S::card_reason, O), Field("ci", &S::ci, O),
                   Field("ci_cursor", &S::ci_cursor, O), Field("ci_reason", &S::ci_reason, O),
                   Field("session", &S::session, O), Field("session_cursor", &S::session_cursor, O),
                   Field("held_by", &S::held_by, O), Field("coverage", &S::coverage, O),
                   Field("renewals", &S::renewals, O));

RORARA_JSON_FIELDS(AgentBudget, Field("wakeups", &S::wakeups), Field("expires_at", &S::expires_at),
                   Field("last_wakeup_at", &S::last_wakeup_at, O),
                   Field("wakeup_times", &S::wakeup_times, O));

RORARA_JSON_FIELDS(WaitingFor, Field("name", &S::name),
                   Field("lumetra_user_id", &S::lumetra_user_id, O),
                   Field("handoff_id", &S::handoff_id, O));

RORARA_JSON_FIELDS(ReportEntry, Field("status", &S::status), Field("by", &S::by, O),
                   Field("at", &S::at, O), Field("attempt", &S::attempt),
                   Field("summary", &S::summary, O), Field("delivery", &S::delivery),
                   Field("reason", &S::reason, O), Field("assignment", &S::assignment, O),
                   Field("revision", &S::revision, O), Field("verified", &S::verified, O));

RORARA_JSON_FIELDS(ChildReport, Field("status", Up<S>(&ReportEntry::status)),
                   Field("by", Up<S>(&ReportEntry::by), O), Field("at", Up<S>(&ReportEntry::at), O),
                   Field("attempt", Up<S>(&ReportEntry::attempt)),
                   Field("summary", Up<S>(&ReportEntry::summary), O),
                   Field("delivery", Up<S>(&ReportEntry::delivery)),
                   Field("reason", Up<S>(&ReportEntry::reason), O),
                   Field("assignment", Up<S>(&ReportEntry::assignment), O),
                   Field("revision", Up<S>(&ReportEntry::revision), O),
                   Field("verified", Up<S>(&ReportEntry::verified), O),
                   Field("parent_id", &S::parent_id), Field("history", &S::history));

RORARA_JSON_FIELDS(AssignmentEntry, Field("state", &S::state),
                   Field("next_actor", &S::next_actor, O), Field("wait_reason", &S::wait_reason, O),
                   Field("cause", &S::cause), Field("at", &S::at), Field("attempt", &S::attempt),
                   Field("assignment", &S::assignment, O), Field("revision", &S::revision, O),
                   Field("waiting_for", &S::waiting_for, O));

RORARA_JSON_FIELDS(AssignmentState, Field("state", Up<S>(&AssignmentEntry::state)),
                   Field("next_actor", Up<S>(&AssignmentEntry::next_actor), O),
                   Field("wait_reason", Up<S>(&AssignmentEntry::wait_reason), O),
                   Field("cause", Up<S>(&AssignmentEntry::cause)),
                   Field("at", Up<S>(&AssignmentEntry::at)),
                   Field("attempt", Up<S>(&AssignmentEntry::attempt)),
                   Field("assignment", Up<S>(&AssignmentEntry::assignment), O),
                   Field("revision", Up<S>(&AssignmentEntry::revision), O),
                   Field("waiting_for", Up<S>(&AssignmentEntry::waiting_for), O),
                   Field("scope", &S::scope), Field("verified", &S::verified, O),
                   Field("history", &S::history));

RORARA_JSON_FIELDS(Blocker, Field("pane_id", &S::pane_id), Field("title", &S::title),
                   Field("by", &S::by), Field("at", &S::at), Field("state", &S::state),
                   Field("satisfied", &S::satisfied, O), Field("unavailable", &S::unavailable, O));

RORARA_JSON_FIELDS(CardBlocker, Field("card", &S::card), Field("title", &S::title),
                   Field("project", &S::project), Field("url", &S::url, O), Field("by", &S::by),
                   Field("at", &S::at), Field("state", &S::state), Field("status", &S::status),
                   Field("reason", &S::reason, O), Field("checked_at", &S::checked_at, O),
                   Field("generation", &S::generation));

RORARA_JSON_FIELDS(SessionCard, Field("ref", &S::ref), Field("set_by", &S::set_by),
                   Field("set_at", &S::set_at), Field("checked", &S::checked));

RORARA_JSON_FIELDS(PanePR, Field("url", &S::url), Field("state", &S::state),
                   Field("acceptance", &S::acceptance, O));

RORARA_JSON_FIELDS(FinalPin, Field("state", &S::state), Field("reason", &S::reason, O),
                   Field("requested_at", &S::requested_at), Field("expires_at", &S::expires_at, O),
                   Field("resolved_at", &S::resolved_at, O), Field("session_id", &S::session_id, O),
                   Field("message_id", &S::message_id, O));

RORARA_JSON_FIELDS(SettleNote, Field("settled", &S::settled), Field("at", &S::at),
                   Field("origin", &S::origin, O));

RORARA_JSON_FIELDS(SessionOrigin, Field("digest", &S::digest), Field("sent_id", &S::sent_id),
                   Field("pane_id", &S::pane_id), Field("machine_id", &S::machine_id),
                   Field("title", &S::title), Field("vendor", &S::vendor, O),
                   Field("to_title", &S::to_title, O), Field("preview", &S::preview, O),
                   Field("sent_at", &S::sent_at), Field("state", &S::state),
                   Field("handed_at", &S::handed_at, O), Field("message_id", &S::message_id, O),
                   Field("kind", &S::kind, O), Field("assignment", &S::assignment, O),
                   Field("revision", &S::revision, O));

RORARA_JSON_FIELDS(Note, Field("text", &S::text), Field("at", &S::at));

RORARA_JSON_FIELDS(WatchSchedule, Field("kind", &S::kind), Field("name", &S::name),
                   Field("last", &S::last, O), Field("quiet_since", &S::quiet_since, O),
                   Field("failures", &S::failures, O));

RORARA_JSON_FIELDS(RetentionFailure, Field("workspace_id", &S::workspace_id),
                   Field("vendor", &S::vendor), Field("session_id", &S::session_id),
                   Field("title", &S::title, O), Field("at", &S::at));

RORARA_JSON_FIELDS(CodeFile, Field("path", &S::path), Field("sha256", &S::sha256));

RORARA_JSON_FIELDS(FleetCapApproval, Field("state", &S::state), Field("digest", &S::digest, O),
                   Field("from", &S::from, O), Field("code", &S::code, O),
                   Field("code_over", &S::code_over, O), Field("rules", &S::rules, O),
                   Field("adapted_from", &S::adapted_from, O));

RORARA_JSON_FIELDS(FleetCapShared, Field("kind", &S::kind), Field("item", &S::item),
                   Field("digest", &S::digest));

RORARA_JSON_FIELDS(InstalledItem, Field("key", &S::key, O), Field("digest", &S::digest, O),
                   Field("removed_outside", &S::removed_outside, O),
                   Field("pending", &S::pending, O));

RORARA_JSON_FIELDS(FleetOutsideSetting, Field("on", &S::on, O),
                   Field("marketplace_added", &S::marketplace_added, O),
                   Field("installed", &S::installed, O));
}  // namespace rorara::state
