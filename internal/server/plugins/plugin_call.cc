#include "internal/server/plugins/plugin_call.h"

#include <map>

#include "internal/base/format.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/context.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {

constexpr auto O = json::kOmitEmpty;

RORARA_JSON_FIELDS(McpOutcome, json::Field("status", &S::status),
                   json::Field("request_id", &S::request_id, O),
                   json::Field("approval_id", &S::approval_id, O),
                   json::Field("reason", &S::reason, O), json::Field("retry_safe", &S::retry_safe),
                   json::Field("already_applied", &S::already_applied, O),
                   json::Field("execution", &S::execution, O));

namespace {

struct McpCallReply {
  std::string content;
  bool is_error = false;
  std::optional<McpOutcome> outcome;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &McpCallReply::content),
                           json::Field("is_error", &McpCallReply::is_error),
                           json::Field("outcome", &McpCallReply::outcome, O));
  }
};

McpOutcome Block(std::string status, const std::string& request_id, std::string reason,
                 bool retry_safe) {
  McpOutcome o;
  o.status = std::move(status);
  o.request_id = request_id;
  o.reason = std::move(reason);
  o.retry_safe = retry_safe;
  return o;
}

}  // namespace

std::optional<McpOutcome> mcpExecutionOutcome(const std::string& request_id, bool read,
                                              const plugin::Execution& e) {
  std::optional<McpOutcome> o;
  if (e.phase == "exited") {
    if (e.exit_code == 0) return std::nullopt;
    o = Block("error", request_id,
              e.exit_code ? "the command ran and exited nonzero; the exit code stands whatever "
                            "the output says"
                          : "the command ended without a known exit code; do not read success "
                            "into its output",
              read);
  } else if (e.phase == "refused") {
    o = Block("error", request_id,
              "refused before anything ran; the text above names what to correct", true);
  } else if (e.phase == "running") {
    o = Block("ok", request_id,
              "the command is still running; follow it where execution.handle names instead of "
              "starting it again",
              read);
  } else if (e.phase == "timed_out" || e.phase == "disconnected") {
    o = Block("unknown", request_id,
              "the command's end is unknown: it may still be running or may have finished; "
              "check what it would have changed before running it again",
              read);
  } else if (e.phase == "launch_failed") {
    o = Block("error", request_id,
              "the command could not be started, so it never ran; the text above says why", true);
  } else {
    return std::nullopt;
  }
  o->execution = e;
  return o;
}

std::optional<McpOutcome> mcpOutcomeOf(const std::string& request_id, bool read,
                                       const PluginCallOutcome& r) {
  if (r.execution && r.status.empty() && !r.already_applied) {
    return mcpExecutionOutcome(request_id, read, *r.execution);
  }
  if (r.status == "awaiting_approval") {
    McpOutcome o = Block("awaiting_approval", request_id,
                         "the person has not answered yet; nothing ran and the card stays "
                         "pending. Their answer wakes you; then call again with approval_id",
                         true);
    o.approval_id = r.approval_id;
    return o;
  }
  if (r.status == "cancelled") {
    return Block("cancelled", request_id,
                 "the request was withdrawn before anyone answered; nothing ran", true);
  }
  if (r.already_applied) {
    McpOutcome o = Block("ok", request_id,
                         "a call with this request_id already finished; it was not run again",
                         true);
    o.already_applied = true;
    return o;
  }
  if (r.status == "unknown") return Block("unknown", request_id, r.content, false);
  if (r.status == "error") return Block("error", request_id, r.content, true);
  if (r.is_error) {
    std::string reason = "the tool answered with an error, the text above says why";
    if (!read) reason += "; reconcile before calling again if it may have changed something";
    return Block("error", request_id, std::move(reason), read);
  }
  return std::nullopt;
}

std::string pluginMessage(const Error& err) {
  std::string text = err.text();
  for (std::string_view word : {"bad request", "not found", "not ready"}) {
    std::string prefix = std::string(word) + ": ";
    std::string suffix = ": " + std::string(word);
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    if (text.ends_with(suffix)) text.erase(text.size() - suffix.size());
  }
  return text;
}

PluginCallOutcome pluginErrorOutcome(const Error& err) {
  PluginCallOutcome out;
  out.content = pluginMessage(err);
  out.is_error = true;
  out.execution = plugin::ExecutionOf(err);
  return out;
}

std::string encodeMcpCallResult(const std::string& request_id, bool read,
                                const PluginCallOutcome& result) {
  McpCallReply reply{result.content, result.is_error, mcpOutcomeOf(request_id, read, result)};
  auto text = json::Encode(reply);
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace rorara::server
