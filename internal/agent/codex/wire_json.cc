// Field tables of the app server's records (wire.h).
#include <tuple>

#include "internal/agent/codex/wire.h"

namespace rorara::agent::codex {
namespace {

using json::Field;
using json::kOmitEmpty;

// Outgoing frames and requests: keys in the order the app server is given them.

struct RPCErrorTable {
  static constexpr auto JsonFields() {
    using S = RPCError;
    return std::make_tuple(Field("code", &S::code), Field("message", &S::message),
                           Field("data", &S::data, kOmitEmpty));
  }
};

struct RPCFrameTable {
  static constexpr auto JsonFields() {
    using S = RPCFrame;
    return std::make_tuple(Field("jsonrpc", &S::jsonrpc), Field("id", &S::id),
                           Field("method", &S::method), Field("params", &S::params),
                           Field("result", &S::result), Field("error", &S::error));
  }
};

struct OutRequestTable {
  static constexpr auto JsonFields() {
    using S = OutRequest;
    return std::make_tuple(Field("jsonrpc", &S::jsonrpc), Field("id", &S::id),
                           Field("method", &S::method), Field("params", &S::params, kOmitEmpty));
  }
};

struct OutNotificationTable {
  static constexpr auto JsonFields() {
    using S = OutNotification;
    return std::make_tuple(Field("jsonrpc", &S::jsonrpc), Field("method", &S::method),
                           Field("params", &S::params, kOmitEmpty));
  }
};

struct OutResponseTable {
  static constexpr auto JsonFields() {
    using S = OutResponse;
    return std::make_tuple(Field("jsonrpc", &S::jsonrpc), Field("id", &S::id),
                           Field("result", &S::result, kOmitEmpty),
                           Field("error", &S::error, kOmitEmpty));
  }
};

struct ClientInfoTable {
  static constexpr auto JsonFields() {
    using S = ClientInfo;
    return std::make_tuple(Field("name", &S::name), Field("title", &S::title, kOmitEmpty),
                           Field("version", &S::version));
  }
};

struct InitializeParamsTable {
  static constexpr auto JsonFields() {
    using S = InitializeParams;
    return std::make_tuple(Field("clientInfo", &S::clientInfo),
                           Field("capabilities", &S::capabilities));
  }
};

struct InitializeResultTable {
  static constexpr auto JsonFields() {
    using S = InitializeResult;
    return std::make_tuple(Field("userAgent", &S::userAgent));
  }
};

struct ThreadStartParamsTable {
  static constexpr auto JsonFields() {
    using S = ThreadStartParams;
    return std::make_tuple(Field("cwd", &S::cwd, kOmitEmpty), Field("model", &S::model, kOmitEmpty),
                           Field("sandbox", &S::sandbox, kOmitEmpty),
                           Field("approvalPolicy", &S::approvalPolicy, kOmitEmpty),
                           Field("config", &S::config, kOmitEmpty));
  }
};

struct ThreadResumeParamsTable {
  static constexpr auto JsonFields() {
    using S = ThreadResumeParams;
    return std::make_tuple(
        Field("threadId", &S::threadId), Field("cwd", &S::cwd, kOmitEmpty),
        Field("model", &S::model, kOmitEmpty), Field("sandbox", &S::sandbox, kOmitEmpty),
        Field("approvalPolicy", &S::approvalPolicy, kOmitEmpty),
        Field("excludeTurns", &S::excludeTurns), Field("config", &S::config, kOmitEmpty));
  }
};

struct WireThreadTable {
  static constexpr auto JsonFields() {
    using S = WireThread;
    return std::make_tuple(Field("id", &S::id), Field("cliVersion", &S::cliVersion),
                           Field("cwd", &S::cwd), Field("model", &S::model));
  }
};

struct ThreadStartResultTable {
  static constexpr auto JsonFields() {
    using S = ThreadStartResult;
    return std::make_tuple(Field("thread", &S::thread), Field("model", &S::model),
                           Field("cwd", &S::cwd));
  }
};

struct ModelListParamsTable {
  static constexpr auto JsonFields() {
    using S = ModelListParams;
    return std::make_tuple(Field("includeHidden", &S::includeHidden));
  }
};

struct UserInputTable {
  static constexpr auto JsonFields() {
    using S = UserInput;
    return std::make_tuple(Field("type", &S::type), Field("text", &S::text, kOmitEmpty),
                           Field("url", &S::url, kOmitEmpty), Field("path", &S::path, kOmitEmpty),
                           Field("name", &S::name, kOmitEmpty));
  }
};

struct TurnSandboxTable {
  static constexpr auto JsonFields() {
    using S = TurnSandbox;
    return std::make_tuple(Field("type", &S::type));
  }
};

struct TurnStartParamsTable {
  static constexpr auto JsonFields() {
    using S = TurnStartParams;
    return std::make_tuple(Field("threadId", &S::threadId), Field("input", &S::input),
                           Field("effort", &S::effort, kOmitEmpty),
                           Field("model", &S::model, kOmitEmpty),
                           Field("approvalPolicy", &S::approvalPolicy, kOmitEmpty),
                           Field("sandboxPolicy", &S::sandboxPolicy, kOmitEmpty),
                           Field("clientUserMessageId", &S::clientUserMessageId, kOmitEmpty));
  }
};

struct TurnRefTable {
  static constexpr auto JsonFields() { return std::make_tuple(Field("id", &TurnRef::id)); }
};

struct TurnStartResultTable {
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("turn", &TurnStartResult::turn));
  }
};

