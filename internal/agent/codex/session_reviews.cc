// The app server's own reviewer: its reviews as review.updated events, and a person's
// approve, dismiss and refuse of a denial.
#include <fmt/format.h>

#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/review_table.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"

namespace rorara::agent::codex {
namespace {

using json::Field;

constexpr std::chrono::seconds kApproveBudget{30};
constexpr int kFailureMax = 300;

struct ReviewVerdict {
  std::string status;
  std::string riskLevel;
  std::string userAuthorization;
  std::string rationale;
  static constexpr auto JsonFields() {
    using S = ReviewVerdict;
    return std::make_tuple(Field("status", &S::status), Field("riskLevel", &S::riskLevel),
                           Field("userAuthorization", &S::userAuthorization),
                           Field("rationale", &S::rationale));
  }
};

struct ReviewParams {
  std::string threadId;
  std::string turnId;
  int64_t startedAtMs = 0;
  std::optional<int64_t> completedAtMs;
  std::string reviewId;
  std::string targetItemId;
  std::string decisionSource;
  ReviewVerdict review;
  json::Raw action;
  static constexpr auto JsonFields() {
    using S = ReviewParams;
    return std::make_tuple(Field("threadId", &S::threadId), Field("turnId", &S::turnId),
                           Field("startedAtMs", &S::startedAtMs),
                           Field("completedAtMs", &S::completedAtMs),
                           Field("reviewId", &S::reviewId), Field("targetItemId", &S::targetItemId),
                           Field("decisionSource", &S::decisionSource), Field("review", &S::review),
                           Field("action", &S::action));
  }
};

struct ApproveDeniedParams {
  std::string threadId;
  json::Raw event;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("threadId", &ApproveDeniedParams::threadId),
                           Field("event", &ApproveDeniedParams::event));
  }
};

// Why a person's approval did not reach the app server, for the person.
std::string approveFailure(const Error& err) {
  if (const RPCError* rpc = AsRPCError(err)) {
    if (rpc->code == -32601)
      return "This Codex version cannot approve denied actions; update Codex.";
    return "Codex refused the approval: " + DisplayLine(rpc->message, kFailureMax);
  }
  if (Is(err, ErrTransportClosed)) return "The Codex session ended before the approval reached it.";
  if (Is(err, ErrDeadlineExceeded)) {
    return "Codex did not answer the approval in time, so Kevro cannot tell whether it was "
           "recorded.";
  }
  return "Kevro could not send the approval: " + DisplayLine(err.text(), kFailureMax);
}

}  // namespace

void CodexSession::emitReviews(const std::function<std::vector<Review>(ReviewTable&)>& step) {
  std::lock_guard emit_lock(emit_mu_);
  std::vector<Event> events;
  {
    std::lock_guard lock(review_mu_);
    std::vector<Review> changed = step(*reviews_);
    const int64_t at = nowMS();
    for (const Review& r : changed) events.push_back(reviewEvent(r, at));
  }
  for (Event& ev : events) {
    if (chans_off_) return;
    events_->Send(std::move(ev), emits_stop_.get_token());  // waits for room until Close
  }
}

