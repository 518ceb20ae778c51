// Restarting an agent pane. Every path that brings a stopped agent pane back to a running
// CLI (the pane.restart request, a prompt for a stopped pane, an automatic restart after an
// unexpected exit, the resume at daemon start) shares one rule set: refuse when the pane may
// not restart now, claim the run's start so that two starts never overlap, take the pane out
// of parking, mark it running, start it, and leave it parked, unstarted or running according
// to the outcome. The start claim is the only serialisation: a restart that finds another
// start in flight, or a live session, is refused rather than queued.
#include "internal/server/agents/agent_restart.h"
#include "internal/server/agents/agent_sessions.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/agents/agent_restart_kinds.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_table.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/workspace_create.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

Error AgentPanes::restartRefusal(const state::Pane& pane) {
  // Panes held for a CLI update are refused here by that feature once it exists.
  if (pane.status == "running") {
    return Errorf("pane {} is still running: {}", pane.id, state::ErrInvalidState);
  }
  if (pane.agent && !pane.agent->session_id.empty() &&
      SavedSessionDeleting(pane.agent->vendor, pane.agent->session_id)) {
    return Coded("conflict", "this saved conversation is being deleted");
  }
  return {};
}

Error AgentPanes::restartPane(const std::string& pane_id, bool after_daemon_restart) {
  auto r = restartAgentPaneWith(pane_id, after_daemon_restart);
  return r.ok() ? Error() : r.error();
}

Result<state::Pane> AgentPanes::restartAgentPaneWith(const std::string& pane_id,
                                                     bool after_daemon_restart) {
  auto pane = srv.store_->GetPane(pane_id);
  if (!pane) return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  RETURN_IF_ERROR(restartRefusal(*pane));
  std::shared_ptr<AgentRun> run = runFor(pane_id);
  if (!run->beginStart(after_daemon_restart)) {
    return Errorf("pane {} is {}", pane_id, errStartInFlight());
  }
  return restartClaimed(run, pane_id);
}

std::string PaneLimitNote(const Error& err) {
  const auto* limit = As<state::LimitError>(err);
  if (!limit || limit->kind != state::kPaneLimit) return "";
  return fmt::format(
      "Message not sent: this machine is at its pane limit ({} of {} in use). Close a session "
      "or raise the limit in Settings, then send it again.",
      limit->used, limit->max);
}

Result<bool> AgentPanes::unparkForStart(const std::shared_ptr<AgentRun>& run,
                                        const state::Pane& pane) {
  auto unparked = srv.store_->UnparkForStart(pane.id);
  if (!unparked.ok()) {
    if (std::string note = PaneLimitNote(unparked.error()); !note.empty()) {
      run->failHeldWithNote(note);
    }
    return unparked.error();
  }
  return *unparked;
}

Result<state::Pane> AgentPanes::restartClaimed(const std::shared_ptr<AgentRun>& run,
                                               const std::string& pane_id,
                                               const std::function<Error()>& place) {
  struct Release {
    AgentPanes& ap;
    const std::shared_ptr<AgentRun>& run;
    ~Release() {
      run->endStart();
      ap.publishQueued(run);
    }
  } release{*this, run};
  state::Store& store = *srv.store_;
  auto closed = [&]() -> Error {
    discardRun(pane_id, run);
    return Errorf("pane {} was closed: {}", pane_id, state::ErrNotFound);
  };
  auto pane = store.GetPane(pane_id);
  if (!pane) return closed();
  ASSIGN_OR_RETURN(bool unparked, unparkForStart(run, *pane));
  if (place) {
    if (Error err = place()) {
      if (unparked) store.ReparkPane(pane_id);
      return err;
    }
  }
  store.SetPaneRunning(pane_id);
  pane = store.GetPane(pane_id);
  if (!pane) return closed();
  if (Error err = startAgent(*pane)) {
    if (unparked) {
      store.ReparkPane(pane_id);
    } else {
      store.SetPaneUnstarted(pane_id);
    }
    return err;
  }
  pane = store.GetPane(pane_id);
  if (!pane) return closed();
  // A start that did not take (no adapter installed) leaves a parked pane parked.
  if (unparked && pane->status != "running" && !pane->exit_code) {
    store.ReparkPane(pane_id);
    if (auto again = store.GetPane(pane_id)) pane = again;
  }
  return *pane;
}

// ---- Automatic restarts ----------------------------------------------------------------

