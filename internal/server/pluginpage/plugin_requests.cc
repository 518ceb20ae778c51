// plugins.settings and plugins.options: the settings change a client asks for, checked and
// stored through the settings pipeline, and the entries of a command's picker.
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/context.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_table.h"
#include "internal/server/pluginpage/plugin_page.h"
#include "internal/server/external/external.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

bool Present(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

// A prefix, "_" and 16 lowercase hex digits.
bool GrantIDOf(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 17 || !id.starts_with(prefix) || id[prefix.size()] != '_') {
    return false;
  }
  for (char c : id.substr(prefix.size() + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct overrideParam {
  std::string tool, workspace_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tool", &overrideParam::tool),
                           json::Field("workspace_id", &overrideParam::workspace_id));
  }
};

struct accessParam {
  std::string plugin;
  std::map<std::string, std::string> tools;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("plugin", &accessParam::plugin),
                           json::Field("tools", &accessParam::tools));
  }
};

struct revocation {
  std::string ControlRequest::*key;
  std::string_view name, plugin, prefix, noun;
  std::string plugin::Change::*into;
};

}  // namespace

Result<plugin::Change> pluginChangeFrom(const ControlRequest& req) {
  plugin::Change c;
  c.enabled = req.enabled;
  if (Present(req.values)) RETURN_IF_ERROR(json::Decode(req.values.text, c.values));
  c.workspace_id = req.workspace_id;
  if (Present(req.workspace_values)) {
    RETURN_IF_ERROR(json::Decode(req.workspace_values.text, c.workspace_values));
  }
  for (const auto& [tool, policy] : req.tool_policies) c.tool_policies[tool] = policy;
  if (Present(req.clear_override)) {
    overrideParam o;
    RETURN_IF_ERROR(json::Decode(req.clear_override.text, o));
    if (o.tool.empty() || o.workspace_id.empty()) {
      return BadRequest("clear_override needs both tool and workspace_id");
    }
    c.clear_override = plugin::OverrideRef{o.tool, o.workspace_id};
  }
  if (Present(req.workspace_access)) {
    if (req.workspace_id.empty()) return BadRequest("workspace_access needs workspace_id");
    accessParam a;
    RETURN_IF_ERROR(json::Decode(req.workspace_access.text, a));
    if (!a.plugin.empty() || !a.tools.empty()) {
      c.workspace_access = plugin::AccessChange{a.plugin, a.tools};
    }
  }
  static const revocation kRevocations[] = {
      {&ControlRequest::revoke_login_grant, "revoke_login_grant", "ssh", "lg", "remembered login",
       &plugin::Change::revoke_login_grant},
      {&ControlRequest::revoke_read_only_grant, "revoke_read_only_grant", "ssh", "ro",
       "read-only grant", &plugin::Change::revoke_read_only_grant},
      {&ControlRequest::revoke_host_grant, "revoke_host_grant", "ssh", "hg", "host grant",
       &plugin::Change::revoke_host_grant},
      {&ControlRequest::revoke_download_grant, "revoke_download_grant", "ssh", "dg",
       "download grant", &plugin::Change::revoke_download_grant},
      {&ControlRequest::revoke_terminal_grant, "revoke_terminal_grant", "terminal", "tg",
       "terminal helper grant", &plugin::Change::revoke_terminal_grant},
      {&ControlRequest::revoke_secret_grant, "revoke_secret_grant", "terminal", "sg",
       "workspace secret grant", &plugin::Change::revoke_secret_grant},
      {&ControlRequest::revoke_browser_login_grant, "revoke_browser_login_grant", "browser", "bl",
       "workspace browser login grant", &plugin::Change::revoke_browser_login_grant},
  };
  for (const revocation& r : kRevocations) {
    const std::string& id = req.*r.key;
    if (id.empty()) continue;
    if (req.plugin != r.plugin) {
      return BadRequest(fmt::format("{} is only for the {} plugin", r.name, r.plugin));
    }
    if (!GrantIDOf(id, r.prefix)) {
      return BadRequest(fmt::format("{} must be a {} id ({}_ and 16 hex)", r.name, r.noun, r.prefix));
    }
    c.*r.into = id;
  }
  return c;
}

