// The field tables of the CLI's stream-JSON line records (raw.h).
#include "internal/agent/claude/raw.h"

namespace rorara::agent::claude {

using json::Field;

RORARA_JSON_FIELDS(RawOrigin, Field("kind", &S::kind));
RORARA_JSON_FIELDS(RawMCPServer, Field("name", &S::name), Field("status", &S::status));
RORARA_JSON_FIELDS(RawPluginError, Field("path", &S::path));
RORARA_JSON_FIELDS(RawPatch, Field("status", &S::status), Field("end_time", &S::end_time));
RORARA_JSON_FIELDS(RawTaskUse, Field("total_tokens", &S::total_tokens),
                   Field("tool_uses", &S::tool_uses), Field("duration_ms", &S::duration_ms));
RORARA_JSON_FIELDS(RawUnifiedWindow, Field("utilization", &S::utilization),
                   Field("resetsAt", &S::resetsAt));
RORARA_JSON_FIELDS(RawRateInfo, Field("status", &S::status), Field("resetsAt", &S::resetsAt),
                   Field("rateLimitType", &S::rateLimitType),
                   Field("overageStatus", &S::overageStatus),
                   Field("isUsingOverage", &S::isUsingOverage),
                   Field("unifiedWindows", &S::unifiedWindows));
RORARA_JSON_FIELDS(RawApiErrorParams, Field("rate_limit_info", &S::rate_limit_info));
RORARA_JSON_FIELDS(RawThinkingDetails, Field("thinking_tokens", &S::thinking_tokens));
RORARA_JSON_FIELDS(RawCacheCreation,
                   Field("ephemeral_5m_input_tokens", &S::ephemeral_5m_input_tokens),
                   Field("ephemeral_1h_input_tokens", &S::ephemeral_1h_input_tokens));
RORARA_JSON_FIELDS(RawUsage, Field("input_tokens", &S::input_tokens),
                   Field("output_tokens", &S::output_tokens),
                   Field("cache_creation_input_tokens", &S::cache_creation_input_tokens),
                   Field("cache_read_input_tokens", &S::cache_read_input_tokens),
                   Field("output_tokens_details", &S::output_tokens_details),
                   Field("cache_creation", &S::cache_creation));
RORARA_JSON_FIELDS(RawMessage, Field("id", &S::id), Field("role", &S::role),
                   Field("model", &S::model), Field("content", &S::content),
                   Field("usage", &S::usage));
RORARA_JSON_FIELDS(RawSource, Field("type", &S::type), Field("media_type", &S::media_type),
                   Field("data", &S::data));
RORARA_JSON_FIELDS(RawBlock, Field("type", &S::type), Field("text", &S::text),
                   Field("thinking", &S::thinking), Field("id", &S::id), Field("name", &S::name),
                   Field("input", &S::input), Field("tool_use_id", &S::tool_use_id),
                   Field("content", &S::content), Field("is_error", &S::is_error),
                   Field("source", &S::source));
RORARA_JSON_FIELDS(RawModelUsage, Field("contextWindow", &S::contextWindow),
                   Field("canonicalModel", &S::canonicalModel),
                   Field("inputTokens", &S::inputTokens), Field("outputTokens", &S::outputTokens),
                   Field("cacheReadInputTokens", &S::cacheReadInputTokens),
                   Field("cacheCreationInputTokens", &S::cacheCreationInputTokens),
                   Field("costUSD", &S::costUSD));
RORARA_JSON_FIELDS(RawRequest, Field("subtype", &S::subtype), Field("tool_name", &S::tool_name),
                   Field("display_name", &S::display_name), Field("input", &S::input),
                   Field("description", &S::description),
                   Field("permission_suggestions", &S::permission_suggestions),
                   Field("tool_use_id", &S::tool_use_id));
RORARA_JSON_FIELDS(RawInitCommand, Field("name", &S::name), Field("description", &S::description),
                   Field("argumentHint", &S::argumentHint));
RORARA_JSON_FIELDS(RawInitModel, Field("value", &S::value), Field("displayName", &S::displayName),
                   Field("description", &S::description),
                   Field("supportsFastMode", &S::supportsFastMode));
RORARA_JSON_FIELDS(RawInitResp, Field("commands", &S::commands), Field("models", &S::models));
RORARA_JSON_FIELDS(RawCtrlResp, Field("subtype", &S::subtype), Field("request_id", &S::request_id),
                   Field("response", &S::response), Field("error", &S::error));
RORARA_JSON_FIELDS(
    RawLine, Field("_kevro", &S::kevro), Field("type", &S::type), Field("subtype", &S::subtype),
    Field("origin", &S::origin), Field("isReplay", &S::isReplay), Field("uuid", &S::uuid),
    Field("isSynthetic", &S::isSynthetic), Field("mcp_servers", &S::mcp_servers),
    Field("plugin_errors", &S::plugin_errors), Field("cwd", &S::cwd),
    Field("parent_tool_use_id", &S::parent_tool_use_id), Field("session_id", &S::session_id),
    Field("model", &S::model), Field("claude_code_version", &S::claude_code_version),
    Field("estimated_tokens", &S::estimated_tokens), Field("task_id", &S::task_id),
    Field("task_type", &S::task_type), Field("is_backgrounded", &S::is_backgrounded),
    Field("output_file", &S::output_file), Field("tool_use_id", &S::tool_use_id),
    Field("description", &S::description), Field("subagent_type", &S::subagent_type),
    Field("spawn_depth", &S::spawn_depth), Field("status", &S::status),
    Field("summary", &S::summary), Field("last_tool_name", &S::last_tool_name),
    Field("patch", &S::patch), Field("usage", &S::usage),
    Field("rate_limit_info", &S::rate_limit_info), Field("message", &S::message),
    Field("tool_use_result", &S::tool_use_result), Field("request", &S::request),
    Field("request_id", &S::request_id), Field("response", &S::response),
    Field("result", &S::result), Field("is_error", &S::is_error), Field("key", &S::key),
    Field("text", &S::text), Field("error", &S::error), Field("quotaLimits", &S::quotaLimits),
    Field("apiErrorParams", &S::apiErrorParams), Field("stop_reason", &S::stop_reason),
    Field("total_cost_usd", &S::total_cost_usd), Field("duration_ms", &S::duration_ms),
    Field("workflow_name", &S::workflow_name), Field("workflow_progress", &S::workflow_progress),
    Field("modelUsage", &S::modelUsage));
RORARA_JSON_FIELDS(RawResultUsage, Field("usage", &S::usage));
RORARA_JSON_FIELDS(RawToolRes, Field("stdout", &S::stdout_text), Field("stderr", &S::stderr_text),
                   Field("interrupted", &S::interrupted),
                   Field("backgroundTaskId", &S::backgroundTaskId));
RORARA_JSON_FIELDS(RawStreamDelta, Field("type", &S::type), Field("text", &S::text));
RORARA_JSON_FIELDS(RawStreamUsage, Field("output_tokens", &S::output_tokens));
RORARA_JSON_FIELDS(RawStreamInner, Field("type", &S::type), Field("delta", &S::delta),
                   Field("usage", &S::usage));
RORARA_JSON_FIELDS(RawStreamEvent, Field("event", &S::event),
                   Field("parent_tool_use_id", &S::parent_tool_use_id),
                   Field("ttft_ms", &S::ttft_ms));
RORARA_JSON_FIELDS(RawSuggestionRule, Field("toolName", &S::toolName),
                   Field("ruleContent", &S::ruleContent));
RORARA_JSON_FIELDS(RawSuggestion, Field("type", &S::type), Field("rules", &S::rules),
                   Field("behavior", &S::behavior), Field("directories", &S::directories),
                   Field("mode", &S::mode), Field("destination", &S::destination));

}  // namespace rorara::agent::claude
