// The JSON field tables of the records in agent.h, in encoding order (S is the record, O
// omits an empty value).
#include <tuple>

#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/records.h"

namespace rorara::state {
namespace {
using json::Field;
constexpr auto O = json::kOmitEmpty;
}  // namespace

RORARA_JSON_FIELDS(TokenParts, Field("input", &S::input, O), Field("output", &S::output, O),
                   Field("cache_write", &S::cache_write, O),
                   Field("cache_read", &S::cache_read, O));

RORARA_JSON_FIELDS(ModelTokenParts, Field("model", &S::model),
                   Field("input", Up<S>(&TokenParts::input), O),
                   Field("output", Up<S>(&TokenParts::output), O),
                   Field("cache_write", Up<S>(&TokenParts::cache_write), O),
                   Field("cache_read", Up<S>(&TokenParts::cache_read), O),
                   Field("turns", &S::turns, O));

RORARA_JSON_FIELDS(SpeedSums, Field("output_tokens", &S::output_tokens),
                   Field("generation_ms", &S::generation_ms),
                   Field("ttft_total_ms", &S::ttft_total_ms, O),
                   Field("ttft_requests", &S::ttft_requests, O), Field("turns", &S::turns));

RORARA_JSON_FIELDS(TokenSplit, Field("input", Up<S>(&TokenParts::input), O),
                   Field("output", Up<S>(&TokenParts::output), O),
                   Field("cache_write", Up<S>(&TokenParts::cache_write), O),
                   Field("cache_read", Up<S>(&TokenParts::cache_read), O),
                   Field("by_model", &S::by_model, O), Field("subagents", &S::subagents, O));

RORARA_JSON_FIELDS(HeldSkill, Field("name", &S::name), Field("bundled", &S::bundled, O));

RORARA_JSON_FIELDS(HeldPrompt, Field("id", &S::id), Field("text", &S::text),
                   Field("images", &S::images, O), Field("ref", &S::ref, O),
                   Field("skills", &S::skills, O), Field("steer", &S::steer, O),
                   Field("display", &S::display, O), Field("origin", &S::origin, O),
                   Field("sent_id", &S::sent_id, O), Field("fresh", &S::fresh, O));

RORARA_JSON_FIELDS(QueuedPrompt, Field("id", &S::id), Field("text", &S::text),
                   Field("images", &S::images, O), Field("skills", &S::skills, O),
                   Field("origin", &S::origin, O));

RORARA_JSON_FIELDS(AgentHealth, Field("status", &S::status),
                   Field("last_activity_at", &S::last_activity_at), Field("quiet", &S::quiet, O));

RORARA_JSON_FIELDS(AgentPoolOut, Field("reason", &S::reason), Field("window", &S::window, O),
                   Field("resets_at", &S::resets_at, O));

RORARA_JSON_FIELDS(AgentCapacityRecovery, Field("id", &S::id), Field("state", &S::state));

RORARA_JSON_FIELDS(AgentBackground, Field("scripts", &S::scripts, O),
                   Field("subagents", &S::subagents, O));

RORARA_JSON_FIELDS(CallField, Field("label", &S::label), Field("value", &S::value));

RORARA_JSON_FIELDS(GrantTarget, Field("host", &S::host), Field("source", &S::source),
                   Field("target", &S::target));

RORARA_JSON_FIELDS(HostGrantCard, Field("host", &S::host), Field("source", &S::source),
                   Field("target", &S::target), Field("sudo", &S::sudo),
                   Field("root_equivalent", &S::root_equivalent));

RORARA_JSON_FIELDS(DownloadGrantCard, Field("host", &S::host), Field("source", &S::source),
                   Field("target", &S::target), Field("folder", &S::folder),
                   Field("replace", &S::replace), Field("sensitive", &S::sensitive));

RORARA_JSON_FIELDS(TerminalGrantCard, Field("workspace_id", &S::workspace_id));

RORARA_JSON_FIELDS(SecretGrantCard, Field("workspace_id", &S::workspace_id),
                   Field("source", &S::source), Field("entry", &S::entry),
                   Field("secret", &S::secret), Field("prompt", &S::prompt, O));

RORARA_JSON_FIELDS(BrowserLoginGrantCard, Field("workspace_id", &S::workspace_id),
                   Field("source", &S::source), Field("entry", &S::entry),
                   Field("origin", &S::origin), Field("deliver", &S::deliver),
                   Field("totp", &S::totp), Field("username_selector", &S::username_selector, O),
                   Field("password_selector", &S::password_selector, O),
                   Field("submit_selector", &S::submit_selector, O),
                   Field("success", &S::success, O));

RORARA_JSON_FIELDS(AskControl, Field("kind", &S::kind), Field("host", &S::host, O),
                   Field("key", &S::key, O));

RORARA_JSON_FIELDS(CallInputField, Field("key", &S::key), Field("title", &S::title),
                   Field("secret", &S::secret), Field("detail", &S::detail, O),
                   Field("confirm", &S::confirm, O));

RORARA_JSON_FIELDS(TargetMachine, Field("machine_id", &S::machine_id), Field("name", &S::name));

RORARA_JSON_FIELDS(SecretSupply, Field("source", &S::source), Field("entry", &S::entry),
                   Field("field", &S::field));

RORARA_JSON_FIELDS(
    PendingPluginCall, Field("kind", &S::kind), Field("request_id", &S::request_id),
    Field("plugin", &S::plugin), Field("tool", &S::tool), Field("arguments", &S::arguments, O),
    Field("command_line", &S::command_line, O), Field("fields", &S::fields, O),
    Field("action_label", &S::action_label, O), Field("decisions", &S::decisions, O),
    Field("reason", &S::reason, O), Field("workspace_id", &S::workspace_id, O),
    Field("workspace_name", &S::workspace_name, O), Field("provider", &S::provider, O),
    Field("target_pane", &S::target_pane, O), Field("needs_scope", &S::needs_scope, O),
    Field("session_label", &S::session_label, O), Field("remember_login", &S::remember_login, O),
    Field("read_only", &S::read_only, O), Field("host_grant", &S::host_grant, O),
    Field("download_grant", &S::download_grant, O), Field("terminal_grant", &S::terminal_grant, O),
    Field("secret_grant", &S::secret_grant, O),
    Field("browser_login_grant", &S::browser_login_grant, O),
    Field("always_ask_reason", &S::always_ask_reason, O), Field("ask_control", &S::ask_control, O),
    Field("field", &S::field, O), Field("retry_reason", &S::retry_reason, O),
    Field("target_machine", &S::target_machine, O), Field("secret_supply", &S::secret_supply, O));

RORARA_JSON_FIELDS(EarlierConversation, Field("session_id", &S::session_id),
                   Field("transcript_cwd", &S::transcript_cwd, O), Field("at", &S::at, O));

RORARA_JSON_FIELDS(AgentInfo, Field("working_since", &S::working_since, O),
                   Field("waiting_for", &S::waiting_for, O), Field("health", &S::health, O),
                   Field("pool_out", &S::pool_out, O),
                   Field("capacity_recovery", &S::capacity_recovery, O),
                   Field("background", &S::background, O),
                   Field("incoming_seq", &S::incoming_seq, O), Field("vendor", &S::vendor),
                   Field("model", &S::model, O), Field("profile", &S::profile, O),
                   Field("cli_version", &S::cli_version, O),
                   Field("permission_mode", &S::permission_mode, O), Field("effort", &S::effort, O),
                   Field("speed_mode", &S::speed_mode, O), Field("session_id", &S::session_id, O),
                   Field("args", &S::args, O), Field("observed", &S::observed, O),
                   Field("turn", &S::turn, O), Field("telemetry_level", &S::telemetry_level, O),
                   Field("cache_expires_at", &S::cache_expires_at, O),
                   Field("cache_source", &S::cache_source, O), Field("tool", &S::tool, O),
                   Field("queued", &S::queued, O), Field("context_used", &S::context_used, O),
                   Field("context_size", &S::context_size, O), Field("cost_usd", &S::cost_usd, O),
                   Field("tokens", &S::tokens, O), Field("turns", &S::turns, O),
                   Field("last_active_at", &S::last_active_at, O),
                   Field("token_split", &S::token_split, O), Field("speed", &S::speed, O),
                   Field("pending_plugin_call", &S::pending_plugin_call, O));
}  // namespace rorara::state
