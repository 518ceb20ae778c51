// plugins.run and plugins.action: the command or action checked against the manifest and
// the plug-in's status, run between its two audit lines, a terminal pane opened when the
// result asks for one, and the result record answered.
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/plugin/context.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_table.h"
#include "internal/server/pluginpage/plugin_page.h"
#include "internal/server/external/external.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"
#include "internal/server/skills/skills.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"

namespace rorara::server {

std::string clampReason(std::string_view text) {
  std::string joined;
  bool gap = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    joined.push_back(c);
  }
  if (RuneCount(joined) > 80) return std::string(ClipRunes(joined, 79)) + "…";
  return joined;
}

std::string statusReason(const plugin::Status& st) {
  if (!st.summary.empty() && st.summary.find_first_of("/\\") == std::string::npos) {
    return clampReason(st.summary);
  }
  if (st.state == "locked") return "Locked: run Unlock first";
  if (st.state == "missing") return "Not set up: see the Tools page";
  return "Not working: see the Tools page";
}

std::string commandBlockedReason(const std::string& plugin_id, bool enabled,
                                 const plugin::Status& st, const plugin::Command& command) {
  if (!enabled) return plugin_id + " is turned off";
  if (st.state == "locked" && command.while_locked) return "";
  if (st.state != "missing" && st.state != "error" && st.state != "locked") return "";
  return statusReason(st);
}

std::vector<plugin::Action> pluginActions(const plugin::Manifest& m) {
  std::vector<plugin::Action> out = m.actions;
  if (!TrimSpace(m.skill).empty()) {
    out.push_back({.id = "install_skill_claude", .title = "Install agent skill for Claude"});
    out.push_back({.id = "install_skill_codex", .title = "Install agent skill for Codex"});
  }
  return out;
}

namespace {

struct pluginResultWire {
  std::string kind, value, label;
  int64_t clear_after_seconds = 0;
  std::string message;
  std::optional<plugin::InputField> field;
  std::string pane_id, tab_id;
  static constexpr auto JsonFields() {
    using S = pluginResultWire;
    constexpr uint32_t O = json::kOmitEmpty;
    return std::make_tuple(json::Field("kind", &S::kind), json::Field("value", &S::value, O),
                           json::Field("label", &S::label, O),
                           json::Field("clear_after_seconds", &S::clear_after_seconds, O),
                           json::Field("message", &S::message, O),
                           json::Field("field", &S::field, O),
                           json::Field("pane_id", &S::pane_id, O),
                           json::Field("tab_id", &S::tab_id, O));
  }
};

struct runAnswer {
  pluginResultWire result;
  std::string audit_warning;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("result", &runAnswer::result),
                           json::Field("audit_warning", &runAnswer::audit_warning, json::kOmitEmpty));
  }
};

using RunFn = std::function<Result<plugin::Result>()>;

struct ranRun {
  plugin::Result result;
  std::string pane_id;
  std::string warning;
};

// Opens the terminal pane a result asks for, in the request's tab.
Result<std::string> OpenPluginPane(Server& srv, const ControlRequest& req,
                                   const plugin::Result& r) {
  PaneCreateRequest pc;
  pc.tab_id = req.tab_id;
  pc.protocol = req.protocol;
  pc.scopes = req.scope_set;
  pc.opened_by = req.caller;
  ASSIGN_OR_RETURN(state::Pane pane, srv.openTerminalPane(r.argv, r.cwd, pc));
  srv.namePluginPane(pane.id, r.title);
  return pane.id;
}

