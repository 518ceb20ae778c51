// Terminal panes that plug-ins and agent tools open: created through the ordinary pane
// creation path with all its checks, then named.
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/textguard/textguard.h"

namespace rorara::server {

Result<state::Pane> Server::openTerminalPane(const std::vector<std::string>& argv,
                                             const std::string& folder,
                                             const PaneCreateRequest& request) {
  PaneCreateRequest req;
  req.kind = std::string(state::kKindTerminal);
  req.tab_id = request.tab_id;
  req.command = argv;
  req.cwd = folder;
  req.protocol = request.protocol;
  req.scopes = request.scopes;
  req.keep_on_exit = request.keep_on_exit;
  req.opened_by = request.opened_by;
  ASSIGN_OR_RETURN(std::string reply, createPane(req));
  ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(reply));
  auto pane = doc.root().Find("pane");
  auto id = pane ? pane->Find("id") : std::nullopt;
  if (!id || !id->IsString()) return Errorf("pane creation answered no pane record");
  auto record = store_->GetPane(std::string(id->String()));
  if (!record) return Errorf("no pane {}: {}", id->String(), state::ErrNotFound);
  return *record;
}

void Server::namePluginPane(const std::string& pane_id, const std::string& title) {
  auto clean = sanitiseTitle("title", ClipRunes(title, textguard::kMaxTitle));
  if (!clean.ok() || clean->empty()) return;
  (void)renamePane(pane_id, *clean);
}

}  // namespace rorara::server
