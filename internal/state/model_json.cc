// The JSON field tables of the records in model.h, in encoding order (S is the record, O
// omits an empty value).
#include <tuple>

#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"

namespace rorara::state {
namespace {
using json::Field;
constexpr auto O = json::kOmitEmpty;
}  // namespace

RORARA_JSON_FIELDS(GitInfo, Field("branch", &S::branch), Field("ahead", &S::ahead),
                   Field("behind", &S::behind), Field("modified", &S::modified),
                   Field("staged", &S::staged), Field("worktrees", &S::worktrees),
                   Field("lines_added", &S::lines_added), Field("lines_removed", &S::lines_removed),
                   Field("untracked", &S::untracked));

RORARA_JSON_FIELDS(WorkspaceLumetra, Field("project", &S::project),
                   Field("board_url", &S::board_url, O), Field("status", &S::status, O),
                   Field("open", &S::open, O), Field("mine", &S::mine, O));

RORARA_JSON_FIELDS(SessionReceipt, Field("Operation", &S::operation), Field("Caller", &S::caller),
                   Field("Key", &S::key), Field("Digest", &S::digest), Field("Source", &S::source),
                   Field("Destination", &S::destination), Field("PaneID", &S::pane_id),
                   Field("HandoffDigest", &S::handoff_digest),
                   Field("HandoffDelivered", &S::handoff_delivered),
                   Field("Completed", &S::completed), Field("not_inherited", &S::not_inherited, O),
                   Field("done_snapshot", &S::done_snapshot, O));

RORARA_JSON_FIELDS(Tab, Field("id", &S::id), Field("name", &S::name), Field("panes", &S::panes));

RORARA_JSON_FIELDS(Workspace, Field("id", &S::id), Field("name", &S::name),
                   Field("cwd", &S::cwd, O), Field("git", &S::git, O),
                   Field("origin", &S::origin, O), Field("origin_url", &S::origin_url, O),
                   Field("worktrees", &S::worktrees, O), Field("plugins", &S::plugins, O),
                   Field("lumetra", &S::lumetra, O), Field("needs_gpu", &S::needs_gpu, O),
                   Field("needs_windows_chrome", &S::needs_windows_chrome, O),
                   Field("icon_path", &S::icon_path, O),
                   Field("artifacts_no_upload", &S::artifacts_no_upload, O),
                   Field("fixed_machine", &S::fixed_machine, O),
                   Field("folder_missing", &S::folder_missing, O), Field("project", &S::project, O),
                   Field("system", &S::system, O), Field("tabs", &S::tabs));

RORARA_JSON_FIELDS(PaneCapacity, Field("used", &S::used), Field("parked", &S::parked),
                   Field("max", &S::max));

RORARA_JSON_FIELDS(MachineRetention, Field("delete_vendors", &S::delete_vendors));

RORARA_JSON_FIELDS(FleetSummary, Field("id", &S::id), Field("rev", &S::rev),
                   Field("digest", &S::digest));

RORARA_JSON_FIELDS(Machine, Field("name", &S::name), Field("pr_check", &S::pr_check, O),
                   Field("worktree_disposable_default", &S::worktree_disposable_default, O),
                   Field("projects_root", &S::projects_root, O), Field("home", &S::home, O),
                   Field("panes", &S::panes, O), Field("retention", &S::retention, O),
                   Field("fleet", &S::fleet, O));

RORARA_JSON_FIELDS(Credit, Field("monthly_usd", &S::monthly_usd),
                   Field("balance_usd", &S::balance_usd), Field("counted_usd", &S::counted_usd),
                   Field("reset_day", &S::reset_day), Field("observed_at", &S::observed_at),
                   Field("resets_at", &S::resets_at), Field("today_usd", &S::today_usd, O),
                   Field("today_turns", &S::today_turns, O), Field("pool", &S::pool, O));

RORARA_JSON_FIELDS(LumetraSignIn, Field("status", &S::status), Field("pending", &S::pending, O));

RORARA_JSON_FIELDS(CapabilityUpdates, Field("take", &S::take));

RORARA_JSON_FIELDS(FleetOutsideState, Field("on", &S::on, O), Field("items", &S::items));

RORARA_JSON_FIELDS(State, Field("workspaces", &S::workspaces), Field("account", &S::account, O),
                   Field("catalog", &S::catalog, O), Field("cli_versions", &S::cli_versions, O),
                   Field("cli_latest", &S::cli_latest, O), Field("settings", &S::settings, O),
                   Field("settings_source", &S::settings_source, O),
                   Field("fleet_capabilities", &S::fleet_capabilities, O),
                   Field("fleet_capability_updates", &S::fleet_capability_updates, O),
                   Field("fleet_outside", &S::fleet_outside, O), Field("machine", &S::machine, O),
                   Field("account_check", &S::account_check, O), Field("lumetra", &S::lumetra, O),
                   Field("credits", &S::credits, O),
                   Field("retention_failures", &S::retention_failures, O),
                   Field("card_queues", &S::card_queues, O),
                   Field("maintenance", &S::maintenance, O));
}  // namespace rorara::state
