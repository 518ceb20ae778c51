// What a posted status line changes: the observed agent of the terminal pane it ran in, or
// the agent pane of its session; the pane's usage and prompt cache; the account's limits.
#include "internal/agent/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/server/statusline/statusline.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr std::chrono::seconds kObservedSweep{5};

}  // namespace

ObservedProcesses& Server::observed() {
  std::lock_guard lock(mu_);
  if (!observed_) {
    observed_ = std::make_shared<ObservedProcesses>(
        [this](const std::string& pane_id) { return store_->ClearObservedAgent(pane_id); },
        [this] { broadcastState(); });
  }
  return *observed_;
}

void Server::StartObservedSweep() { observed().start(kObservedSweep); }

void Server::stopObservedSweep() {
  std::shared_ptr<ObservedProcesses> o;
  {
    std::lock_guard lock(mu_);
    o = observed_;
  }
  if (o) o->stop();
}

bool Server::clearObserved(const std::string& pane_id) {
  observed().forget(pane_id);
  return store_->ClearObservedAgent(pane_id);
}

bool Server::applyStatusline(const StatuslinePayload& p) {
  const int64_t now = NowMS();
  state::StateSnapshot snap = store_->SnapshotRev();
  std::string pane_id;
  bool observed_pane = false;
  for (const auto& w : snap.state.workspaces) {
    for (const auto& t : w.tabs) {
      for (const auto& pane : t.panes) {
        if (!p.pane_id.empty() && pane.id == p.pane_id && pane.kind == "terminal" &&
            pane.status == "running") {
          pane_id = pane.id;
          observed_pane = true;
        }
      }
    }
  }
  if (pane_id.empty() && !p.session_id.empty()) {
    for (const auto& w : snap.state.workspaces) {
      for (const auto& t : w.tabs) {
        for (const auto& pane : t.panes) {
          if (pane_id.empty() && pane.kind == "agent" && pane.agent &&
              pane.agent->session_id == p.session_id) {
            pane_id = pane.id;
          }
        }
      }
    }
  }
  if (pane_id.empty()) return false;
  if (observed_pane) {
    if (!store_->SetObservedAgent(pane_id, p.session_id, p.model)) return false;
    observed().note(pane_id, p.ppid, now);
  }
  if (std::optional<agent::Event> usage = statuslineUsage(p, now)) {
    std::shared_ptr<AgentRun> run = agents().runIfAny(pane_id);
    if (run) {
      run->cache.covered();
      run->log->Append(*usage);
    }
    if (usage->cache_expires_at > 0) {
      store_->SetAgentCache(pane_id, usage->cache_expires_at, "statusline");
    }
    store_->SetAgentUsage(pane_id, usage->context_used, usage->context_size, usage->cost_usd);
  }
  store_->SetAgentTelemetry(pane_id, "statusline");
  if (observed_pane) store_->NoteAgentActivity(pane_id, now / 1000);
  if (std::optional<state::AccountLimits> account = statuslineAccount(p, now)) {
    store_->SetAccount("claude", std::move(*account));
  }
  broadcastState();
  return true;
}

}  // namespace rorara::server