void CodexSession::noteReview(const std::string& method, std::string_view params) {
  ReviewParams p;
  if (json::Decode(params.empty() ? std::string_view("null") : params, p) || p.reviewId.empty()) {
    debug(fmt::format("codex: dropping a malformed {}", method));
    return;
  }
  ReviewNotice n;
  n.status = reviewStatus(p.review.status);
  if (n.status.empty()) {
    debug(fmt::format("codex: dropping {} with an unknown status", method));
    return;
  }
  if (!p.targetItemId.empty()) {
    std::lock_guard lock(parser_mu_);
    if (parser_->calls().count(p.targetItemId)) n.call_id = p.targetItemId;
  }
  n.native_id = std::move(p.reviewId);
  n.thread_id = std::move(p.threadId);
  n.turn_id = std::move(p.turnId);
  n.started_at = p.startedAtMs;
  n.completed_at = p.completedAtMs;
  n.target_id = std::move(p.targetItemId);
  n.decision_source = std::move(p.decisionSource);
  n.risk = std::move(p.review.riskLevel);
  n.user_auth = std::move(p.review.userAuthorization);
  n.rationale = std::move(p.review.rationale);
  n.action = reviewAction(p.action.text.empty() ? std::string_view("null") : p.action.text);
  emitReviews([&](ReviewTable& t) -> std::vector<Review> {
    if (writes_dead_ || t.off) return {};
    if (t.instance.empty()) {
      Result<std::string> inst = NewInstanceText();
      if (!inst.ok()) {
        debug(fmt::format("codex: dropping {}: {}", method, inst.error().text()));
        return {};
      }
      t.instance = *inst;
    }
    return t.note(n);
  });
}

Result<bool> CodexSession::ApproveReview(const std::string& review_id) {
  ReviewTable::Approval got = ReviewTable::Approval::kUnknown;
  std::string denial;
  std::string thread;
  emitReviews([&](ReviewTable& t) -> std::vector<Review> {
    if (writes_dead_) return {};
    Review refusal;
    got = t.beginApprove(review_id, refusal, denial);
    if (got == ReviewTable::Approval::kStarted) thread = t.find(review_id)->thread_id;
    if (got == ReviewTable::Approval::kRefused) return {std::move(refusal)};
    return {};
  });
  if (got == ReviewTable::Approval::kUnknown) return ErrUnknownReview;
  if (got != ReviewTable::Approval::kStarted) return ErrReviewRefused;

  Result<std::string> params = json::Encode(ApproveDeniedParams{thread, json::Raw{denial}},
                                            json::EncodeOptions{.escape_html = false});
  Error err;
  if (!params.ok()) {
    err = Errorf("codex: encoding an approval: {}", params.error());
  } else {
    Context ctx = Context::Background().WithTimeout(kApproveBudget);
    json::Raw ignored;
    err = tr_->Call(ctx, "thread/approveGuardianDeniedAction", *params, &ignored);
    ctx.Cancel();
  }
  const std::string failure = err ? approveFailure(err) : std::string();
  emitReviews([&](ReviewTable& t) { return t.endApprove(review_id, failure); });
  if (err) {
    debug(fmt::format("codex: approving review {}: {}", review_id, err.text()));
    return MakeError(fmt::format("{}: {}", ErrReviewRefused.text(), err.text()),
                     {ErrReviewRefused, err});
  }
  return currentTurn().empty();
}

Error CodexSession::DismissReview(const std::string& review_id) {
  bool known = false;
  emitReviews([&](ReviewTable& t) -> std::vector<Review> {
    if (writes_dead_ || !t.find(review_id)) return {};
    known = true;
    return t.dismiss(review_id);
  });
  return known ? Error() : ErrUnknownReview;
}

Error CodexSession::RefuseReview(const std::string& review_id) {
  bool known = false;
  emitReviews([&](ReviewTable& t) -> std::vector<Review> {
    if (writes_dead_ || !t.find(review_id)) return {};
    known = true;
    return t.refuse(review_id);
  });
  return known ? ErrReviewRefused : ErrUnknownReview;
}

void CodexSession::retireReviews() {
  std::lock_guard emit_lock(emit_mu_);
  std::vector<Event> events;
  {
    std::lock_guard lock(review_mu_);
    const int64_t at = nowMS();
    for (const Review& r : reviews_->retire()) events.push_back(reviewEvent(r, at));
  }
  for (Event& ev : events) {
    if (chans_off_) return;
    if (!events_->TrySend(ev)) {
      debug(fmt::format("codex: feed full, dropping the retirement of review {}", ev.review_id));
    }
  }
}

}  // namespace rorara::agent::codex
