// The frames "review_approve" and "review_dismiss" of an agent pane's stream: a person
// approves once, or dismisses, an action the CLI's own reviewer denied. An approval runs on
// a task of its own as native work; a review the session no longer knows is answered with a
// stale-review event, and an approval that asks for it prompts the idle agent to retry.
#include <thread>

#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"

namespace rorara::server {

namespace {

constexpr char kRetryPrompt[] = "Approved the denied action once. Retry it.";

struct Approver {
  std::shared_ptr<agent::Session> sess;
  agent::ReviewApprover* approver = nullptr;
  uint64_t gen = 0;
};

}  // namespace

void AgentPanes::staleReview(const std::shared_ptr<AgentRun>& run, const std::string& review_id,
                             bool dismissed) {
  if (review_id.size() > 128 || agent::DisplayLine(review_id, 0) != review_id) return;
  agent::Event ev;
  ev.type = "review.updated";
  ev.at = NowMS();
  ev.review_id = review_id;
  ev.approvable = false;
  ev.dismissed = dismissed;
  ev.status = "denied";
  ev.approve_error = "This denial is no longer current, so it cannot be approved.";
  run->log->Append(std::move(ev));
}

namespace {

std::optional<Approver> FindApprover(AgentPanes& ap, const std::shared_ptr<AgentRun>& run,
                                     const std::string& review_id, bool dismissing) {
  if (review_id.empty()) {
    Logf("kevro: agent pane {}: review frame without a review id", run->pane_id);
    return std::nullopt;
  }
  auto live = run->sessionWithGen();
  if (!live) {
    ap.staleReview(run, review_id, dismissing);
    return std::nullopt;
  }
  auto* approver = dynamic_cast<agent::ReviewApprover*>(live->sess.get());
  if (!approver) {
    Logf("kevro: agent pane {}: review frame for a session without Auto-review", run->pane_id);
    return std::nullopt;
  }
  return Approver{live->sess, approver, live->gen};
}

}  // namespace

void AgentPanes::reviewApprove(const std::shared_ptr<AgentRun>& run, const std::string& review_id) {
  std::optional<Approver> a = FindApprover(*this, run, review_id, false);
  if (!a) return;
  pumps.Add();
  std::thread([this, run, review_id, a = *a] {
    auto leave = srv.nativeAdmission().enterFlag(false);
    switch (run->admitReviewApproval(a.sess, a.gen)) {
      case AgentRun::ReviewAdmission::kAdmitted: {
        Result<bool> retry = a.approver->ApproveReview(review_id);
        run->sendDone();
        if (!retry.ok()) {
          if (Is(retry.error(), agent::ErrUnknownReview)) {
            run->withGeneration(a.gen, [&] { staleReview(run, review_id, false); });
          } else {
            Logf("kevro: agent pane {}: review approval: {}", run->pane_id, retry.error());
          }
        } else if (*retry) {
          // Only an idle agent on the same generation is asked; a busy one stays silent.
          agent::UserMessage msg;
          msg.text = kRetryPrompt;
          msg.origin = "daemon";
          if (run->isGeneration(a.gen) && !run->turnRunning()) {
            auto now = run->enqueue(msg);
            if (!now.ok()) {
              Logf("kevro: agent pane {}: review retry prompt: {}", run->pane_id, now.error());
            } else if (*now) {
              AgentSendOpts opts;
              opts.daemon = true;
              opts.async = true;
              deliver(run, std::move(msg), opts);
            } else {
              publishQueued(run);
            }
          }
        }
        break;
      }
      case AgentRun::ReviewAdmission::kHeld:
        if (auto* refuser = dynamic_cast<agent::ReviewRefuser*>(a.sess.get())) {
          if (Error err = refuser->RefuseReview(review_id); Is(err, agent::ErrUnknownReview)) {
            run->withGeneration(a.gen, [&] { staleReview(run, review_id, false); });
          }
        }
        break;
      case AgentRun::ReviewAdmission::kNotLive:
        run->withGeneration(a.gen, [&] { staleReview(run, review_id, false); });
        break;
    }
    if (leave.ok()) (*leave)();
    pumps.Done();
  }).detach();
}

void AgentPanes::reviewDismiss(const std::shared_ptr<AgentRun>& run, const std::string& review_id) {
  std::optional<Approver> a = FindApprover(*this, run, review_id, true);
  if (!a) return;
  if (Error err = a->approver->DismissReview(review_id)) {
    if (Is(err, agent::ErrUnknownReview)) {
      staleReview(run, review_id, true);
    } else {
      Logf("kevro: agent pane {}: review dismiss: {}", run->pane_id, err);
    }
  }
}

}  // namespace rorara::server
