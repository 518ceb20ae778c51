#include "internal/server/plugins/terminal_retired.h"

#include <set>

#include "internal/base/log.h"
#include "internal/plugin/terminal/read.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

bool retiredHelpers::add(const std::function<bool()>& owner_alive, retiredHelper rec) {
  std::lock_guard lock(mu_);
  if (owner_alive && !owner_alive()) return false;
  std::vector<retiredHelper>& list = by_owner_[rec.owner];
  if (list.size() >= kPerOwner) list.erase(list.begin(), list.end() - (kPerOwner - 1));
  list.push_back(std::move(rec));
  return true;
}

void retiredHelpers::remove(const std::string& owner, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return;
  for (auto r = it->second.begin(); r != it->second.end(); ++r) {
    if (r->pane_id == pane_id) {
      it->second.erase(r);
      break;
    }
  }
  if (it->second.empty()) by_owner_.erase(it);
}

std::optional<retiredHelper> retiredHelpers::lookup(const std::string& owner,
                                                    const std::string& pane_id) {
  std::lock_guard lock(mu_);
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return std::nullopt;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->pane_id == pane_id) return *r;
  }
  return std::nullopt;
}

void retiredHelpers::dropOwner(const std::string& owner) {
  std::lock_guard lock(mu_);
  by_owner_.erase(owner);
}

// ---- Server ---------------------------------------------------------------------------

std::string Server::helperOutput(const std::string& pane_id,
                                 const std::shared_ptr<term::Session>& s, int64_t cols) {
  std::string bytes;
  if (s) {
    std::shared_ptr<const std::string> history = s->History();
    term::Snapshot ring = s->ring().Snap();
    bytes.reserve((history ? history->size() : 0) + ring.data.size());
    if (history) bytes.append(*history);
    bytes.append(ring.data);
  } else if (auto saved = paneHistory(pane_id)) {
    bytes = std::move(*saved);
  }
  return plugin::terminal::RenderOutput(bytes, cols > 0 ? static_cast<int>(cols) : 80);
}

namespace {

// Whether a finished pane is its opener's own helper, given its record in the driver
// registry (whose mutex the caller holds).
bool ownHelperLocked(state::Store& store, const state::Pane& p,
                     const std::optional<state::PaneDriver>& driver, bool restored) {
  if (p.kind != state::kKindTerminal || p.opened_by.empty()) return false;
  std::optional<state::Pane> opener = store.GetPane(p.opened_by);
  if (!opener || opener->kind != state::kKindAgent) return false;
  auto [tab, has_tab] = store.TabIDForPane(p.id);
  auto [opener_tab, has_opener_tab] = store.TabIDForPane(p.opened_by);
  if (!has_tab || !has_opener_tab || tab != opener_tab) return false;
  if (!driver) return restored;
  return driver->state == "agent" && driver->agent_pane == p.opened_by;
}

}  // namespace

bool Server::retireOwnHelperLocked(const std::string& pane_id, std::optional<int64_t> exit_code,
                                   const std::string& output, bool restored) {
  return drivers_->underLock([&](const PaneDrivers::Locked& reg) {
    std::optional<state::Pane> p = store_->GetPane(pane_id);
    if (!p || p->status != "exited" || !ownHelperLocked(*store_, *p, reg.driverOf(pane_id), restored)) {
      return false;
    }
    const std::string owner = p->opened_by;
    if (!restored) {
      retiredHelper rec{.pane_id = pane_id,
                        .owner = owner,
                        .title = p->title,
                        .output = output,
                        .exit_code = exit_code,
                        .at = std::chrono::system_clock::now()};
      if (!retired_->add([&] { return store_->GetPane(owner).has_value(); }, std::move(rec))) {
        return false;
      }
    }
    if (Error err = store_->DeletePane(pane_id)) {
      if (!restored) retired_->remove(owner, pane_id);
      Logf("kevro: retire helper pane {}: {}", pane_id, err);
      return false;
    }
    return true;
  });
}

void Server::retireExitedHelper(const std::string& pane_id) {
  if (!isKeptOnExit(pane_id) || shuttingDown()) return;
  std::optional<state::Pane> p = store_->GetPane(pane_id);
  if (!p || p->status != "exited") return;
  std::string output = helperOutput(pane_id, session(pane_id), p->cols);
  bool removed = false;
  {
    std::lock_guard lifecycle(terminal_lifecycle_mu_);
    removed = retireOwnHelperLocked(pane_id, p->exit_code, output, false);
  }
  if (removed) closeSession(pane_id);
}

bool Server::reconcileRestoredHelpers(const std::set<std::string>& resuming) {
  state::StateSnapshot snap = store_->SnapshotRev();
  std::vector<std::string> removed;
  for (const state::Workspace& w : snap.state.workspaces) {
    for (const state::Tab& t : w.tabs) {
      for (const state::Pane& p : t.panes) {
        if (resuming.contains(p.id)) continue;
        const bool restored_helper = p.kind == state::kKindTerminal && !p.opened_by.empty() &&
                                     p.status == "exited" && p.helper && !p.helper_touched &&
                                     !session(p.id);
        if (!restored_helper) continue;
        std::lock_guard lifecycle(terminal_lifecycle_mu_);
        if (shuttingDown()) break;
        if (retireOwnHelperLocked(p.id, std::nullopt, "", true)) removed.push_back(p.id);
      }
    }
  }
  for (const std::string& id : removed) closeSession(id);
  if (removed.empty()) return false;
  Logf("kevro: resume: retired {} finished helper panes", removed.size());
  return true;
}

}  // namespace rorara::server
