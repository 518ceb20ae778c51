// The JSON field tables of the records in pane.h, in encoding order (S is the record, O
// omits an empty value).
#include <tuple>

#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"

namespace rorara::state {
namespace {
using json::Field;
constexpr auto O = json::kOmitEmpty;
}  // namespace

RORARA_JSON_FIELDS(Pin, Field("message_id", &S::message_id), Field("role", &S::role),
                   Field("at", &S::at), Field("pinned_at", &S::pinned_at),
                   Field("preview", &S::preview, O));

RORARA_JSON_FIELDS(SessionGrant, Field("key", &S::key), Field("tool", &S::tool),
                   Field("label", &S::label), Field("granted_at", &S::granted_at));

RORARA_JSON_FIELDS(Handoff, Field("state", &S::state), Field("bytes", &S::bytes, O),
                   Field("written_at", &S::written_at, O),
                   Field("continued_in", &S::continued_in, O), Field("built_by", &S::built_by, O));

RORARA_JSON_FIELDS(AwaitChild, Field("pane_id", &S::pane_id), Field("title", &S::title),
                   Field("status", &S::status), Field("by", &S::by, O),
                   Field("result_bytes", &S::result_bytes, O),
                   Field("resolved_at", &S::resolved_at, O), Field("attached", &S::attached, O),
                   Field("attempt", &S::attempt), Field("assignment", &S::assignment, O),
                   Field("revision", &S::revision, O),
                   Field("awaiting_decision", &S::awaiting_decision, O));

RORARA_JSON_FIELDS(Await, Field("state", &S::state), Field("children", &S::children));

RORARA_JSON_FIELDS(LinkRef, Field("pane_id", &S::pane_id), Field("by", &S::by));

RORARA_JSON_FIELDS(PaneLinks, Field("parent", &S::parent, O), Field("children", &S::children, O),
                   Field("succeeds", &S::succeeds, O), Field("succeeded_by", &S::succeeded_by, O));

RORARA_JSON_FIELDS(BlockHold, Field("reason", &S::reason), Field("state", &S::state),
                   Field("remaining", &S::remaining));

RORARA_JSON_FIELDS(CardHold, Field("reason", &S::reason), Field("state", &S::state),
                   Field("remaining", &S::remaining), Field("generation", &S::generation));

RORARA_JSON_FIELDS(LastRun, Field("exit_code", &S::exit_code), Field("started_at", &S::started_at));

RORARA_JSON_FIELDS(PanePlugin, Field("id", &S::id), Field("pane", &S::pane));

RORARA_JSON_FIELDS(PaneArtifact, Field("id", &S::id));

RORARA_JSON_FIELDS(PaneDriver, Field("state", &S::state), Field("agent_pane", &S::agent_pane, O),
                   Field("vendor", &S::vendor, O), Field("since", &S::since, O),
                   Field("note", &S::note, O));

RORARA_JSON_FIELDS(PaneProgramStatus, Field("state", &S::state), Field("kind", &S::kind, O),
                   Field("progress", &S::progress, O), Field("app", &S::app, O),
                   Field("title", &S::title, O), Field("msg", &S::msg, O));

RORARA_JSON_FIELDS(
    Pane, Field("settled", &S::settled), Field("snoozed_until", &S::snoozed_until),
    Field("settled_at", &S::settled_at, O), Field("retention", &S::retention, O),
    Field("exit_seen", &S::exit_seen, O), Field("parked", &S::parked),
    Field("handoff", &S::handoff), Field("awaiting", &S::awaiting, O),
    Field("awaited_by", &S::awaited_by, O), Field("report", &S::report, O),
    Field("assignment_state", &S::assignment_state, O), Field("waiting_for", &S::waiting_for, O),
    Field("assignee_check", &S::assignee_check, O), Field("links", &S::links, O),
    Field("pr", &S::pr, O), Field("tag", &S::tag, O), Field("priority", &S::priority, O),
    Field("priority_by", &S::priority_by, O), Field("question", &S::question, O),
    Field("question_options", &S::question_options, O), Field("question_for", &S::question_for, O),
    Field("note", &S::note, O), Field("note_at", &S::note_at, O), Field("pins", &S::pins, O),
    Field("watch", &S::watch, O), Field("card", &S::card, O), Field("cards", &S::cards, O),
    Field("session_grants", &S::session_grants, O), Field("blocked_by", &S::blocked_by, O),
    Field("blocks", &S::blocks, O), Field("block_hold", &S::block_hold_view, O),
    Field("blocked_by_cards", &S::blocked_by_cards, O), Field("card_hold", &S::card_hold_view, O),
    Field("schedules", &S::schedules, O), Field("schedule", &S::schedule, O), Field("id", &S::id),
    Field("kind", &S::kind), Field("title", &S::title), Field("title_set", &S::title_set, O),
    Field("status", &S::status), Field("cwd", &S::cwd), Field("cols", &S::cols),
    Field("rows", &S::rows), Field("last_seq", &S::last_seq), Field("exit_code", &S::exit_code),
    Field("pid", &S::pid, O), Field("command", &S::command_line, O),
    Field("last_run", &S::last_run, O), Field("last_text", &S::last_text, O),
    Field("program_status", &S::program_status, O), Field("agent", &S::agent, O),
    Field("auto_restarts", &S::auto_restarts, O), Field("restart_halted", &S::restart_halted, O),
    Field("driver", &S::driver, O), Field("opened_by", &S::opened_by, O),
    Field("plugin", &S::plugin, O), Field("artifact", &S::artifact, O));
}  // namespace rorara::state
