// The audit lines of one call: the pending line before a card, the run line and its
// completion (written by the registry around the run), and the final line of a call that
// ends without running.
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"

namespace rorara::server {

std::string auditDecision(const std::string& decision) {
  return decision == "always_workspace" ? "always" : decision;
}

std::string callSummary(const pluginCall& c, const plugin::Preview& pv) {
  if (!c.fixed_summary.empty()) return c.fixed_summary;
  if (!pv.command_line.empty()) return pv.command_line;
  if (c.preview_failed) return c.tool.name + " (preview failed)";
  if (!c.args.empty()) {
    if (auto compact = json::Compact(c.args); compact.ok()) {
      std::string args = *std::move(compact);
      if (args.size() > 256) {
        // Cut at the start of a UTF-8 character.
        size_t cut = 256;
        while (cut > 0 && (static_cast<unsigned char>(args[cut]) & 0xC0) == 0x80) --cut;
        args = args.substr(0, cut) + "...";
      }
      return c.tool.name + " " + args;
    }
  }
  return c.tool.name;
}

plugin::audit::Line auditLine(const pluginCall& c, const std::string& decision,
                              const plugin::Preview& pv) {
  plugin::audit::Line line;
  line.initiator = "agent";
  line.event = c.tool.name;
  line.plugin = c.plugin_id;
  line.run = c.run_id;
  line.pane = c.pane_id;
  line.workspace = c.workspaceID();
  line.provider = c.provider;
  line.device = c.answered_by;
  line.summary = callSummary(c, pv);
  line.decision = auditDecision(decision);
  line.reason = c.reason;
  line.cmd = pv.command_line;
  line.login_grants = c.login_grants;
  if (decision == "terminal" && !c.terminal.used.empty()) line.terminal_grants = {c.terminal.used};
  if (decision == "workspace_secret" && !c.secret.used.empty()) {
    line.secret_grants = {c.secret.used};
  }
  if (decision == "session") {
    std::string key = !c.session_used.empty() ? c.session_used : pv.remember_key;
    if (!key.empty()) line.session_grants = {c.tool.name + ":" + key};
  }
  return line;
}

Error pendingLine(pluginCall& c, const plugin::Preview& pv) {
  std::shared_ptr<plugin::audit::Log> log = c.srv->plugins().Audit(c.plugin_id);
  if (!log) return Coded("not_found", "no plugin " + Quote(c.plugin_id));
  if (Error err = log->Append(auditLine(c, "pending", pv))) {
    return Coded("conflict",
                 fmt::format("plugin audit log cannot be written: {}: {}", log->Path(), err));
  }
  return {};
}

void finalLine(Server& srv, const pluginCall& c, const std::string& decision,
               const std::string& command_line) {
  std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(c.plugin_id);
  if (!log) return;
  plugin::Preview pv;
  pv.command_line = command_line;
  if (Error err = log->Append(auditLine(c, decision, pv))) {
    Logf("kevro: plugin {}: the audit line cannot be written: {}", c.plugin_id, err);
  }
}

}  // namespace rorara::server