void AgentPanes::autoRestart(const std::string& pane_id, int code) {
  auto pane = srv.store_->GetPane(pane_id);
  if (!pane || pane->kind != state::kKindAgent || pane->parked || code == 0) return;
  if (!srv.store_->GetSettings().auto_restart.value_or(true)) return;
  const RestartPolicy& policy = srv.panes_->restart_policy;
  bool allowed = false;
  size_t attempts = 0;
  SystemTime claimed{};
  {
    std::lock_guard lock(srv.mu_);
    if (srv.closing_) return;
    auto [ok, kept] = policy.allow(srv.restart_history_[pane_id]);
    attempts = kept.size();
    if (ok) claimed = kept.back();
    srv.restart_history_[pane_id] = kept;
    allowed = ok;
    if (allowed) srv.panes_->restarts_in_flight.Add();
  }
  if (!allowed) {
    if (attempts == 0) return;
    std::string reason =
        fmt::format("restarted {} times in {} minutes without staying up", policy.cap,
                    std::chrono::duration_cast<std::chrono::minutes>(policy.window).count());
    srv.store_->SetPaneRestartHalted(pane_id, reason);
    srv.incidents()->recordIncident({.category = "restart", .pane_id = pane_id, .message = reason});
    srv.broadcastState();
    return;
  }
  std::thread([this, pane_id, attempts, claimed] {
    auto leave = srv.nativeAdmission().enterFlag(false);
    Error err;
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Wait for a start in flight to end, watching for shutdown.
      for (auto run = runIfAny(pane_id); run && run->starting() && !srv.shuttingDown();) {
        std::this_thread::sleep_for(restart_wait);
      }
      if (srv.shuttingDown()) {
        err = {};
        break;
      }
      err = {};
      auto pane = srv.store_->GetPane(pane_id);
      // The worktree lock of the pane's folder is taken here by the worktree feature.
      if (!pane || pane->status == "running") break;
      srv.store_->SetPaneAutoRestarts(pane_id, static_cast<int64_t>(attempts));
      auto restarted = restartAgentPaneWith(pane_id, false);
      srv.broadcastState();
      if (restarted.ok()) break;
      err = restarted.error();
      if (!Is(err, errStartInFlight())) break;
    }
    if (err) {
      Logf("kevro: auto restart agent pane {}: {}", pane_id, err);
      restartFailed(pane_id, claimed, err);
    }
    if (leave.ok()) (*leave)();
    srv.panes_->restarts_in_flight.Done();
  }).detach();
}

void AgentPanes::restartFailed(const std::string& pane_id, SystemTime claimed, const Error& err) {
  size_t left = 0;
  {
    std::lock_guard lock(srv.mu_);
    auto& history = srv.restart_history_[pane_id];
    history = srv.panes_->restart_policy.giveBack(history, claimed);
    left = history.size();
  }
  srv.store_->SetPaneAutoRestarts(pane_id, static_cast<int64_t>(left));
  if (auto [spawn, halts] = haltingSpawnFailure(err); halts) {
    srv.store_->HaltPaneIfNotRunning(
        pane_id, "the CLI could not be started: " + SpawnErrorCause(err).text());
  }
  srv.broadcastState();
}

// ---- Forced restarts -------------------------------------------------------------------

Error AgentPanes::killAgentPaneForRestart(const state::Pane& pane) {
  std::shared_ptr<AgentRun> run = runIfAny(pane.id);
  if (!run) return errNoLiveAgentSession();
  auto begun = run->beginForcedKill();
  if (!begun.ok()) {
    if (Is(begun.error(), errForcedRestartBusy())) {
      return Errorf("pane {}: {}: {}", pane.id, begun.error(), state::ErrInvalidState);
    }
    return begun.error();
  }
  return closeAndAwaitExit(run, begun->mark, begun->sess);
}

Error AgentPanes::closeAndAwaitExit(const std::shared_ptr<AgentRun>& run,
                                    const std::shared_ptr<ForcedKill>& mark,
                                    const std::shared_ptr<agent::Session>& sess) {
  // A failed close still ends in the session's exit, or in the wait's refusal.
  if (Error err = sess->Close()) {
    Logf("kevro: agent pane {}: close for a forced kill: {}", run->pane_id, err);
  }
  return awaitForcedExit(run, mark);
}

Error AgentPanes::awaitForcedExit(const std::shared_ptr<AgentRun>& run,
                                  const std::shared_ptr<ForcedKill>& mark) {
  const std::chrono::nanoseconds wait = force_restart_wait > std::chrono::nanoseconds::zero()
                                            ? force_restart_wait
                                            : std::chrono::seconds(10);
  if (mark->done.WaitFor(wait) || mark->done.Done()) return {};
  // A park or a move keeps its mark, so the late exit still counts as the daemon's; after a
  // forced restart gives up, the late exit is an ordinary one and may restart the pane.
  if (!mark->park && !mark->move) run->clearForcedKill(mark);
  return Errorf("pane {} did not stop within {}: {}", run->pane_id, FormatDuration(wait),
                state::ErrInvalidState);
}

