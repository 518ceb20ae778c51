// The event pump of an agent session: one task per generation reads the session's events in
// order and applies each to the store, the run and the pane's event log (whose subscribers
// feed the pane streams; the log never waits for them). When the stream ends the pump
// records the exit and decides on an automatic restart.
#include "internal/agent/log.h"
#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/agents/codex_titles.h"
#include "internal/server/sessions/awaits.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/panes/message_pin.h"
#include "internal/server/panes/pane_media.h"
#include "internal/server/panes/session_move.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr auto kHeldDrainWait = std::chrono::seconds(2);

int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

state::TurnTokens TurnTokensOf(const agent::Event& ev, const std::string& model) {
  state::TurnTokens t;
  t.model = model;
  if (ev.usage) {
    t.parts.input = NonNegative(ev.usage->input_tokens);
    t.parts.output = NonNegative(ev.usage->output_tokens);
    t.parts.cache_write = NonNegative(ev.usage->cache_creation_input_tokens);
    t.parts.cache_read = NonNegative(ev.usage->cache_read_input_tokens);
  }
  for (const auto& m : ev.model_usage) {
    state::ModelTurnTokens mt;
    mt.model = m.model;
    mt.parts.input = NonNegative(m.input_tokens);
    mt.parts.output = NonNegative(m.output_tokens);
    mt.parts.cache_write = NonNegative(m.cache_creation_input_tokens);
    mt.parts.cache_read = NonNegative(m.cache_read_input_tokens);
    t.by_model.push_back(std::move(mt));
  }
  if (ev.speed) {
    state::SpeedTurn s;
    s.model = model;
    s.output_tokens = ev.speed->output_tokens;
    s.generation_ms = ev.speed->generation_ms;
    s.ttft_ms = ev.speed->ttft_ms;
    s.requests = ev.speed->requests;
    t.speed = s;
  }
  return t;
}

}  // namespace

void AgentPanes::pump(std::shared_ptr<AgentRun> run, std::shared_ptr<agent::Session> sess,
                      uint64_t gen) {
  agent::Receiver<agent::Event> events = sess->Events();
  // The held prompts wait for the session's start report, or for a CLI that reports it only
  // after the first prompt, a short while.
  bool drained = false;
  auto drain = [&] {
    if (std::exchange(drained, true)) return;
    if (auto msg = run->takeHeldForDrain()) {
      AgentSendOpts opts;
      opts.hold_for_move = true;
      opts.async = true;
      // A spawned session's first message is its hand-off; its receipt records that it came.
      std::string handoff = msg->origin == "session" ? msg->text : std::string();
      if (deliver(run, std::move(*msg), opts) && !handoff.empty()) {
        handoffDelivered(srv, run->pane_id, handoff);
      }
      run->finishHeldDrain();
    }
    publishQueued(run);
    maybeResume(srv, run->pane_id);
  };
  const auto drain_by = std::chrono::steady_clock::now() + kHeldDrainWait;
  for (;;) {
    std::optional<agent::Event> ev;
    if (drained) {
      ev = events.Recv();
    } else {
      ev = events.RecvFor(std::max(drain_by - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero()));
      if (!ev && !events.drained()) {
        drain();
        continue;
      }
    }
    if (!ev) break;
    if (!run->isGeneration(gen)) {
      Logf("kevro: agent pane {}: dropping {} from superseded session generation {}",
           run->pane_id, ev->type, gen);
      continue;
    }
    const bool started = ev->type == "session.started";
    for (agent::Event& out : srv.media().mediaEvents(run->pane_id, std::move(*ev))) {
      applyEvent(run, std::move(out));
    }
    if (started) drain();
  }
  exitSequence(run, sess, gen);
}

void AgentPanes::exitSequence(const std::shared_ptr<AgentRun>& run,
                              const std::shared_ptr<agent::Session>& sess, uint64_t gen) {
  auto leave = srv.nativeAdmission().enterFlag(false);
  std::optional<int> code;
  if (auto* ec = dynamic_cast<agent::ExitCoder*>(sess.get())) code = ec->ExitCode();
  auto [exit_code, ok] = run->markExited(gen, code);
  if (!ok) {
    if (leave.ok()) (*leave)();
    return;
  }
  Logf("kevro: agent pane {}: session exited with status {}", run->pane_id, exit_code);
  run->resetReply();
  run->reply.reset();
  run->turns.reset();
  mcp->Revoke(run->pane_id);
  publishQueued(run);
  state::Store& store = *srv.store_;
  store.SetAgentTurn(run->pane_id, "idle");
  store.SetAgentTool(run->pane_id, "");
  store.CancelAgentCapacityRecovery(run->pane_id);
  bool present = store.GetPane(run->pane_id).has_value();
  if (present && !run->isClosed()) {
    store.SetPaneExited(run->pane_id, exit_code);
    srv.broadcastPaneExited(run->pane_id, exit_code);
    srv.broadcastState();
  }
  run->log->Exit(gen, exit_code);
  // A kill the daemon made itself (a forced restart, a move, a park) never leads to a
  // restart; consuming its mark also wakes whoever waits for this exit.
  const bool daemon_kill = run->consumeForcedKill();
  if (!daemon_kill && present && !run->isClosed()) autoRestart(run->pane_id, exit_code);
  if (leave.ok()) (*leave)();
}

