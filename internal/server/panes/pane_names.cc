// Titles of panes and names of tabs: the text rules, the per-pane rename lock and the
// renames that clients and the programs inside panes ask for.
#include <fmt/format.h>

#include "internal/server/agents/codex_titles.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/textguard/textguard.h"

namespace rorara::server {

Result<std::string> sanitiseTitle(std::string_view field, std::string_view text) {
  auto clean = textguard::CleanTitle(field, text);
  if (!clean.ok()) return BadRequest(clean.error().text());
  return clean;
}

Result<std::string> sanitiseTabName(std::string_view name) {
  ASSIGN_OR_RETURN(std::string out, sanitiseTitle("name", name));
  if (out.empty()) return BadRequest("name is required");
  return out;
}

std::shared_ptr<std::mutex> PaneRuntime::renameLock(const std::string& pane_id, bool exists) {
  std::lock_guard lock(rename_mu_);
  if (auto it = rename_locks_.find(pane_id); it != rename_locks_.end()) return it->second;
  auto m = std::make_shared<std::mutex>();
  if (exists) rename_locks_[pane_id] = m;
  return m;
}

void PaneRuntime::dropRenameLock(const std::string& pane_id) {
  std::lock_guard lock(rename_mu_);
  rename_locks_.erase(pane_id);
}

Error Server::renamePane(const std::string& pane_id, const std::string& title) {
  if (pane_id.empty()) return BadRequest("pane_id is required");
  ASSIGN_OR_RETURN(std::string clean, sanitiseTitle("title", title));
  auto lock = panes_->renameLock(pane_id, store_->GetPane(pane_id).has_value());
  std::lock_guard hold(*lock);
  auto pane = store_->GetPane(pane_id);
  if (!pane) return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  std::string automatic;
  if (pane->kind == state::kKindTerminal) automatic = commandTitle(store_->PaneCommand(pane_id));
  // A Codex pane's title is its thread's name: the thread is named first, and a thread
  // whose rollout is still empty is named later.
  const bool codex = pane->agent && pane->agent->vendor == "codex" && !pane->agent->session_id.empty();
  bool deferred = false;
  if (codex) {
    if (clean.empty()) {
      return BadRequest("Codex cannot clear a session title through its current app-server API");
    }
    if (Error err = SyncCodexTitle(*this, *pane, clean)) {
      if (!CodexRolloutNotReady(err)) return err;
      deferred = true;
    }
  }
  RETURN_IF_ERROR(store_->SetPaneTitle(pane_id, clean, automatic));
  if (codex) {
    ClearCodexTitle(pane_id);
    if (deferred) {
      if (auto stored = store_->GetPane(pane_id)) DeferCodexTitle(*this, *stored);
    }
  }
  return {};
}

Error Server::renameTabOfPane(const std::string& pane_id, const std::string& name) {
  if (pane_id.empty()) return BadRequest("pane_id is required");
  ASSIGN_OR_RETURN(std::string clean, sanitiseTabName(name));
  auto [tab_id, found] = store_->TabIDForPane(pane_id);
  if (!found) return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  return store_->RenameTab(tab_id, clean);
}

}  // namespace rorara::server