struct TurnInterruptParamsTable {
  static constexpr auto JsonFields() {
    using S = TurnInterruptParams;
    return std::make_tuple(Field("threadId", &S::threadId), Field("turnId", &S::turnId));
  }
};

// Incoming records: only read, written back only by tests.

struct TurnErrorTable {
  static constexpr auto JsonFields() {
    using S = TurnError;
    return std::make_tuple(Field("message", &S::message),
                           Field("codexErrorInfo", &S::codexErrorInfo, kOmitEmpty),
                           Field("additionalDetails", &S::additionalDetails, kOmitEmpty));
  }
};

struct ErrorNotificationTable {
  static constexpr auto JsonFields() {
    using S = ErrorNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty),
                           Field("turnId", &S::turnId, kOmitEmpty), Field("error", &S::error),
                           Field("willRetry", &S::willRetry, kOmitEmpty));
  }
};

struct WarningNotificationTable {
  static constexpr auto JsonFields() {
    using S = WarningNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty),
                           Field("message", &S::message));
  }
};

struct CommandActionTable {
  static constexpr auto JsonFields() {
    using S = CommandAction;
    return std::make_tuple(Field("type", &S::type), Field("path", &S::path, kOmitEmpty),
                           Field("query", &S::query, kOmitEmpty));
  }
};

struct FileChangeKindTable {
  static constexpr auto JsonFields() {
    using S = FileChangeKind;
    return std::make_tuple(Field("type", &S::type), Field("move_path", &S::move_path, kOmitEmpty));
  }
};

struct FileChangeTable {
  static constexpr auto JsonFields() {
    using S = FileChange;
    return std::make_tuple(Field("path", &S::path), Field("kind", &S::kind),
                           Field("diff", &S::diff, kOmitEmpty));
  }
};

struct ChangeInputTable {
  static constexpr auto JsonFields() {
    using S = ChangeInput;
    return std::make_tuple(Field("path", &S::path), Field("kind", &S::kind),
                           Field("move_path", &S::move_path, kOmitEmpty));
  }
};

struct ItemErrorTable {
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("message", &ItemError::message));
  }
};

struct AgentStateTable {
  static constexpr auto JsonFields() {
    using S = AgentState;
    return std::make_tuple(Field("status", &S::status), Field("message", &S::message, kOmitEmpty));
  }
};

struct ThreadItemTable {
  static constexpr auto JsonFields() {
    using S = ThreadItem;
    return std::make_tuple(
        Field("id", &S::id), Field("type", &S::type), Field("content", &S::content, kOmitEmpty),
        Field("clientId", &S::clientId, kOmitEmpty), Field("text", &S::text, kOmitEmpty),
        Field("summary", &S::summary, kOmitEmpty), Field("command", &S::command, kOmitEmpty),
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
        Field("agentsStates", &S::agentsStates, kOmitEmpty),
        Field("prompt", &S::prompt, kOmitEmpty), Field("name", &S::name, kOmitEmpty),
        Field("output", &S::output, kOmitEmpty));
  }
};

