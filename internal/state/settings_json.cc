// The JSON field tables of the records in settings.h, in encoding order (S is the record, O
// omits an empty value).
#include <tuple>

#include "internal/base/json.h"
#include "internal/state/settings.h"

namespace rorara::state {
namespace {
using json::Field;
constexpr auto O = json::kOmitEmpty;
}  // namespace

RORARA_JSON_FIELDS(ProfileCredit, Field("monthly_usd", &S::monthly_usd),
                   Field("reset_day", &S::reset_day), Field("pool", &S::pool, O));

RORARA_JSON_FIELDS(ProviderProfile, Field("id", &S::id), Field("name", &S::name),
                   Field("vendor", &S::vendor), Field("base_url", &S::base_url),
                   Field("model", &S::model, O), Field("key_env", &S::key_env, O),
                   Field("auth_style", &S::auth_style, O), Field("key_stored", &S::key_stored, O),
                   Field("credit", &S::credit, O),
                   Field("hide_cost_footer", &S::hide_cost_footer, O),
                   Field("hide_cost_sidebar", &S::hide_cost_sidebar, O),
                   Field("prompt_cache_1h", &S::prompt_cache_1h, O));

RORARA_JSON_FIELDS(ProviderSettings, Field("command", &S::command, O),
                   Field("hide_cost_footer", &S::hide_cost_footer, O),
                   Field("hide_cost_sidebar", &S::hide_cost_sidebar, O));

RORARA_JSON_FIELDS(ToolSettings, Field("policy", &S::policy, O),
                   Field("overrides", &S::overrides, O),
                   Field("workspace_access", &S::workspace_access, O));

RORARA_JSON_FIELDS(PluginPin, Field("tree", &S::tree, O), Field("tripped", &S::tripped, O));

RORARA_JSON_FIELDS(PluginSettings, Field("enabled", &S::enabled, O), Field("values", &S::values, O),
                   Field("tools", &S::tools, O), Field("pin", &S::pin, O),
                   Field("login_grants", &S::login_grants, O),
                   Field("read_only_grants", &S::read_only_grants, O),
                   Field("host_grants", &S::host_grants, O),
                   Field("download_grants", &S::download_grants, O),
                   Field("terminal_grants", &S::terminal_grants, O),
                   Field("secret_grants", &S::secret_grants, O),
                   Field("browser_login_grants", &S::browser_login_grants, O),
                   Field("workspace_access", &S::workspace_access, O));

RORARA_JSON_FIELDS(BabysitSettings, Field("pr_interval_s", &S::pr_interval_s, O),
                   Field("backoff_max_s", &S::backoff_max_s, O), Field("batch_s", &S::batch_s, O),
                   Field("cooldown_s", &S::cooldown_s, O), Field("max_wakeups", &S::max_wakeups, O),
                   Field("max_wakeups_per_hour", &S::max_wakeups_per_hour, O),
                   Field("max_hours", &S::max_hours, O), Field("quiet_max_s", &S::quiet_max_s, O),
                   Field("lifetime", &S::lifetime, O), Field("gh_command", &S::gh_command, O));

RORARA_JSON_FIELDS(ClaudeToolSwitches, Field("servers", &S::servers, O),
                   Field("plugins", &S::plugins, O));

RORARA_JSON_FIELDS(ClaudeToolSettings, Field("servers", &S::servers, O),
                   Field("plugins", &S::plugins, O), Field("workspaces", &S::workspaces, O));

RORARA_JSON_FIELDS(ChromeWork, Field("profile", &S::profile, O),
                   Field("declared", &S::declared, O));

RORARA_JSON_FIELDS(SettledRetention, Field("action", &S::action), Field("days", &S::days),
                   Field("delete_unsupported", &S::delete_unsupported, O));

RORARA_JSON_FIELDS(
    Settings, Field("auto_settle", &S::auto_settle, O),
    Field("auto_settle_days", &S::auto_settle_days, O),
    Field("settled_retention", &S::settled_retention, O), Field("max_panes", &S::max_panes, O),
    Field("cache_ttl", &S::cache_ttl, O), Field("providers", &S::providers, O),
    Field("provider_profiles", &S::provider_profiles, O),
    Field("auto_restart", &S::auto_restart, O), Field("terminal_history", &S::terminal_history, O),
    Field("claude_login_usage", &S::claude_login_usage, O),
    Field("cross_machine_agents", &S::cross_machine_agents, O),
    Field("projects_root", &S::projects_root, O), Field("settle_on_merge", &S::settle_on_merge, O),
    Field("worktree_cleanup", &S::worktree_cleanup, O),
    Field("artifacts_no_upload", &S::artifacts_no_upload, O),
    Field("worktree_disposable", &S::worktree_disposable, O), Field("plugins", &S::plugins, O),
    Field("babysit", &S::babysit, O), Field("claude_tools", &S::claude_tools, O),
    Field("chrome_work", &S::chrome_work, O));

RORARA_JSON_FIELDS(AccountCredits, Field("has_credits", &S::has_credits),
                   Field("unlimited", &S::unlimited), Field("balance", &S::balance),
                   Field("observed_at", &S::observed_at));

RORARA_JSON_FIELDS(LimitWindow, Field("used_pct", &S::used_pct), Field("resets_at", &S::resets_at));

RORARA_JSON_FIELDS(NamedLimitWindow, Field("id", &S::id), Field("label", &S::label),
                   Field("used_pct", &S::used_pct), Field("resets_at", &S::resets_at),
                   Field("duration_mins", &S::duration_mins, O));

RORARA_JSON_FIELDS(AccountLimits, Field("credits", &S::credits, O),
                   Field("five_hour", &S::five_hour, O), Field("seven_day", &S::seven_day, O),
                   Field("windows", &S::windows, O), Field("plan", &S::plan, O),
                   Field("observed_at", &S::observed_at), Field("source", &S::source));

RORARA_JSON_FIELDS(AccountCheck, Field("status", &S::status), Field("checked_at", &S::checked_at));

RORARA_JSON_FIELDS(CatalogEntry, Field("value", &S::value), Field("label", &S::label),
                   Field("description", &S::description), Field("speeds", &S::speeds, O));

RORARA_JSON_FIELDS(PermissionModeEntry, Field("value", &S::value), Field("label", &S::label),
                   Field("description", &S::description), Field("dangerous", &S::dangerous, O));

// argv is always written, an empty list included.
RORARA_JSON_FIELDS(InstallCommand, Field("argv", &S::argv), Field("text", &S::text, O));

RORARA_JSON_FIELDS(CommandInfo, Field("resolved", &S::resolved, O), Field("source", &S::source, O),
                   Field("missing", &S::missing, O), Field("shell", &S::shell, O),
                   Field("install_dir_searched", &S::install_dir_searched, O),
                   Field("install", &S::install, O));

RORARA_JSON_FIELDS(CatalogAuth, Field("signed_in", &S::signed_in), Field("method", &S::method, O),
                   Field("account", &S::account, O), Field("checked_at", &S::checked_at));

RORARA_JSON_FIELDS(VendorCatalog, Field("models", &S::models),
                   Field("permission_modes", &S::permission_modes),
                   Field("models_source", &S::models_source),
                   Field("observed_at", &S::observed_at, O), Field("command", &S::command, O),
                   Field("auth", &S::auth, O));

RORARA_JSON_FIELDS(CLILatestEntry, Field("version", &S::version),
                   Field("checked_at", &S::checked_at));

RORARA_JSON_FIELDS(Maintenance, Field("op_id", &S::op_id), Field("kind", &S::kind),
                   Field("vendor", &S::vendor, O), Field("phase", &S::phase),
                   Field("started_at", &S::started_at), Field("finished_at", &S::finished_at, O),
                   Field("message", &S::message, O), Field("version", &S::version, O),
                   Field("from_version", &S::from_version, O));
}  // namespace rorara::state