void AgentPanes::applyEvent(const std::shared_ptr<AgentRun>& run, agent::Event ev) {
  auto leave = srv.nativeAdmission().enterFlag(false);
  struct Leave {
    std::function<void()> fn;
    ~Leave() {
      if (fn) fn();
    }
  } leave_on_return{leave.ok() ? std::move(leave).value() : std::function<void()>()};
  state::Store& store = *srv.store_;
  const std::string& id = run->pane_id;
  if (ev.type == "capacity.recovery") {
    std::optional<state::AgentCapacityRecovery> rec;
    if (ev.capacity_recovery) {
      rec = state::AgentCapacityRecovery{ev.capacity_recovery->id, ev.capacity_recovery->state};
    }
    if (store.SetAgentCapacityRecovery(id, rec)) srv.broadcastState();
    return;
  }
  const bool main = agent::MainConversation(ev);
  bool changed = false;
  bool released = false;
  if (ev.at == 0) ev.at = NowMS();
  changed |= store.NoteAgentActivity(id, ev.at / 1000);
  changed |= srv.noteHealthActivity(id, ev);
  // The preview changes with every streamed piece of a reply; its broadcasts are coalesced
  // like a terminal's output.
  bool soon = false;
  if (std::string preview = run->notePreview(ev); !preview.empty()) {
    soon = srv.noteLastText(id, preview);
  }
  // Handoff replies and pull-request candidates are observed here by their features once
  // they exist.
  run->observeReply(ev);
  if (main) run->reply.observe(ev);
  run->turns.observe(ev);

  // The prompt-cache estimate is made for claude panes only.
  auto estimating = [&] {
    auto pane = store.GetPane(id);
    return pane && pane->agent && pane->agent->vendor == "claude";
  };
  auto publish_estimate = [&](const agent::Event& est) {
    store.SetAgentCache(id, est.cache_expires_at, est.cache_source);
    run->log->Append(est);
    changed = true;
  };
  const auto cache_override = [&] { return CacheTTLOverride(store.GetSettings().cache_ttl); };
  if ((ev.type == "turn.started" || ev.type == "tool.call") && estimating()) {
    if (ev.type == "turn.started") run->cache.turnStarted();
    if (auto est = run->cache.reanchor(run->turnRunning() || ev.type == "turn.started", ev.at,
                                       cache_override())) {
      publish_estimate(*est);
    }
  }
  if (ev.type == "usage") {
    if (ev.cache_expires_at > 0) {
      store.SetAgentCache(id, ev.cache_expires_at, ev.cache_source);
      run->cache.covered();
      changed = true;
    }
    changed |= store.SetAgentUsage(id, ev.context_used, ev.context_size, ev.cost_usd);
  } else if (ev.type == "tool.call") {
    if (main) store.SetAgentTool(id, ev.name);
    changed = true;
  } else if (ev.type == "tool.result") {
    if (main) store.SetAgentTool(id, "");
    srv.gitTouched(id);
    changed = true;
  } else if (ev.type == "turn.started") {
    run->turnStartedByCLI();
    store.SetAgentTurn(id, "running");
    changed = true;
  } else if (ev.type == "session.error") {
    if (main) {
      if (ev.fatal.value_or(false)) run->markFatal();
      if (ev.reason == "cli_silent" || ev.fatal.value_or(false)) {
        store.ClearAgentWorkingSince(id);
        changed = true;
      }
    }
  } else if (ev.type == "turn.finished") {
    ev.interrupted_by = run->finishTurn(ev);
    ev.first_output_ms = run->reply.finishTurn();
    if (int64_t start = run->turns.finishTurn(ev.at); start > 0) ev.started_at = start;
    if (estimating()) {
      if (auto est = run->cache.finish(ev.cache_ttl, cache_override(), ev.at)) {
        publish_estimate(*est);
      }
    }
    run->noteTurnProgress(false);
    store.SetAgentTurn(id, "idle");
    store.SetAgentTool(id, "");
    auto pane = store.GetPane(id);
    std::string model = pane && pane->agent ? pane->agent->model : "";
    state::TurnTokens turn = TurnTokensOf(ev, model);
    turn.replied = run->takeReplied();
    store.FinishAgentTurn(id, turn);
    std::optional<state::AgentPoolOut> pool;
    if (ev.pool_out) {
      pool = state::AgentPoolOut{ev.pool_out->reason, ev.pool_out->window, ev.pool_out->resets_at};
    }
    store.SetAgentPoolOut(id, pool);
    // The usage, speed, credit and tool ledgers record the turn here once they exist.
    changed = true;
  } else if (ev.type == "session.started") {
    if (run->firstSessionStart() && state::ValidSessionID(ev.session_id)) {
      store.SetAgentSession(id, ev.session_id);
      // A Codex pane that already has a title gives it to its new thread.
      {
        auto lock = srv.panes_->renameLock(id, true);
        std::lock_guard hold(*lock);
        if (auto titled = store.GetPane(id)) DeferCodexTitle(srv, *titled);
      }
      if (run->wasResumed()) {
        ev.resumed = true;
        ev.after_daemon_restart = run->wasAfterDaemonRestart();
      }
    }
    store.SetAgentModel(id, ev.model);
    store.SetAgentCLIVersion(id, ev.cli_version);
    changed = true;
  } else if (ev.type == "message.user" && ev.steered) {
    // The echo of a steer settles it; the last one after its turn ended releases the queue.
    // Archives and snoozes waiting for the turn's end are called off here by their features.
    released = run->steerEchoed();
  } else if (ev.type == "permission.requested") {
    if (main) {
      bool opened = ev.questions.empty() ? store.SetAgentPermissionWait(id, ev.request_id, true)
                                         : store.SetAgentQuestionWait(id, ev.request_id);
      if (opened) {
        run->noteTurnProgress(true);
        store.SetAgentTurn(id, "awaiting_permission");
        changed = true;
      }
    } else {
      changed |= store.SetAgentSourceActionWait(id, ev.request_id, true);
    }
  } else if (ev.type == "permission.resolved") {
    if (main) {
      if (store.SetAgentPermissionWait(id, ev.request_id, false)) {
        run->noteTurnProgress(true);
        changed = true;
      }
    } else {
      changed |= store.SetAgentSourceActionWait(id, ev.request_id, false);
    }
  }
  const bool finished = ev.type == "turn.finished";
  std::optional<agent::Event> finishing;
  if (finished) finishing = ev;
  if (srv.schedule_) srv.schedule_->noteTurnEvent(id, ev);
  run->log->Append(std::move(ev));
  // A final pin asked for during the turn is answered once the turn's end is in the log.
  if (finishing && resolveFinalPin(srv, run, *finishing)) changed = true;
  if (changed) {
    srv.broadcastState();
  } else if (soon) {
    srv.panes_->state_soon.notifyWith([this] { srv.broadcastState(); });
  }
  // The babysit watch, schedules and usage-limit continuation hear of the event here.
  if (finished || released) onTurnFinished(run);
  if (finished && srv.schedule_) srv.schedule_->kick(id);
}

void AgentPanes::onTurnFinished(const std::shared_ptr<AgentRun>& run) {
  // Work still on its way to Codex runs this handling itself once its queue is empty.
  if (run->deferCodexDrain()) return;
  auto leave = srv.nativeAdmission().enterFlag(false);
  // Block and card holds, archives and snoozes at turn end are their features'.
  if (run->steerPending()) {
    // The queue waits for the steers' echoes, or for the backstop.
    armSteerBackstop(run);
    if (srv.store_->ArmAwaitHold(run->pane_id)) srv.broadcastState();
    if (leave.ok()) (*leave)();
    return;
  }
  std::optional<agent::UserMessage> next = run->dequeue();
  if (next) {
    AgentSendOpts opts;
    opts.hold_for_move = true;
    opts.async = true;
    deliver(run, std::move(*next), opts);
  } else if (startPaneMove(srv, run)) {
    // The move's task runs the turn end's follow-ups.
    publishQueued(run);
    if (leave.ok()) (*leave)();
    return;
  }
  publishQueued(run);
  if (leave.ok()) (*leave)();
  // The wait that began in this turn now holds the next one, and may already be over.
  awaitTurnEnded(srv, run->pane_id);
}

}  // namespace rorara::server
