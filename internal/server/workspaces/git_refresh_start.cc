#include "internal/git/repo.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/git_refresh.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

void Server::StartGitRefresh() {
  std::shared_ptr<gitRefresher> r;
  {
    std::lock_guard lock(mu_);
    if (git_refresh_) return;
    r = std::make_shared<gitRefresher>(
        storeGitStore(store_), [this] { return livePaneIDs(); }, git::ReadRepo,
        [this] { broadcastState(); }, gitRefresher::kTimeout);
    r->admit = [this](const Context& ctx) { return native_admission_.background(ctx); };
    r->readOrigin = git::ReadOrigin;
    git_refresh_ = r;
  }
  r->start(gitRefresher::kTick);
}

void Server::stopGitRefresh() {
  std::shared_ptr<gitRefresher> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(git_refresh_);
  }
  if (r) r->stop();
}

void Server::gitRefreshWorkspace(const std::string& workspace_id) {
  std::shared_ptr<gitRefresher> r;
  {
    std::lock_guard lock(mu_);
    r = git_refresh_;
  }
  if (r) r->trigger(workspace_id);
}

void Server::gitTouched(const std::string& pane_id) {
  {
    std::lock_guard lock(mu_);
    if (!git_refresh_) return;
  }
  auto [id, found] = store_->WorkspaceIDForPane(pane_id);
  if (found) gitRefreshWorkspace(id);
}

std::set<std::string> Server::livePaneIDs() const {
  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  // Agent runs join these once the agent runtime keeps them.
  for (const auto& [id, session] : sessions_) ids.insert(id);
  return ids;
}

}  // namespace rorara::server
