// Terminal sessions of panes: starting one with its hooks wired to the store, the exit of
// a pane's shell, and closing everything the server holds for a pane.
#include <thread>

#include "internal/base/log.h"
#include "internal/server/sessions/awaits.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/panes/pane_stream.h"
#include "internal/server/plugins/terminal_retired.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

std::shared_ptr<term::Session> Server::session(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(pane_id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Server::keepOnExit(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  kept_on_exit_.insert(pane_id);
}

void Server::forgetKeepOnExit(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  kept_on_exit_.erase(pane_id);
}

bool Server::isKeptOnExit(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  return kept_on_exit_.count(pane_id) > 0;
}

Result<std::shared_ptr<term::Session>> Server::spawnSessionWith(const std::string& pane_id,
                                                                term::Config cfg) {
  std::lock_guard lifecycle(terminal_lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (closing_) return Errorf("daemon is closing: {}", state::ErrInvalidState);
  }
  return spawnSessionAdmitted(pane_id, std::move(cfg));
}

Result<std::shared_ptr<term::Session>> Server::spawnSessionAdmitted(const std::string& pane_id,
                                                                    term::Config cfg) {
  if (session(pane_id)) {
    return Errorf("pane {} already owns a session: {}", pane_id, state::ErrInvalidState);
  }
  if (opts_.administrator_mode) {
    // No native grant exists on this platform, so the grant check always refuses.
    return Coded("forbidden", "current-boot administrator grant scope required");
  }
  cfg.ring_bytes = opts_.ring_bytes;
  cfg.pane_id = pane_id;
  cfg.shim_bin_dir = opts_.shim_bin_dir;
  cfg.shell_integration_dir = opts_.shell_integration_dir;
  cfg.hooks.on_output = [this, pane_id](uint64_t seq) { store_->SetPaneLastSeq(pane_id, seq); };
  cfg.hooks.on_exit = nullptr;
  cfg.hooks.on_exit_generation = [this, pane_id](int code, uint64_t gen, term::Session* s) {
    terminalExited(pane_id, s, gen, code);
  };
  cfg.hooks.on_command_end = [this, pane_id](int status, int64_t start_ms, int64_t end_ms) {
    if (store_->SetPaneLastRun(
            pane_id,
            state::PaneRun{.exit_code = status, .started_at = start_ms, .ended_at = end_ms})) {
      broadcastState();
    }
  };
  cfg.hooks.on_last_line = [this, pane_id](const std::string& line) {
    noteTerminalLine(pane_id, line);
  };
  cfg.hooks.on_program_status = [this, pane_id](const std::vector<term::ProgramStatus>& st) {
    noteProgramStatus(pane_id, st);
  };
  auto spawned = term::Session::Spawn(std::move(cfg));
  if (!spawned.ok()) {
    incidents()->recordSpawnFailure(pane_id, "terminal", spawned.error());
    return Errorf("spawn pane {}: {}", pane_id, spawned.error());
  }
  std::shared_ptr<term::Session> s(std::move(spawned).value());
  syncPaneProcess(pane_id, *s);
  bool integration = store_->PaneShellIntegration(pane_id);
  std::string injection;
  {
    std::lock_guard lock(mu_);
    sessions_[pane_id] = s;
    auto it = prompt_injections_.find(pane_id);
    if (it != prompt_injections_.end()) {
      injection = it->second;
    } else if (integration) {
      // The shell-integration line is installed with the shell-integration scripts, which
      // write nothing on this platform; a marked pane therefore gets no line (seam).
    }
  }
  // Typing an injected line at the first prompt belongs to the plug-in host (seam).
  (void)injection;
  return s;
}

void Server::syncPaneProcess(const std::string& pane_id, term::Session& s) {
  store_->SetPaneProcess(pane_id, s.Pid(), s.Argv());
}

void Server::terminalExited(const std::string& pane_id, term::Session* s, uint64_t gen, int code) {
  auto leave = native_admission_.enterFlag(false);
  // A kept helper's output is rendered before the lifecycle lock: it replays the session.
  std::string output;
  bool kept_now = isKeptOnExit(pane_id) && !shuttingDown();
  if (kept_now) {
    std::shared_ptr<term::Session> live = session(pane_id);
    std::optional<state::Pane> p = store_->GetPane(pane_id);
    if (live.get() == s) output = helperOutput(pane_id, live, p ? p->cols : 0);
  }
  bool removed = false;
  {
    std::lock_guard lifecycle(terminal_lifecycle_mu_);
    bool current = false;
    bool closing = false;
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(pane_id);
      current = it != sessions_.end() && it->second.get() == s;
      closing = closing_;
      kept = kept_on_exit_.count(pane_id) > 0;
    }
    if (!current || s->Generation() != gen || !store_->GetPane(pane_id)) {
      if (leave.ok()) (*leave)();
      return;
    }
    // Counted under the lifecycle lock, so Close either sees this handler or has already
    // taken the session out (and the check above fails).
    panes_->exits_in_flight.Add();
    store_->SetPaneExited(pane_id, code);
    clearObserved(pane_id);
    if (kept && !closing && kept_now) {
      removed = retireOwnHelperLocked(pane_id, code, output, false);
    } else if (code == 0 && !closing && !kept) {
      if (Error err = store_->DeletePane(pane_id)) {
        Logf("kevro: remove exited pane {}: {}", pane_id, err);
      } else {
        removed = true;
      }
    }
  }
  broadcastPaneExited(pane_id, code);
  if (removed) closeSession(pane_id);
  broadcastState();
  if (leave.ok()) (*leave)();
  panes_->exits_in_flight.Done();
}

std::vector<std::shared_ptr<PaneConn>> Server::takeTerminalStreams(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<PaneConn>> out;
  auto it = terminal_streams_.find(pane_id);
  if (it == terminal_streams_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  terminal_streams_.erase(it);
  return out;
}

void Server::closeSession(const std::string& pane_id) {
  forgetHistory(pane_id);
  if (store_->GetPane(pane_id)) {
    Logf("kevro: pane {} is closed while still in the tree; its input lock is dropped early",
         pane_id);
  }
  panes_->dropRenameLock(pane_id);
  drivers_->dropPaneDriver(pane_id);
  retired_->dropOwner(pane_id);
  std::vector<std::shared_ptr<PaneConn>> streams;
  std::shared_ptr<term::Session> s;
  {
    std::lock_guard lifecycle(terminal_lifecycle_mu_);
    streams = takeTerminalStreams(pane_id);
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(pane_id); it != sessions_.end()) {
      s = std::move(it->second);
      sessions_.erase(it);
    }
    restart_history_.erase(pane_id);
    prompt_injections_.erase(pane_id);
    kept_on_exit_.erase(pane_id);
  }
  for (const auto& c : streams) c->closeConn();
  if (s) {
    (void)s->Close();
    // This may run on the session's own task (its exit hook), where the session must not
    // be destroyed; the last reference is dropped on a thread of its own.
    std::thread([s = std::move(s)]() mutable { s.reset(); }).detach();
  }
  closeAgent(pane_id);
  // A session that waited for this one may now be resumed.
  resumeParentsOf(*this, pane_id);
}

void Server::resizeSession(const std::string& pane_id, int64_t cols, int64_t rows) {
  auto s = session(pane_id);
  if (!s || !s->Running()) return;
  if (Error err = s->Resize(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows))) {
    Logf("kevro: resize pane {}: {}", pane_id, err);
  }
}

