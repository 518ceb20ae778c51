// One agent tool call inside the daemon: what it came to (PluginCallOutcome), the outcome
// block an agent reads beside the tool's text, and the entry of a plug-in tool call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/plugin/errors.h"

namespace rorara::server {

class Server;
struct McpSession;

// What a tool call carries beside its arguments.
struct ToolCallContext {
  Context ctx;             // ends when the connection ends or a read-lane deadline passes
  std::string request_id;  // empty: the call has none
  bool read_lane = false;  // a read-lane call must never wait for a person
};

// What one tool call came to. A plain success has no status.
struct PluginCallOutcome {
  std::string status;            // "", "awaiting_approval", "cancelled", "unknown" or "error"
  std::string approval_id;       // the card still waiting, if any
  bool already_applied = false;  // finished earlier under this request id; not run again
  std::string content;           // the text the agent reads
  bool is_error = false;
  std::optional<plugin::Execution> execution;
};

// The outcome block, keys in wire order. retry_safe is always written, already_applied
// only when true.
struct McpOutcome {
  std::string status;  // "ok", "error", "unknown", "awaiting_approval" or "cancelled"
  std::string request_id;
  std::string approval_id;
  std::string reason;
  bool retry_safe = false;
  bool already_applied = false;
  std::optional<plugin::Execution> execution;
  RORARA_JSON_RECORD(McpOutcome);
};

// The block of a result, or none for a plain success. read: the tool only reads.
std::optional<McpOutcome> mcpOutcomeOf(const std::string& request_id, bool read,
                                       const PluginCallOutcome& result);
// The block of a result that carries an execution record.
std::optional<McpOutcome> mcpExecutionOutcome(const std::string& request_id, bool read,
                                              const plugin::Execution& execution);
// The result of a failed plug-in call: its agent-facing text, the error flag and any
// execution record in the error's chain.
PluginCallOutcome pluginErrorOutcome(const Error& err);
// The text an agent reads for a failed plug-in call: the error's text without the
// sentinel words ("bad request", "not found", "not ready") at its start or end.
std::string pluginMessage(const Error& err);

// The result object of a plugins.mcp.call reply: content, is_error and, unless the result is
// a plain success, {"outcome":...}.
std::string encodeMcpCallResult(const std::string& request_id, bool read,
                                const PluginCallOutcome& result);

// The daemon's own tools (kevro_diagnostics, session_watch_status, message_pin); none when
// the name is not one of them.
std::optional<PluginCallOutcome> callBuiltinMCPTool(Server& srv, const ToolCallContext& call,
                                                    const McpSession& sess, const std::string& tool,
                                                    std::string_view args);

// The call of a plug-in tool from the calling pane's MCP session, with the arguments as
// the agent sent them (request_id already taken out). "no tool %q" (not_found) for a tool
// the pane is not served; refusals an agent can correct come back as results with the error
// flag, so nothing ran. While its card waits for a person the call holds no thread; sess
// must outlive the task.
Task<Result<PluginCallOutcome>> callPluginTool(Server& srv, ToolCallContext call,
                                               const McpSession& sess, std::string tool,
                                               std::string args);

}  // namespace rorara::server
