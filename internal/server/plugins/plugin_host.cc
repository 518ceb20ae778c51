// The plug-in registry of the server: made while the server is built, with the built-in
// plug-ins and the stored plug-in settings, and the plugins.changed event that tells
// clients and MCP shims that the tools on offer may have changed.
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/plugin/keepass/keepass.h"
#include "internal/plugin/registry.h"
#include "internal/plugin/ssh/ssh.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/terminal_host.h"
#include "internal/server/plugins/plugin_approvals.h"
#include "internal/server/server.h"
#include "internal/server/external/external.h"
#include "internal/server/pluginpage/plugin_probes.h"
#include "internal/base/format.h"
#include "internal/state/pane.h"
#include "internal/server/sessions/session_host.h"
#include "internal/server/artifacts/artifacts_host.h"
#include "internal/fsutil/paths.h"
#include "internal/state/store.h"

namespace rorara::server {

void Server::openPlugins() {
  const std::string& state = opts_.state_path;
  std::string dir = state.empty() ? "" : std::filesystem::path(state).parent_path().string();
  // The settings pipeline announces each stored change itself, after the state file write.
  plugins_ = std::make_shared<plugin::Registry>(dir);
  plugin_calls_ = std::make_shared<PluginCalls>(*this);
  approvals_ = std::make_shared<pendingApprovals>(pendingApprovalsPath(opts_.state_path));
  externals_ = std::make_shared<ExternalPlugins>(*this);
  probes_ = std::make_shared<pluginProbes>();
  // The WIP push of a pane writes the session plug-in's log, also before that plug-in
  // exists here; a daemon without a state folder keeps no logs.
  if (!dir.empty()) plugins_->OpenAudit("session");
  if (!opts_.administrator_mode) registerBuiltInPlugins();
}

void Server::registerBuiltInPlugins() {
  // The built-in plug-ins register here in their fixed order (tailscale, ssh, keepass,
  // browser, terminal, workspace, session, artifacts) as each one is built; a refused one
  // is logged as "kevro: register the <id> plugin: ERR" and the others go on.
  std::string state_dir;
  if (!opts_.state_path.empty()) {
    state_dir = fsutil::ParentPath(fsutil::CleanPath(opts_.state_path));
  }
  plugin::ssh::Options ssh_opts;
  ssh_opts.resolve_ssh = [](const Context&) -> Result<std::string> {
    return agent::procgroup::LookPath("ssh", nullptr);
  };
  ssh_opts.state_dir = state_dir;
  if (Error err = plugins_->Register(plugin::ssh::Plugin::New(std::move(ssh_opts)))) {
    Logf("kevro: register the ssh plugin: {}", err);
  }
  if (Error err = plugins_->Register(plugin::keepass::Plugin::New({.state_dir = state_dir}))) {
    Logf("kevro: register the keepass plugin: {}", err);
  }
  if (Error err = plugins_->Register(
          plugin::terminal::Plugin::New(std::make_shared<terminalHost>(*this)))) {
    Logf("kevro: register the terminal plugin: {}", err);
  }
  if (Error err = plugins_->Register(
          plugin::session::Plugin::New(std::make_shared<sessionHost>(*this)))) {
    Logf("kevro: register the session plugin: {}", err);
  }
  if (Error err = plugins_->Register(plugin::artifacts::Plugin::New(
          std::make_shared<artifactsHost>(*this), state_dir))) {
    Logf("kevro: register the artifacts plugin: {}", err);
  }
  for (const Error& problem : plugins_->Apply(store_->GetSettings().plugins)) {
    Logf("kevro: plugin settings: {}", problem);
  }
  dropBuiltinPanes();
  externals_->scan();
}

void Server::dropBuiltinPanes() {
  // Only built-in plug-ins are registered yet, so saved panes of installed ones stay.
  Result<std::vector<state::Pane>> dropped = store_->DropPluginPanes([&](const state::PanePlugin& p) {
    std::shared_ptr<plugin::Plugin> found = plugins_->Get(p.id);
    return found && !std::dynamic_pointer_cast<externalPlugin>(found);
  });
  if (!dropped.ok()) {
    Logf("kevro: drop saved built-in plugin panes: {}", dropped.error());
    return;
  }
  for (const state::Pane& pane : *dropped) {
    Logf("kevro: dropped saved pane {} of the built-in plugin {} (pane {}): built-in plugins have "
         "no panes",
         pane.id, pane.plugin ? pane.plugin->id : "", Quote(pane.plugin ? pane.plugin->pane : ""));
  }
}

void Server::broadcastPluginsChanged(const std::string& plugin_id) {
  std::string frame;
  if (plugin_id.empty()) {
    frame = EventFrame("plugins.changed", {});
  } else {
    json::Writer w;
    w.String(plugin_id);
    std::string quoted = w.Take();
    frame = EventFrame("plugins.changed", {{"plugin", quoted}});
  }
  broadcastWhere(2, {}, frame);
}

}  // namespace rorara::server