struct ItemNotificationTable {
  static constexpr auto JsonFields() {
    using S = ItemNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty),
                           Field("turnId", &S::turnId, kOmitEmpty), Field("item", &S::item));
  }
};

struct TurnInfoTable {
  static constexpr auto JsonFields() {
    using S = TurnInfo;
    return std::make_tuple(Field("id", &S::id), Field("status", &S::status, kOmitEmpty),
                           Field("error", &S::error, kOmitEmpty));
  }
};

struct TurnNotificationTable {
  static constexpr auto JsonFields() {
    using S = TurnNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty), Field("turn", &S::turn));
  }
};

struct ThreadStatusTable {
  static constexpr auto JsonFields() { return std::make_tuple(Field("type", &ThreadStatus::type)); }
};

struct ThreadStatusNotificationTable {
  static constexpr auto JsonFields() {
    using S = ThreadStatusNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty),
                           Field("status", &S::status));
  }
};

struct DeltaNotificationTable {
  static constexpr auto JsonFields() {
    using S = DeltaNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty),
                           Field("turnId", &S::turnId, kOmitEmpty), Field("itemId", &S::itemId),
                           Field("delta", &S::delta));
  }
};

struct TokenBreakdownTable {
  static constexpr auto JsonFields() {
    using S = TokenBreakdown;
    return std::make_tuple(Field("inputTokens", &S::inputTokens),
                           Field("cachedInputTokens", &S::cachedInputTokens),
                           Field("cacheWriteInputTokens", &S::cacheWriteInputTokens, kOmitEmpty),
                           Field("outputTokens", &S::outputTokens),
                           Field("reasoningOutputTokens", &S::reasoningOutputTokens),
                           Field("totalTokens", &S::totalTokens));
  }
};

struct TokenUsageTable {
  static constexpr auto JsonFields() {
    using S = TokenUsage;
    return std::make_tuple(Field("last", &S::last), Field("total", &S::total),
                           Field("modelContextWindow", &S::modelContextWindow, kOmitEmpty));
  }
};

struct TokenUsageNotificationTable {
  static constexpr auto JsonFields() {
    using S = TokenUsageNotification;
    return std::make_tuple(Field("threadId", &S::threadId, kOmitEmpty),
                           Field("turnId", &S::turnId, kOmitEmpty),
                           Field("tokenUsage", &S::tokenUsage));
  }
};

struct RateLimitWindowTable {
  static constexpr auto JsonFields() {
    using S = RateLimitWindow;
    return std::make_tuple(Field("usedPercent", &S::usedPercent),
                           Field("resetsAt", &S::resetsAt, kOmitEmpty),
                           Field("windowDurationMins", &S::windowDurationMins, kOmitEmpty));
  }
};

struct RateLimitsTable {
  static constexpr auto JsonFields() {
    using S = RateLimits;
    return std::make_tuple(
        Field("limitName", &S::limitName, kOmitEmpty), Field("limitId", &S::limitId, kOmitEmpty),
        Field("credits", &S::credits, kOmitEmpty), Field("planType", &S::planType, kOmitEmpty),
        Field("primary", &S::primary, kOmitEmpty), Field("secondary", &S::secondary, kOmitEmpty));
  }
};

struct RateLimitSnapshotTable {
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("rateLimits", &RateLimitSnapshot::rateLimits));
  }
};

struct ModelEntryTable {
  static constexpr auto JsonFields() {
    using S = ModelEntry;
    return std::make_tuple(Field("id", &S::id), Field("model", &S::model, kOmitEmpty),
                           Field("displayName", &S::displayName, kOmitEmpty),
                           Field("description", &S::description, kOmitEmpty),
                           Field("hidden", &S::hidden, kOmitEmpty),
                           Field("contextWindow", &S::contextWindow, kOmitEmpty));
  }
};

struct ModelListResponseTable {
  static constexpr auto JsonFields() {
    using S = ModelListResponse;
    return std::make_tuple(Field("data", &S::data),
                           Field("nextCursor", &S::nextCursor, kOmitEmpty));
  }
};

struct CachedModelTable {
  static constexpr auto JsonFields() {
    using S = CachedModel;
    return std::make_tuple(Field("slug", &S::slug), Field("display_name", &S::display_name),
                           Field("description", &S::description),
                           Field("visibility", &S::visibility),
                           Field("context_window", &S::context_window));
  }
};