Result<state::Pane> AgentPanes::forceRestartAgentPane(const state::Pane& pane) {
  if (Error err = killAgentPaneForRestart(pane)) {
    if (Is(err, errNoLiveAgentSession())) return restartWithNothingToKill(pane.id);
    return err;
  }
  if (!srv.store_->GetPane(pane.id)) {
    return Errorf("no pane {}: {}", pane.id, state::ErrNotFound);
  }
  return restartAgentPaneWith(pane.id, false);
}

Result<state::Pane> AgentPanes::restartWithNothingToKill(const std::string& pane_id) {
  auto pane = srv.store_->GetPane(pane_id);
  if (!pane) return Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  // Running without a live session: the CLI is still starting, there is nothing to kill yet.
  if (pane->status == "running") {
    return Errorf("pane {} is starting: {}", pane_id, state::ErrInvalidState);
  }
  return restartAgentPaneWith(pane_id, false);
}

// ---- pane.restart ----------------------------------------------------------------------

HandlerResult PaneRestartHandler(ControlHost& host, ControlRequest& req) {
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("pane.restart needs the daemon"));
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  state::Store& store = *srv->store();
  auto pane = store.GetPane(req.pane_id);
  if (!pane) return Fail(Errorf("no pane {}: {}", req.pane_id, state::ErrNotFound));
  // The workspace folder check and the worktree lock of the pane's folder belong to the
  // worktree feature.
  if (!req.rewind_to.empty() && pane->kind != state::kKindAgent) {
    return Fail(BadRequest(fmt::format("pane {} has no conversation to rewind", req.pane_id)));
  }
  if (pane->kind != state::kKindAgent && pane->kind != state::kKindTerminal) {
    return Fail(BadRequest(fmt::format("pane {} is not a terminal", req.pane_id)));
  }
  const bool fresh = FreshGiven(req.fresh);
  if (fresh) {
    if (auto seed = FreshSeed(*pane, req); !seed.ok()) return Fail(seed.error());
  }
  if (req.profile_id) {
    if (auto target = SwitchTarget(srv->agents(), *req.profile_id, *pane); !target.ok()) {
      return Fail(target.error());
    }
  }
  const bool forced = pane->kind == state::kKindAgent && req.force && pane->status == "running";
  const std::string halted = pane->restart_halted;
  store.ClearPaneRestartHalted(req.pane_id);
  AgentPanes& ap = srv->agents();
  Result<RestartReply> restarted = Errorf("unreachable");
  auto plain = [](Result<state::Pane> r) -> Result<RestartReply> {
    if (!r.ok()) return r.error();
    return RestartReply{*r, "", ""};
  };
  if (pane->kind == state::kKindTerminal) {
    restarted = plain(srv->restartTerminalPane(req.pane_id));
  } else if (fresh) {
    restarted = FreshAgentPane(ap, *pane, req);
  } else if (!req.rewind_to.empty()) {
    restarted = RewindAgentPane(ap, req.rewind_to, *pane);
  } else if (req.profile_id) {
    restarted = RestartAgentPaneOnProfile(ap, *req.profile_id, req.force, *pane);
  } else if (forced) {
    restarted = plain(ap.forceRestartAgentPane(*pane));
  } else {
    restarted = plain(ap.restartAgentPaneWith(req.pane_id, false));
  }
  if (!restarted.ok()) {
    // A parked pane that still finds no room keeps the reason it was halted with.
    if (pane->parked && !halted.empty() && !PaneLimitNote(restarted.error()).empty()) {
      store.SetPaneRestartHalted(req.pane_id, halted);
    }
    return Fail(restarted.error());
  }
  // A device without the terminal scope sees the restarted pane as pane.create shows it.
  state::Pane reply = restarted->pane;
  if (!req.scope_set.all) {
    RedactPane(reply, !req.scope_set.has("terminal"), !req.scope_set.has("agent"),
               !req.scope_set.has("machine"));
  }
  json::Writer w;
  w.BeginObject();
  w.Key("pane");
  if (Error err = json::EncodeInto(w, reply)) return Fail(err);
  if (!restarted->key.empty()) {
    w.Key(restarted->key);
    (void)w.RawValue(restarted->value);
  }
  w.EndObject();
  HandlerResult r;
  r.result = w.Take();
  r.changed = true;
  return r;
}

}  // namespace rorara::server
