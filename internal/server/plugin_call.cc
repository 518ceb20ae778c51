#include "internal/server/plugin_call.h"

#include <map>

#include "internal/base/format.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/context.h"
#include "internal/plugin/registry.h"
#include "internal/server/agent_panes.h"
#include "internal/server/mcp_sessions.h"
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

Error NoTool(const std::string& tool) { return Coded("not_found", "no tool " + Quote(tool)); }

// What a plug-in's own answer came to: its text, and the error flag when the command it
// started did not end well.
PluginCallOutcome FromCallResult(const plugin::CallResult& r) {
  PluginCallOutcome out;
  out.content = r.text;
  out.execution = r.execution;
  if (r.execution && r.execution->phase != "running") {
    bool clean = r.execution->phase == "exited" && r.execution->exit_code == 0;
    out.is_error = !clean;
  }
  return out;
}

// Takes approval_id out of an argument object; other input is kept as it is.
std::string WithoutApprovalID(std::string_view args) {
  std::map<std::string, json::Raw> members;
  if (json::Decode(args, members) || !members.count("approval_id")) return std::string(args);
  members.erase("approval_id");
  auto out = plugin::callguard::marshalArgs(members);
  return out.ok() ? *out : std::string(args);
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

Result<PluginCallOutcome> callPluginTool(Server& srv, const ToolCallContext& call,
                                         const McpSession& sess, const std::string& tool,
                                         std::string_view args) {
  // The approval pipeline (policy, standing grants, cards and their answers, audit lines)
  // takes over from here; until it exists a served tool runs as the plug-in answers it.
  plugin::Registry& registry = srv.plugins();
  auto [workspace, in_workspace] = srv.store()->WorkspaceIDForPane(sess.pane_id);
  if (!in_workspace) return NoTool(tool);
  auto found = registry.FindTool(tool);
  if (!found || !registry.Enabled(found->plugin_id) ||
      registry.Effective(found->plugin_id, tool, workspace) == "off") {
    return NoTool(tool);
  }
  std::shared_ptr<plugin::Plugin> p = registry.Get(found->plugin_id);
  if (!p || !srv.agents().runIfAny(sess.pane_id)) return NoTool(tool);

  std::string schema = found->tool.input_schema.text;
  std::string stripped = WithoutApprovalID(args);
  if (!plugin::callguard::checkAgentReason(schema, stripped)) {
    PluginCallOutcome out;
    out.content = "reason is required: one or two sentences on what this call will do and why";
    out.is_error = true;
    return out;
  }
  plugin::callguard::SplitReason split = plugin::callguard::splitAgentReason(schema, stripped);

  plugin::WorkspaceRef ws;
  ws.id = workspace;
  for (const auto& w : srv.store()->SnapshotRev().state.workspaces) {
    if (w.id == workspace) ws.name = w.name;
  }
  if (auto pane = srv.store()->GetPane(sess.pane_id)) ws.caller_cwd = pane->cwd;
  ws.caller_pane = sess.pane_id;
  ws.caller_vendor = sess.provider;
  auto r = p->Call(plugin::CallContext(call.ctx), tool, split.args, ws);
  if (!r.ok()) return pluginErrorOutcome(r.error());
  return FromCallResult(*r);
}

}  // namespace rorara::server
