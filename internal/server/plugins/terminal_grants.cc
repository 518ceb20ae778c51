#include "internal/server/plugins/terminal_grants.h"

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/time.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/grants.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/registry.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"

namespace rorara::server {

std::string terminalGrantFor(Server& srv, const std::string& workspace_id) {
  if (workspace_id.empty()) return {};
  std::optional<state::PluginSettings> settings = srv.plugins().Settings("terminal");
  if (!settings) return {};
  for (const plugin::TerminalGrant& g :
       plugin::DecodeGrants<plugin::TerminalGrant>(settings->terminal_grants)) {
    if (g.workspace_id == workspace_id && g.machine_id == srv.machine().id) return g.id;
  }
  return {};
}

Result<std::string> storeTerminalGrant(Server& srv, const std::string& workspace_id) {
  if (workspace_id.empty()) return plugin::ErrCallChanged;
  if (std::string id = terminalGrantFor(srv, workspace_id); !id.empty()) return id;
  Result<std::string> bytes = TryRandomBytes(8);
  if (!bytes.ok()) return Errorf("cannot mint a terminal helper grant id: {}", bytes.error());
  plugin::TerminalGrant g;
  g.id = "tg_" + Hex(*bytes);
  g.workspace_id = workspace_id;
  g.machine_id = srv.machine().id;
  g.created_at = UnixMilli(std::chrono::system_clock::now());
  plugin::Change change;
  change.set_terminal_grant = g;
  RETURN_IF_ERROR(storePluginChange(srv, "terminal", change));
  return g.id;
}

grantFold foldTerminal(pluginCall& c, const plugin::GrantRequest* req) {
  if (!req || !req->own_finished || c.plugin_id != "terminal" ||
      (c.tool.name != "terminal_read" && c.tool.name != "terminal_close")) {
    return {};
  }
  if (std::string id = terminalGrantFor(*c.srv, c.workspaceID()); !id.empty()) {
    return {.used = id};
  }
  return {.offer = !req->grant_only && req->kind == "grant"};
}

namespace {

std::optional<plugin::GrantRequest> NeedsAgain(pluginCall& c) {
  auto* g = dynamic_cast<plugin::Granter*>(c.plugin.get());
  if (!g) return std::nullopt;
  Result<plugin::GrantNeed> need = g->NeedsGrant(c.tool.name, c.args, workspace(c));
  if (!need.ok() || !need->needed || !need->request) return std::nullopt;
  return need->request;
}

}  // namespace

bool terminalStillHolds(pluginCall& c) {
  if (c.terminal.used.empty()) return false;
  std::optional<plugin::GrantRequest> req = NeedsAgain(c);
  return req && foldTerminal(c, &*req).used == c.terminal.used;
}

bool terminalStillOffered(pluginCall& c) {
  if (!c.terminal.offer || !c.grant_first) return false;
  std::optional<plugin::GrantRequest> req = NeedsAgain(c);
  if (!req || req->pane_id != c.grant_first->pane_id) return false;
  grantFold now = foldTerminal(c, &*req);
  return now.offer || !now.used.empty();
}

}  // namespace rorara::server