struct ModelsCacheTable {
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("models", &ModelsCache::models));
  }
};

struct SessionIndexLineTable {
  static constexpr auto JsonFields() {
    using S = SessionIndexLine;
    return std::make_tuple(Field("id", &S::id), Field("thread_name", &S::thread_name),
                           Field("updated_at", &S::updated_at));
  }
};

}  // namespace
}  // namespace rorara::agent::codex

using namespace rorara::agent::codex;  // NOLINT: the table macro names types at global scope

RORARA_JSON_TABLE(RPCError, RPCErrorTable)
RORARA_JSON_TABLE(RPCFrame, RPCFrameTable)
RORARA_JSON_TABLE(OutRequest, OutRequestTable)
RORARA_JSON_TABLE(OutNotification, OutNotificationTable)
RORARA_JSON_TABLE(OutResponse, OutResponseTable)
RORARA_JSON_TABLE(ClientInfo, ClientInfoTable)
RORARA_JSON_TABLE(InitializeParams, InitializeParamsTable)
RORARA_JSON_TABLE(InitializeResult, InitializeResultTable)
RORARA_JSON_TABLE(ThreadStartParams, ThreadStartParamsTable)
RORARA_JSON_TABLE(ThreadResumeParams, ThreadResumeParamsTable)
RORARA_JSON_TABLE(WireThread, WireThreadTable)
RORARA_JSON_TABLE(ThreadStartResult, ThreadStartResultTable)
RORARA_JSON_TABLE(ModelListParams, ModelListParamsTable)
RORARA_JSON_TABLE(UserInput, UserInputTable)
RORARA_JSON_TABLE(TurnSandbox, TurnSandboxTable)
RORARA_JSON_TABLE(TurnStartParams, TurnStartParamsTable)
RORARA_JSON_TABLE(TurnRef, TurnRefTable)
RORARA_JSON_TABLE(TurnStartResult, TurnStartResultTable)
RORARA_JSON_TABLE(TurnInterruptParams, TurnInterruptParamsTable)
RORARA_JSON_TABLE(TurnError, TurnErrorTable)
RORARA_JSON_TABLE(ErrorNotification, ErrorNotificationTable)
RORARA_JSON_TABLE(WarningNotification, WarningNotificationTable)
RORARA_JSON_TABLE(CommandAction, CommandActionTable)
RORARA_JSON_TABLE(FileChangeKind, FileChangeKindTable)
RORARA_JSON_TABLE(FileChange, FileChangeTable)
RORARA_JSON_TABLE(ChangeInput, ChangeInputTable)
RORARA_JSON_TABLE(ItemError, ItemErrorTable)
RORARA_JSON_TABLE(AgentState, AgentStateTable)
RORARA_JSON_TABLE(ThreadItem, ThreadItemTable)
RORARA_JSON_TABLE(ItemNotification, ItemNotificationTable)
RORARA_JSON_TABLE(TurnInfo, TurnInfoTable)
RORARA_JSON_TABLE(TurnNotification, TurnNotificationTable)
RORARA_JSON_TABLE(ThreadStatus, ThreadStatusTable)
RORARA_JSON_TABLE(ThreadStatusNotification, ThreadStatusNotificationTable)
RORARA_JSON_TABLE(DeltaNotification, DeltaNotificationTable)
RORARA_JSON_TABLE(TokenBreakdown, TokenBreakdownTable)
RORARA_JSON_TABLE(TokenUsage, TokenUsageTable)
RORARA_JSON_TABLE(TokenUsageNotification, TokenUsageNotificationTable)
RORARA_JSON_TABLE(RateLimitWindow, RateLimitWindowTable)
RORARA_JSON_TABLE(RateLimits, RateLimitsTable)
RORARA_JSON_TABLE(RateLimitSnapshot, RateLimitSnapshotTable)
RORARA_JSON_TABLE(ModelEntry, ModelEntryTable)
RORARA_JSON_TABLE(ModelListResponse, ModelListResponseTable)
RORARA_JSON_TABLE(CachedModel, CachedModelTable)
RORARA_JSON_TABLE(ModelsCache, ModelsCacheTable)
RORARA_JSON_TABLE(SessionIndexLine, SessionIndexLineTable)
