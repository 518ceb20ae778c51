// Saved scrollback of terminal panes: every 30 s the output ring of each live terminal
// session whose output moved is written to the pane's history file, and a resumed pane
// starts with that file as its saved history.
#include "internal/base/log.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace {

bool HistoryOn(const state::Store& store) {
  return store.GetSettings().terminal_history.value_or(true);
}

}  // namespace

PaneRuntime::PaneRuntime(const std::string& state_path) {
  if (!state_path.empty()) {
    history = std::make_unique<history::Store>(history::DirForStateFile(state_path));
  }
  resume_wait = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

void Server::StartHistorySave() {
  std::lock_guard lock(panes_->saver_mu);
  if (panes_->saver.joinable()) return;
  auto interval = panes_->history_interval;
  panes_->saver = std::jthread([this, interval](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, st, interval, [] { return false; }) || st.stop_requested()) return;
      lock.unlock();
      saveTerminalHistory();
    }
  });
}

void Server::saveTerminalHistory() {
  auto leave = native_admission_.enterFlag(false);
  if (!leave.ok()) return;
  if (panes_->history && HistoryOn(*store_)) {
    std::map<std::string, std::shared_ptr<term::Session>> live;
    {
      std::lock_guard lock(mu_);
      live = sessions_;
    }
    for (auto& [id, s] : live) {
      auto pane = store_->GetPane(id);
      if (!pane || pane->kind != state::kKindTerminal) continue;
      savePaneHistory(id, *s);
    }
  }
  (*leave)();
}

void Server::savePaneHistory(const std::string& pane_id, term::Session& s) {
  uint64_t seq = s.ring().LastSeq();
  {
    std::lock_guard lock(mu_);
    auto it = history_saved_.find(pane_id);
    if (seq == (it == history_saved_.end() ? 0 : it->second)) return;
  }
  std::lock_guard hold(panes_->history_mu);
  if (!HistoryOn(*store_) || !store_->GetPane(pane_id)) return;
  term::Snapshot snap = s.ring().Snap();
  if (Error err = panes_->history->Save(pane_id, snap.data)) {
    Logf("kevro: store history of pane {}: {}", pane_id, err);
    return;
  }
  std::lock_guard lock(mu_);
  history_saved_[pane_id] = seq;
}

void Server::forgetHistory(const std::string& pane_id) {
  {
    std::lock_guard lock(mu_);
    history_saved_.erase(pane_id);
  }
  if (!panes_->history) return;
  std::lock_guard hold(panes_->history_mu);
  panes_->history->Delete(pane_id);
}

void Server::clearStoredHistory() {
  {
    std::lock_guard hold(panes_->history_mu);
    if (panes_->history) panes_->history->DeleteAll();
  }
  std::map<std::string, std::shared_ptr<term::Session>> live;
  {
    std::lock_guard lock(mu_);
    history_saved_.clear();
    live = sessions_;
  }
  for (auto& [id, s] : live) s->SetHistory(nullptr);
}

std::optional<std::string> Server::paneHistory(const std::string& pane_id) {
  if (!panes_->history || !HistoryOn(*store_)) return std::nullopt;
  return panes_->history->Load(pane_id);
}

}  // namespace rorara::server