// The run between its two audit lines; afterwards the cached status is forgotten and
// plugins.changed sent, whatever happened.
Result<ranRun> RecordThenRunAndOpen(Server& srv, const ControlRequest& req,
                                    plugin::audit::Line start, const RunFn& run) {
  struct After {
    Server& srv;
    const std::string& id;
    ~After() {
      srv.pluginCalls().status.forget(id);
      srv.broadcastPluginsChanged(id);
    }
  } after{srv, req.plugin};
  ranRun out;
  bool started = false;
  Error run_err;
  Error err = srv.plugins().RecordThenRun(req.plugin, std::move(start), [&] {
    started = true;
    plugin::RunOutcome outcome;
    Result<plugin::Result> r = run();
    if (r.ok() && r->kind == "pane") {
      Result<std::string> pane = OpenPluginPane(srv, req, *r);
      if (pane.ok()) {
        out.pane_id = *pane;
      } else {
        r = pane.error();
      }
    } else if (r.ok() && r->kind == "pane_view") {
      Result<std::string> pane = openPluginViewPane(srv, req, *r);
      if (pane.ok()) {
        out.pane_id = *pane;
      } else {
        r = pane.error();
      }
    }
    if (!r.ok()) {
      run_err = r.error();
      outcome.exit = 1;
      return std::make_pair(outcome, run_err);
    }
    out.result = *r;
    if (r->kind == "needs_input" && r->field) {
      outcome.asked = r->field->key;
    } else {
      outcome.exit = 0;
      outcome.summary = r->audit_summary;
    }
    return std::make_pair(outcome, Error());
  });
  std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(req.plugin);
  const std::string path = log ? log->Path() : "";
  if (!started) {
    return Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}", path, err));
  }
  if (run_err) return pluginError(run_err);
  if (const auto* a = As<plugin::ErrAuditAfterRun>(err)) {
    out.warning = fmt::format("plugin audit log cannot be written: {}: {}", path, a->err);
  }
  return out;
}

HandlerResult Answer(const ControlRequest& req, const ranRun& ran) {
  runAnswer a;
  const plugin::Result& r = ran.result;
  a.result = {r.kind, r.value, r.label, r.clear_after_seconds, r.message, r.field, "", ""};
  bool opened = r.kind == "pane" || r.kind == "pane_view";
  if (opened) {
    a.result.pane_id = ran.pane_id;
    a.result.tab_id = req.tab_id;
  }
  a.audit_warning = ran.warning;
  Result<std::string> text = json::Encode(a);
  if (!text.ok()) return Fail(text.error());
  HandlerResult h{*std::move(text)};
  h.changed = opened;
  return h;
}

Error PluginReady(Server& srv, plugin::Plugin& p, const ControlRequest& req,
                  const plugin::Command& cmd) {
  bool enabled = srv.plugins().Enabled(req.plugin);
  if (!enabled) return Coded("conflict", req.plugin + " is disabled");
  std::optional<plugin::Status> st = srv.pluginCalls().status.cached(req.plugin);
  if (!st) {
    st = p.Status(plugin::CallContext(req.ctx));
    srv.pluginCalls().status.note(req.plugin, *st);
  }
  std::string reason = commandBlockedReason(req.plugin, enabled, *st, cmd);
  if (!reason.empty()) {
    return Coded("conflict", fmt::format("{} is not ready: {}", req.plugin, reason));
  }
  return {};
}

}  // namespace

std::string CommandID(const ControlRequest& req) {
  return req.command.size() == 1 ? req.command.front() : std::string();
}