HandlerResult setPluginSettings(ControlHost& host, ControlRequest& req) {
  if (req.plugin.empty()) return Fail(BadRequest("plugin is required"));
  Server* srv = host.mcpServer();
  if (!srv) return Fail(Coded("not_found", "no plugin " + Quote(req.plugin)));
  Result<plugin::Change> change = pluginChangeFrom(req);
  if (!change.ok()) return Fail(change.error());
  if (Present(req.workspace_access) && !workspaceNames(*srv).count(req.workspace_id)) {
    return Fail(Coded("not_found", "no workspace " + req.workspace_id));
  }
  // Turning an installed plug-in on approves exactly the files the person reviewed.
  const bool external = srv->externals().has(req.plugin);
  if (Error err = srv->externals().approve(req.plugin, req.digest, *change)) return Fail(err);
  Result<std::string> warning = storePluginSettingsAs(*srv, req.plugin, *change);
  if (!warning.ok()) return Fail(warning.error());
  if (external) srv->externals().scan();
  // Marking fleet overrides and syncing shared workspaces wait for the fleet; a failed mark
  // would leave the stored change standing, so it is only logged.
  json::Writer w;
  w.BeginObject();
  if (!warning->empty()) {
    w.Key("audit_warning");
    w.String(*warning);
  }
  w.EndObject();
  return HandlerResult{w.Take()};
}

Result<std::shared_ptr<plugin::Plugin>> namedPlugin(Server& srv, const ControlRequest& req) {
  if (req.plugin.empty()) return BadRequest("plugin is required");
  std::shared_ptr<plugin::Plugin> p = srv.plugins().Get(req.plugin);
  if (!p) return Coded("not_found", "no plugin " + Quote(req.plugin));
  return p;
}

std::string pluginScope(Server& srv, const ControlRequest& req) {
  std::shared_ptr<plugin::Plugin> p = srv.plugins().Get(req.plugin);
  if (!p) return "machine";
  const std::string id = CommandID(req);
  for (const plugin::Command& c : p->Manifest().commands) {
    if (c.id == id) return c.scope == "terminal" ? "terminal" : "machine";
  }
  return "machine";
}

HandlerResult pluginOptions(ControlHost& host, ControlRequest& req) {
  Server* srv = host.mcpServer();
  if (!srv) return Fail(BadRequest("plugin is required"));
  Result<std::shared_ptr<plugin::Plugin>> p = namedPlugin(*srv, req);
  if (!p.ok()) return Fail(p.error());
  const std::string id = CommandID(req);
  std::optional<plugin::Command> cmd;
  for (const plugin::Command& c : (*p)->Manifest().commands) {
    if (c.id == id) {
      cmd = c;
      break;
    }
  }
  if (!cmd) {
    return Fail(Coded("not_found", fmt::format("{} has no command {}", req.plugin, Quote(id))));
  }
  if (cmd->picker.empty()) return Fail(BadRequest(fmt::format("command {} has no picker", Quote(id))));
  if (!srv->plugins().Enabled(req.plugin)) return Fail(Coded("conflict", req.plugin + " is disabled"));
  plugin::CallContext ctx(req.ctx);
  Result<std::vector<plugin::Option>> options =
      (*p)->Options(ctx, cmd->picker, req.query, pluginWorkspace(*srv, req.plugin, req.workspace_id));
  if (!options.ok()) return Fail(pluginError(options.error()));
  if (options->size() > 50) options->resize(50);
  json::Writer w;
  w.BeginObject();
  w.Key("options");
  if (Error err = json::EncodeInto(w, *options)) return Fail(err);
  w.EndObject();
  return HandlerResult{w.Take()};
}

}  // namespace rorara::server
