// The answers of the call ledger that run nothing: a repeat of a recorded call and a
// request id used for another call.
#include <fmt/format.h>

#include "internal/base/time.h"
#include "internal/server/mcp/mcp_ledger.h"
#include "internal/server/plugins/plugin_call.h"

namespace rorara::server {

PluginCallOutcome mcpRepeatOutcome(const mcpCallRecord& prior) {
  const std::string at = FormatRFC3339(prior.finished);
  PluginCallOutcome out;
  if (prior.status == "ok" && !prior.running_in.empty()) {
    const std::string& pane = prior.running_in;
    out.content = fmt::format(
        "already started: the {} call with request_id {} started a command that was still "
        "running in pane {} when it answered; it was not started again. Follow it with "
        "terminal_read on {}.",
        prior.tool, prior.request_id, pane, pane);
    out.execution = plugin::Execution{
        .phase = "running",
        .started = "yes",
        .ended = "unknown",
        .handle = pane,
        .next = "follow it with terminal_read on " + pane + "; it was not started again"};
  } else if (prior.status == "ok") {
    out.content = fmt::format(
        "already applied: the {} call with request_id {} finished at {}; it was not run again.",
        prior.tool, prior.request_id, at);
    out.already_applied = true;
  } else if (prior.status == "unknown") {
    out.content = fmt::format(
        "the {} call with request_id {} ended at {} without a known end (it may still be "
        "running or may have finished); it was not run again. Check what it would have changed "
        "first; to run it again deliberately, use a new request_id.",
        prior.tool, prior.request_id, at);
    out.status = "unknown";
    out.is_error = true;
  } else {
    out.content = fmt::format(
        "a {} call with request_id {} is still in progress (phase {}); it was not started again. "
        "Reconcile with kevro_diagnostics instead of calling again.",
        prior.tool, prior.request_id, prior.phase);
    out.status = "unknown";
    out.is_error = true;
  }
  return out;
}

PluginCallOutcome mcpConflictOutcome(const mcpCallRecord& prior) {
  PluginCallOutcome out;
  out.status = "error";
  out.is_error = true;
  out.content = fmt::format(
      "request_id {} already used for a different call ({}, with other arguments); nothing ran. "
      "To repeat that call send exactly the same arguments; for a new call use a new "
      "request_id.",
      prior.request_id, prior.tool);
  return out;
}

}  // namespace rorara::server