HandlerResult runPlugin(ControlHost& host, ControlRequest& req) {
  Server* srv = host.mcpServer();
  if (!srv) return Fail(BadRequest("plugin is required"));
  Result<std::shared_ptr<plugin::Plugin>> found = namedPlugin(*srv, req);
  if (!found.ok()) return Fail(found.error());
  std::shared_ptr<plugin::Plugin> p = *found;
  const plugin::Manifest m = p->Manifest();
  const std::string id = CommandID(req);
  const plugin::Command* cmd = nullptr;
  for (const plugin::Command& c : m.commands) {
    if (c.id == id) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) {
    return Fail(Coded("not_found", fmt::format("{} has no command {}", req.plugin, Quote(id))));
  }
  if (cmd->hidden) return Fail(BadRequest("this command only fills a picker"));
  if (Error err = PluginReady(*srv, *p, req, *cmd)) return Fail(err);
  const bool pane = cmd->result == "pane" || cmd->result == "pane_view";
  if (pane && req.tab_id.empty()) {
    return Fail(BadRequest(fmt::format("command {} opens a pane and needs tab_id", Quote(id))));
  }
  if (cmd->result == "pane_view" && !req.plugin_panes) {
    return Fail(BadRequest(
        fmt::format("command {} opens a plugin pane, and this client did not declare {} in hello",
                    Quote(id), Quote("plugin_panes"))));
  }
  plugin::WorkspaceRef ws = pluginWorkspace(*srv, req.plugin, req.workspace_id);
  std::optional<plugin::Option> option;
  if (!cmd->picker.empty() && !req.option_id.empty()) {
    Result<std::vector<plugin::Option>> options =
        p->Options(plugin::CallContext(req.ctx), cmd->picker, "", ws);
    if (!options.ok()) return Fail(pluginError(options.error()));
    for (const plugin::Option& o : *options) {
      if (o.id == req.option_id) {
        option = o;
        break;
      }
    }
    if (!option) {
      return Fail(Coded("not_found", fmt::format("{} has no option {}", id, Quote(req.option_id))));
    }
  }
  plugin::audit::CommandRun run;
  run.plugin = req.plugin;
  run.command = id;
  run.title = cmd->title;
  run.option = option ? option->label : "";
  run.initiator = "human";
  run.workspace = req.workspace_id;
  run.inputs = req.inputs;
  plugin::audit::Line start = plugin::audit::ForCommand(run);
  if (req.plugin == "ssh" && id == "connect") {
    if (auto it = req.inputs.find("direct"); it != req.inputs.end() && it->second == "true") {
      start.summary += ", direct";
    }
  }
  const std::string command_id = id;
  Result<ranRun> ran = RecordThenRunAndOpen(*srv, req, std::move(start), [&] {
    plugin::CallContext ctx = plugin::WithCaller(plugin::CallContext(req.ctx), req.caller);
    return p->Run(ctx, command_id, option, req.inputs, ws);
  });
  if (!ran.ok()) return Fail(ran.error());
  return Answer(req, *ran);
}

HandlerResult actPlugin(ControlHost& host, ControlRequest& req) {
  Server* srv = host.mcpServer();
  if (!srv) return Fail(BadRequest("plugin is required"));
  Result<std::shared_ptr<plugin::Plugin>> found = namedPlugin(*srv, req);
  if (!found.ok()) return Fail(found.error());
  std::shared_ptr<plugin::Plugin> p = *found;
  std::optional<plugin::Action> action;
  for (const plugin::Action& a : pluginActions(p->Manifest())) {
    if (a.id == req.action) {
      action = a;
      break;
    }
  }
  if (!action) {
    return Fail(Coded("not_found",
                      fmt::format("{} has no action {}", req.plugin, Quote(req.action))));
  }
  if (!srv->plugins().Enabled(req.plugin)) return Fail(Coded("conflict", req.plugin + " is disabled"));
  plugin::audit::CommandRun run;
  run.plugin = req.plugin;
  run.command = !action->audit_event.empty() ? action->audit_event : "action:" + action->id;
  run.title = action->title;
  run.initiator = "human";
  run.workspace = req.workspace_id;
  run.inputs = req.inputs;
  Result<ranRun> ran =
      RecordThenRunAndOpen(*srv, req, plugin::audit::ForCommand(run), [&]() -> Result<plugin::Result> {
        if (action->id == "install_skill_claude") return installPluginSkill("claude", p->Manifest());
        if (action->id == "install_skill_codex") return installPluginSkill("codex", p->Manifest());
        plugin::CallContext ctx = plugin::WithCaller(plugin::CallContext(req.ctx), req.caller);
        return p->Action(ctx, action->id, req.inputs);
      });
  if (!ran.ok()) return Fail(ran.error());
  return Answer(req, *ran);
}

}  // namespace rorara::server
