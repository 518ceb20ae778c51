// Resume at start: the panes whose process was running when the daemon last stopped are
// started again, at most 64, one every 300 ms, in workspace, tab and pane order.
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace {

constexpr size_t kMaxResume = 64;
constexpr auto kResumeGap = std::chrono::milliseconds(300);

bool AutoRestartOn(const state::Store& store) {
  return store.GetSettings().auto_restart.value_or(true);
}

}  // namespace

bool Server::claimResume() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  panes_->restarts_in_flight.Add();
  return true;
}

void Server::ResumePanes() {
  auto leave = native_admission_.enterFlag(true);
  if (!leave.ok()) return;
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } leave_on_return{std::move(leave).value()};
  if (opts_.administrator_mode) return;
  // The cards that were up when the daemon stopped come back before any pane resumes; their
  // wake-up messages go once the resumed panes have started.
  struct Notices {
    Server& srv;
    std::vector<approvalNotice> list;
    ~Notices() { deliverApprovalNotices(srv, list); }
  } notices{*this, restorePendingApprovals(*this)};
  // The pause barrier and the parking of settled agent panes belong to their subsystems
  // (seams). Held prompts of panes the pass does not start are reported however it ends.
  struct FailHeld {
    AgentPanes& agents;
    ~FailHeld() { agents.failUnresumedHeld(); }
  } fail_held{*agents_};
  std::vector<state::Pane> panes = store_->ResumablePanes();
  if (!AutoRestartOn(*store_)) panes.clear();
  if (panes.size() > kMaxResume) {
    Logf(
        "kevro: resume: {} panes were flagged running, resuming the first {} and leaving {} "
        "exited",
        panes.size(), kMaxResume, panes.size() - kMaxResume);
    panes.resize(kMaxResume);
  }
  std::set<std::string> resuming;
  for (const state::Pane& p : panes) resuming.insert(p.id);
  if (reconcileRestoredHelpers(resuming)) broadcastState();
  if (panes.empty()) return;
  int terminals = 0, agents = 0;
  for (size_t i = 0; i < panes.size(); ++i) {
    if (i > 0) {
      panes_->resume_wait(kResumeGap);
      if (!AutoRestartOn(*store_)) break;
    }
    if (!claimResume()) {
      // The daemon is stopping: the panes not reached yet keep their running mark, like the
      // ones already back, so the next start resumes every one of them.
      std::vector<std::string> owed;
      for (size_t j = i; j < panes.size(); ++j) owed.push_back(panes[j].id);
      store_->KeepResumeMarks(owed);
      break;
    }
    std::string kind = resumePane(panes[i]);
    if (kind == "terminal") ++terminals;
    if (kind == "agent") ++agents;
    panes_->restarts_in_flight.Done();
    broadcastState();
  }
  if (terminals + agents > 0) {
    Logf("kevro: resume: resumed {} panes ({} terminals, {} agents)", terminals + agents, terminals,
         agents);
  }
}

std::string Server::resumePane(const state::Pane& stored) {
  // The worktree lock of the pane's folder is the worktree subsystem's (seam).
  auto pane = store_->GetPane(stored.id);
  if (!pane || pane->status == "running") return "";
  if (pane->kind == state::kKindAgent) return agents_->resumePane(*pane) ? "agent" : "";
  if (pane->kind == state::kKindTerminal) return resumeTerminalPane(*pane) ? "terminal" : "";
  return "";
}

bool Server::resumeTerminalPane(const state::Pane& pane) {
  std::vector<std::string> command = store_->PaneCommand(pane.id);
  bool spawnable = command.empty() || !command[0].empty();
  for (const auto& word : command) {
    if (word.find('\0') != std::string::npos) spawnable = false;
  }
  if (!spawnable) {
    Logf(
        "kevro: resume: pane {} has a stored command the daemon will not spawn, leaving it "
        "exited",
        pane.id);
    return false;
  }
  store_->SetPaneRunning(pane.id);
  term::Config cfg;
  cfg.command = command;
  cfg.cwd = pane.cwd;
  cfg.cols = static_cast<uint16_t>(std::clamp<int64_t>(pane.cols, 0, 65535));
  cfg.rows = static_cast<uint16_t>(std::clamp<int64_t>(pane.rows, 0, 65535));
  if (auto saved = paneHistory(pane.id)) {
    cfg.history = std::make_shared<const std::string>(std::move(*saved));
  }
  auto started = spawnSessionWith(pane.id, std::move(cfg));
  if (!started.ok()) {
    store_->SetPaneExited(pane.id, -1);
    Logf("kevro: resume terminal pane {}: {}", pane.id, started.error());
    return false;
  }
  if (!store_->GetPane(pane.id)) {
    std::shared_ptr<term::Session> s = *started;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(pane.id); it != sessions_.end() && it->second == s) {
        sessions_.erase(it);
        prompt_injections_.erase(pane.id);
      }
    }
    (void)s->Close();
    return false;
  }
  return true;
}

}  // namespace rorara::server
