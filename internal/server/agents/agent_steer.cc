// Steering a running turn: a message joins the turn the agent works on instead of waiting
// for it to end. A steer reserves the turn (at most ten wait for their echo), is written to
// the CLI with no lock held, and is settled by exactly one of: its echo, a refusal that puts
// it back into the queue at its admission place, a hard failure, or the backstop that
// releases the queue when no echo came within 30 s of the turn's end.
#include <thread>

#include "internal/agent/log.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr char kSteerFailed[] = "steering the message into the turn failed: ";

}  // namespace

bool AgentPanes::steerIntoTurn(const std::shared_ptr<AgentRun>& run, const agent::UserMessage& msg) {
  std::unique_lock admission(run->codex_admission);
  auto reserved = run->sessionForSteer();
  if (reserved.ok() && dynamic_cast<agent::BlockingInput*>(reserved->sess.get())) {
    queueCodexSteer(run, std::move(admission), *reserved, msg);
    return true;
  }
  admission.unlock();
  if (!reserved.ok()) {
    if (!Is(reserved.error(), errTooManySteers())) return false;
    Logf("kevro: agent pane {}: refusing a steer, {} already pending", run->pane_id,
         kMaxPendingSteers);
    run->log->Append(SessionNote(
        "Too many steered messages are waiting for the agent; wait for it to take them in."));
    return true;
  }
  auto write = [this, run, msg, r = std::move(reserved).value()] {
    auto leave = srv.nativeAdmission().enterFlag(false);
    Error err = r.steerer->Steer(msg);
    finishSteer(run, msg, r.gen, r.admission, err);
    run->sendDone();
    if (leave.ok()) (*leave)();
  };
  // A CLI that answers a steer only once it has taken it in is written to in the background,
  // so the stream goes on reading meanwhile.
  if (dynamic_cast<agent::BlockingInput*>(reserved->sess.get())) {
    pumps.Add();
    std::thread([this, write = std::move(write)] {
      write();
      pumps.Done();
    }).detach();
    return true;
  }
  write();
  return true;
}

void AgentPanes::finishSteer(const std::shared_ptr<AgentRun>& run, const agent::UserMessage& msg,
                             uint64_t gen, const std::string& admission, const Error& err) {
  const std::string& id = run->pane_id;
  if (!err) {
    Logf("kevro: agent pane {}: steer accepted by CLI", id);
    if (srv.store_->AnswerAssignmentPrompt(id, msg.origin.empty() ? "daemon" : msg.origin,
                                           NowMS())) {
      srv.broadcastState();
    }
    return;
  }
  if (Is(err, agent::ErrSteerNotDelivered)) {
    auto requeued = run->refusedSteer(gen, admission, msg);
    if (!requeued.ok()) {
      run->log->Append(SessionNote(kSteerFailed + requeued.error().text()));
      return;
    }
    afterRefusedSteer(run, std::move(requeued->next));
    return;
  }
  // An unknown outcome stays pending until its echo or the backstop settles it.
  if (!Is(err, agent::ErrSteerOutcomeUnknown)) run->steerFailed(gen);
  Logf("kevro: agent pane {} steer: {}", id, err);
  run->log->Append(SessionNote(kSteerFailed + err.text()));
}

void AgentPanes::afterRefusedSteer(const std::shared_ptr<AgentRun>& run,
                                   std::optional<agent::UserMessage> next) {
  if (next) {
    AgentSendOpts opts;
    opts.hold_for_move = true;
    opts.async = true;
    deliver(run, std::move(*next), opts);
    run->finishHeldDrain();
  }
  publishQueued(run);
}

void AgentPanes::armSteerBackstop(const std::shared_ptr<AgentRun>& run) {
  const AgentRun::SteerArm arm = run->armSteerBackstop();
  pumps.Add();
  std::thread([this, run, arm] {
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{pumps};
    {
      std::unique_lock lock(timers_mu_);
      if (timers_cv_.wait_for(lock, steer_backstop, [&] { return timers_stopped_; })) return;
    }
    auto leave = srv.nativeAdmission().enterFlag(false);
    if (int k = run->expireSteers(arm); k > 0) {
      Logf("kevro: agent pane {}: {} steer(s) never echoed, releasing the queue", run->pane_id, k);
      run->log->Append(SessionNote(
          "A steered message was not confirmed by the CLI; queued messages are going out now."));
      onTurnFinished(run);
    }
    if (leave.ok()) (*leave)();
  }).detach();
}

}  // namespace rorara::server