void Server::openPanes() {
  panes_ = std::make_shared<PaneRuntime>(opts_.state_path);
  drivers_ = std::make_shared<PaneDrivers>(store_);
  retired_ = std::make_shared<retiredHelpers>();
  panes_->restart_policy.now = [] {
    return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
  };
}

void Server::closePanes() {
  // The flusher first, then the notifier, then the saver and its last pass, before the
  // sessions are taken out and closed.
  panes_->last_text.stop();
  panes_->state_soon.stop();
  {
    std::lock_guard lock(panes_->saver_mu);
    if (panes_->saver.joinable()) {
      panes_->saver.request_stop();
      panes_->saver.join();
    }
  }
  saveTerminalHistory();
  panes_->restarts_in_flight.Wait();
  std::map<std::string, std::shared_ptr<term::Session>> sessions;
  std::map<std::string, std::set<std::shared_ptr<PaneConn>>> streams;
  {
    std::lock_guard lifecycle(terminal_lifecycle_mu_);
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    streams.swap(terminal_streams_);
  }
  for (auto& [id, set] : streams) {
    for (const auto& c : set) c->closeConn();
  }
  for (auto& [id, s] : sessions) (void)s->Close();
  sessions.clear();
  // An exit handler that began before the sessions were taken out may still be closing its
  // pane; it uses the server and the store, which must outlive it.
  panes_->exits_in_flight.Wait();
}

}  // namespace rorara::server
