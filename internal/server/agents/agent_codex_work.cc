// The Codex work queue: a session that takes its input one item at a time (BlockingInput)
// gets every send and steer through one first-in-first-out queue per run, worked off by one
// task, so that the waits for the CLI never run under the run's locks, never overtake each
// other, and never run on the event pump (whose session may be waiting for room on the very
// queue the pump reads). A stop drops the items still waiting; a new generation's items go
// to a queue of their own.
#include <thread>

#include "internal/agent/log.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"

namespace rorara::server {

namespace {

constexpr char kCodexNeverDelivered[] = "a prompt you sent was never delivered: ";

}  // namespace

const Error& errCodexWorkFull() {
  static const Error e =
      NewError("too many messages are on their way to Codex; wait for it to accept them");
  return e;
}

Result<std::shared_ptr<CodexWork>> AgentRun::appendCodexWork(
    const std::shared_ptr<agent::Session>& sess, uint64_t gen,
    std::shared_ptr<CodexWorkItem> item) {
  std::lock_guard lock(mu_);
  if (closed_ || exited_ || gen != gen_ || sess != sess_) return agent::ErrSessionClosed;
  if (codex_work_ && codex_work_->gen == gen) {
    if (codex_work_->items.size() + (codex_work_->running ? 1 : 0) >= kCodexWorkMax) {
      return errCodexWorkFull();
    }
    codex_work_->items.push_back(std::move(item));
    return std::shared_ptr<CodexWork>();
  }
  // An older generation's queue is simply replaced; its task drops what it still holds.
  auto q = std::make_shared<CodexWork>();
  q->sess = sess;
  q->gen = gen;
  q->items.push_back(std::move(item));
  codex_work_ = q;
  return q;
}

std::optional<AgentRun::CodexTurn> AgentRun::nextCodexWork(const std::shared_ptr<CodexWork>& q) {
  std::lock_guard adm(codex_admission);
  std::lock_guard lock(mu_);
  if (q->items.empty()) return std::nullopt;
  CodexTurn t;
  t.item = q->items.front();
  q->items.pop_front();
  q->running = true;
  t.live = !t.item->cancelled && !closed_ && !exited_ && sess_ == q->sess && gen_ == q->gen;
  // The start step runs under both locks and never calls back into the server.
  if (t.live && t.item->start) t.release = t.item->start();
  return t;
}

std::pair<bool, bool> AgentRun::finishCodexWork(const std::shared_ptr<CodexWork>& q,
                                                const CodexTurn& t) {
  std::lock_guard lock(mu_);
  if (sending_ > 0) --sending_;
  if (t.item->steer && !t.live && gen_ == q->gen && steers_pending_ > 0) --steers_pending_;
  q->running = false;
  if (!q->items.empty()) return {true, false};
  bool drain = false;
  if (codex_work_ == q) {
    codex_work_.reset();
    drain = !closed_ && !exited_ && gen_ == q->gen && !turn_running_ &&
            (q->drain || !queue_.empty());
  }
  return {false, drain};
}

bool AgentRun::deferCodexDrain() {
  std::lock_guard lock(mu_);
  if (!codex_work_ || codex_work_->gen != gen_) return false;
  codex_work_->drain = true;
  return true;
}

void AgentRun::cancelCapturedCodexInput(const std::shared_ptr<agent::Session>& sess, uint64_t gen) {
  std::lock_guard adm(codex_admission);
  std::lock_guard lock(mu_);
  if (!codex_work_ || codex_work_->sess != sess || codex_work_->gen != gen || sess_ != sess ||
      gen_ != gen) {
    return;
  }
  for (auto& item : codex_work_->items) item->cancelled = true;
}

AgentRun::ReviewAdmission AgentRun::admitReviewApproval(const std::shared_ptr<agent::Session>& sess,
                                                        uint64_t gen) {
  std::lock_guard adm(codex_admission);
  std::lock_guard lock(mu_);
  if (sess != sess_ || closed_ || exited_ || gen != gen_) return ReviewAdmission::kNotLive;
  if (starting_ || forced_ || archiving_ || stop_requested_) return ReviewAdmission::kHeld;
  ++sending_;
  return ReviewAdmission::kAdmitted;
}

bool AgentPanes::enterCodexWork(const std::shared_ptr<AgentRun>& run,
                                std::unique_lock<std::mutex> admission,
                                const std::shared_ptr<agent::Session>& sess, uint64_t gen,
                                const std::shared_ptr<CodexWorkItem>& item) {
  auto leave = srv.nativeAdmission().enterFlag(false);
  if (leave.ok()) item->leave = std::move(leave).value();
  auto appended = run->appendCodexWork(sess, gen, item);
  admission.unlock();
  if (!appended.ok()) {
    // The reservation is given back and the person told why.
    run->sendDone();
    if (item->leave) item->leave();
    run->log->Append(SessionNote(appended.error().text()));
    return false;
  }
  if (*appended) {
    pumps.Add();
    std::thread([this, run, q = *appended] {
      runCodexWork(run, q);
      pumps.Done();
    }).detach();
  }
  return true;
}

bool AgentPanes::queueCodexSend(const std::shared_ptr<AgentRun>& run,
                                std::unique_lock<std::mutex> admission, const ReservedSend& r,
                                agent::UserMessage msg, const AgentSendOpts& opts) {
  if (!opts.sent_id.empty() && msg.sent_id.empty()) msg.sent_id = opts.sent_id;
  auto item = std::make_shared<CodexWorkItem>();
  if (auto* sif = dynamic_cast<agent::StartInFlight*>(r.sess.get())) {
    item->start = [sif] { return sif->PrepareSendStart(); };
  }
  item->perform = [this, run, r, msg, opts] { return performSend(run, r, msg, opts); };
  if (!enterCodexWork(run, std::move(admission), r.sess, r.gen, item)) return false;
  if (opts.async) {
    if (msg.steer && opts.held) opts.held();
    return true;
  }
  return item->result->Recv().value_or(false);
}

void AgentPanes::queueCodexSteer(const std::shared_ptr<AgentRun>& run,
                                 std::unique_lock<std::mutex> admission, const ReservedSteer& r,
                                 agent::UserMessage msg) {
  auto item = std::make_shared<CodexWorkItem>();
  item->steer = true;
  item->perform = [this, run, r, msg] {
    Error err = r.steerer->Steer(msg);
    finishSteer(run, msg, r.gen, r.admission, err);
    return true;
  };
  if (!enterCodexWork(run, std::move(admission), r.sess, r.gen, item)) run->steerFailed(r.gen);
}

void AgentPanes::runCodexWork(std::shared_ptr<AgentRun> run, std::shared_ptr<CodexWork> q) {
  while (true) {
    std::optional<AgentRun::CodexTurn> t = run->nextCodexWork(q);
    if (!t) return;
    bool delivered = false;
    if (t->live) {
      delivered = t->item->perform();
    } else {
      const char* reason = t->item->cancelled ? "the turn was stopped before it was sent"
                                              : "the session changed before it was sent";
      run->log->Append(SessionNote(std::string(kCodexNeverDelivered) + reason));
      // Refusing a session-to-session sender is the coordination host's (seam).
    }
    if (t->release) t->release();
    auto [more, drain] = run->finishCodexWork(q, *t);
    t->item->result->TrySend(delivered);
    if (drain) onTurnFinished(run);
    if (t->item->leave) t->item->leave();
    if (!more) return;
  }
}

}  // namespace rorara::server
