// Field tables of the app server's records (wire.h), in encoding order.
#include <tuple>

#include "internal/agent/codex/wire.h"

namespace rorara::agent::codex {
namespace {
using json::Field;
using json::kOmitEmpty;
}  // namespace

RORARA_JSON_FIELDS(RPCError, Field("code", &S::code), Field("message", &S::message),
                   Field("data", &S::data, kOmitEmpty));

RORARA_JSON_FIELDS(RPCFrame, Field("jsonrpc", &S::jsonrpc), Field("id", &S::id),
                   Field("method", &S::method), Field("params", &S::params),
                   Field("result", &S::result), Field("error", &S::error));

RORARA_JSON_FIELDS(OutRequest, Field("jsonrpc", &S::jsonrpc), Field("id", &S::id),
                   Field("method", &S::method), Field("params", &S::params, kOmitEmpty));

RORARA_JSON_FIELDS(OutNotification, Field("jsonrpc", &S::jsonrpc), Field("method", &S::method),
                   Field("params", &S::params, kOmitEmpty));

RORARA_JSON_FIELDS(OutResponse, Field("jsonrpc", &S::jsonrpc), Field("id", &S::id),
                   Field("result", &S::result, kOmitEmpty), Field("error", &S::error, kOmitEmpty));

RORARA_JSON_FIELDS(ClientInfo, Field("name", &S::name), Field("title", &S::title, kOmitEmpty),
                   Field("version", &S::version));

RORARA_JSON_FIELDS(InitializeParams, Field("clientInfo", &S::clientInfo),
                   Field("capabilities", &S::capabilities));

RORARA_JSON_FIELDS(InitializeResult, Field("userAgent", &S::userAgent));

RORARA_JSON_FIELDS(ThreadStartParams, Field("cwd", &S::cwd, kOmitEmpty),
                   Field("model", &S::model, kOmitEmpty), Field("sandbox", &S::sandbox, kOmitEmpty),
                   Field("approvalPolicy", &S::approvalPolicy, kOmitEmpty),
                   Field("config", &S::config, kOmitEmpty));

RORARA_JSON_FIELDS(ThreadResumeParams, Field("threadId", &S::threadId),
                   Field("cwd", &S::cwd, kOmitEmpty), Field("model", &S::model, kOmitEmpty),
                   Field("sandbox", &S::sandbox, kOmitEmpty),
                   Field("approvalPolicy", &S::approvalPolicy, kOmitEmpty),
                   Field("excludeTurns", &S::excludeTurns),
                   Field("config", &S::config, kOmitEmpty));

RORARA_JSON_FIELDS(WireThread, Field("id", &S::id), Field("cliVersion", &S::cliVersion),
                   Field("cwd", &S::cwd), Field("model", &S::model));

RORARA_JSON_FIELDS(ThreadStartResult, Field("thread", &S::thread), Field("model", &S::model),
                   Field("cwd", &S::cwd));

RORARA_JSON_FIELDS(ModelListParams, Field("includeHidden", &S::includeHidden));

RORARA_JSON_FIELDS(UserInput, Field("type", &S::type), Field("text", &S::text, kOmitEmpty),
                   Field("url", &S::url, kOmitEmpty), Field("path", &S::path, kOmitEmpty),
                   Field("name", &S::name, kOmitEmpty));

RORARA_JSON_FIELDS(TurnSandbox, Field("type", &S::type));

RORARA_JSON_FIELDS(TurnSteerParams, Field("threadId", &S::threadId), Field("input", &S::input),
                   Field("expectedTurnId", &S::expectedTurnId),
                   Field("clientUserMessageId", &S::clientUserMessageId, kOmitEmpty));

RORARA_JSON_FIELDS(TurnSteerResult, Field("turnId", &S::turnId));

RORARA_JSON_FIELDS(TurnStartParams, Field("threadId", &S::threadId), Field("input", &S::input),
                   Field("effort", &S::effort, kOmitEmpty), Field("model", &S::model, kOmitEmpty),
                   Field("approvalPolicy", &S::approvalPolicy, kOmitEmpty),
                   Field("sandboxPolicy", &S::sandboxPolicy, kOmitEmpty),
                   Field("clientUserMessageId", &S::clientUserMessageId, kOmitEmpty));

RORARA_JSON_FIELDS(TurnRef, Field("id", &S::id));

RORARA_JSON_FIELDS(TurnStartResult, Field("turn", &S::turn));

RORARA_JSON_FIELDS(TurnInterruptParams, Field("threadId", &S::threadId),
                   Field("turnId", &S::turnId));

RORARA_JSON_FIELDS(TurnError, Field("message", &S::message),
                   Field("codexErrorInfo", &S::codexErrorInfo, kOmitEmpty),
                   Field("additionalDetails", &S::additionalDetails, kOmitEmpty));

RORARA_JSON_FIELDS(ErrorNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("turnId", &S::turnId, kOmitEmpty), Field("error", &S::error),
                   Field("willRetry", &S::willRetry, kOmitEmpty));

RORARA_JSON_FIELDS(WarningNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("message", &S::message));

RORARA_JSON_FIELDS(CommandAction, Field("type", &S::type), Field("path", &S::path, kOmitEmpty),
                   Field("query", &S::query, kOmitEmpty));

RORARA_JSON_FIELDS(FileChangeKind, Field("type", &S::type),
                   Field("move_path", &S::move_path, kOmitEmpty));

RORARA_JSON_FIELDS(FileChange, Field("path", &S::path), Field("kind", &S::kind),
                   Field("diff", &S::diff, kOmitEmpty));

RORARA_JSON_FIELDS(ChangeInput, Field("path", &S::path), Field("kind", &S::kind),
                   Field("move_path", &S::move_path, kOmitEmpty));

RORARA_JSON_FIELDS(ItemError, Field("message", &S::message));

RORARA_JSON_FIELDS(AgentState, Field("status", &S::status),
                   Field("message", &S::message, kOmitEmpty));

RORARA_JSON_FIELDS(
    ThreadItem, Field("id", &S::id), Field("type", &S::type),
    Field("content", &S::content, kOmitEmpty), Field("clientId", &S::clientId, kOmitEmpty),
    Field("text", &S::text, kOmitEmpty), Field("summary", &S::summary, kOmitEmpty),
    Field("command", &S::command, kOmitEmpty),
    Field("commandActions", &S::commandActions, kOmitEmpty), Field("cwd", &S::cwd, kOmitEmpty),
    Field("aggregatedOutput", &S::aggregatedOutput, kOmitEmpty),
    Field("exitCode", &S::exitCode, kOmitEmpty), Field("status", &S::status, kOmitEmpty),
    Field("changes", &S::changes, kOmitEmpty), Field("server", &S::server, kOmitEmpty),
    Field("tool", &S::tool, kOmitEmpty), Field("arguments", &S::arguments, kOmitEmpty),
    Field("result", &S::result, kOmitEmpty), Field("success", &S::success, kOmitEmpty),
    Field("error", &S::error, kOmitEmpty), Field("durationMs", &S::durationMs, kOmitEmpty),
    Field("query", &S::query, kOmitEmpty), Field("results", &S::results, kOmitEmpty),
    Field("agentThreadId", &S::agentThreadId, kOmitEmpty),
    Field("agentPath", &S::agentPath, kOmitEmpty), Field("kind", &S::kind, kOmitEmpty),
    Field("senderThreadId", &S::senderThreadId, kOmitEmpty),
    Field("receiverThreadIds", &S::receiverThreadIds, kOmitEmpty),
    Field("agentsStates", &S::agentsStates, kOmitEmpty), Field("prompt", &S::prompt, kOmitEmpty),
    Field("name", &S::name, kOmitEmpty), Field("output", &S::output, kOmitEmpty));

RORARA_JSON_FIELDS(ItemNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("turnId", &S::turnId, kOmitEmpty), Field("item", &S::item));

RORARA_JSON_FIELDS(TurnInfo, Field("id", &S::id), Field("status", &S::status, kOmitEmpty),
                   Field("error", &S::error, kOmitEmpty));

RORARA_JSON_FIELDS(TurnNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("turn", &S::turn));

RORARA_JSON_FIELDS(ThreadStatus, Field("type", &S::type));

RORARA_JSON_FIELDS(ThreadStatusNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("status", &S::status));

RORARA_JSON_FIELDS(DeltaNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("turnId", &S::turnId, kOmitEmpty), Field("itemId", &S::itemId),
                   Field("delta", &S::delta));

RORARA_JSON_FIELDS(TokenBreakdown, Field("inputTokens", &S::inputTokens),
                   Field("cachedInputTokens", &S::cachedInputTokens),
                   Field("cacheWriteInputTokens", &S::cacheWriteInputTokens, kOmitEmpty),
                   Field("outputTokens", &S::outputTokens),
                   Field("reasoningOutputTokens", &S::reasoningOutputTokens),
                   Field("totalTokens", &S::totalTokens));

RORARA_JSON_FIELDS(TokenUsage, Field("last", &S::last), Field("total", &S::total),
                   Field("modelContextWindow", &S::modelContextWindow, kOmitEmpty));

RORARA_JSON_FIELDS(TokenUsageNotification, Field("threadId", &S::threadId, kOmitEmpty),
                   Field("turnId", &S::turnId, kOmitEmpty), Field("tokenUsage", &S::tokenUsage));

RORARA_JSON_FIELDS(RateLimitWindow, Field("usedPercent", &S::usedPercent),
                   Field("resetsAt", &S::resetsAt, kOmitEmpty),
                   Field("windowDurationMins", &S::windowDurationMins, kOmitEmpty));

RORARA_JSON_FIELDS(RateLimits, Field("limitName", &S::limitName, kOmitEmpty),
                   Field("limitId", &S::limitId, kOmitEmpty),
                   Field("credits", &S::credits, kOmitEmpty),
                   Field("planType", &S::planType, kOmitEmpty),
                   Field("primary", &S::primary, kOmitEmpty),
                   Field("secondary", &S::secondary, kOmitEmpty));

RORARA_JSON_FIELDS(RateLimitSnapshot, Field("rateLimits", &S::rateLimits));

RORARA_JSON_FIELDS(ModelEntry, Field("id", &S::id), Field("model", &S::model, kOmitEmpty),
                   Field("displayName", &S::displayName, kOmitEmpty),
                   Field("description", &S::description, kOmitEmpty),
                   Field("hidden", &S::hidden, kOmitEmpty),
                   Field("contextWindow", &S::contextWindow, kOmitEmpty));

RORARA_JSON_FIELDS(ModelListResponse, Field("data", &S::data),
                   Field("nextCursor", &S::nextCursor, kOmitEmpty));

RORARA_JSON_FIELDS(CachedModel, Field("slug", &S::slug), Field("display_name", &S::display_name),
                   Field("description", &S::description), Field("visibility", &S::visibility),
                   Field("context_window", &S::context_window));

RORARA_JSON_FIELDS(ModelsCache, Field("models", &S::models));

RORARA_JSON_FIELDS(SessionIndexLine, Field("id", &S::id), Field("thread_name", &S::thread_name),
                   Field("updated_at", &S::updated_at));

RORARA_JSON_FIELDS(RolloutLine, Field("timestamp", &S::timestamp), Field("type", &S::type),
                   Field("payload", &S::payload));
RORARA_JSON_FIELDS(SessionMetaPayload, Field("id", &S::id), Field("cwd", &S::cwd),
                   Field("cli_version", &S::cli_version));
RORARA_JSON_FIELDS(EventMsgPayload, Field("type", &S::type), Field("item", &S::item));
RORARA_JSON_FIELDS(SavedText, Field("text", &S::text));
RORARA_JSON_FIELDS(SavedPromptItem, Field("type", &S::type), Field("content", &S::content));
RORARA_JSON_FIELDS(ThreadDeleteParams, Field("threadId", &S::threadId));
RORARA_JSON_FIELDS(ThreadSetNameParams, Field("threadId", &S::threadId), Field("name", &S::name));

}  // namespace rorara::agent::codex
