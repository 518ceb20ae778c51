// The reviews of one session: records, the approvable window and a person's approve,
// dismiss and refuse operations.
#pragma once

#include <cstdint>
#include <map>

#include "internal/agent/codex/review.h"
#include "internal/agent/event.h"

namespace rorara::agent::codex {

// One automatic review of the app server, as this session keeps it.
struct Review {
  std::string id;  // "review-<instance>-<n>": the only id clients see
  std::string native_id;
  std::string thread_id;
  std::string turn_id;
  std::string target_id;
  int64_t started_at = 0;
  std::optional<int64_t> completed_at;
  std::string status;  // "reviewing", "approved", "denied", "aborted" or "timed_out"
  std::string risk_raw;
  std::string user_auth;
  std::string rationale_raw;
  std::string decision_source;
  std::optional<std::string> core_action;
  std::string summary;
  std::string detail;
  bool detail_whole = false;
  std::string call_id;
  bool frozen = false;  // the shown action never changes again
  bool approvable = false;
  bool approving = false;
  bool person_approved = false;
  bool dismissed = false;
  std::string approve_error;
};

// What one review notification says.
struct ReviewNotice {
  std::string native_id;
  std::string thread_id;
  std::string turn_id;
  int64_t started_at = 0;
  std::optional<int64_t> completed_at;
  std::string target_id;
  std::string call_id;  // the target, when it is a known tool call
  std::string decision_source;
  std::string status;  // already mapped to ours
  std::string risk;
  std::string user_auth;
  std::string rationale;
  ReviewedAction action;
};

// The review.updated event of a record.
Event reviewEvent(const Review& r, int64_t at);
// The denial object a person's approval carries back to the app server.
std::string coreDenial(const Review& r);
// Our status for the app server's; empty for one we do not know.
std::string reviewStatus(std::string_view native);

// The reviews of one session. Every step returns the records it changed, to be emitted.
// Not locked: the session holds its review lock around every call.
class ReviewTable {
 public:
  static constexpr size_t kMaxReviews = 256;
  static constexpr size_t kMaxApprovable = 10;

  // Given before the first notice: the random part of our ids.
  std::string instance;
  bool off = false;  // retired: nothing more is recorded

  std::vector<Review> note(const ReviewNotice& n);
  // Null when the review is unknown or the reviews are over.
  Review* find(const std::string& id);

  enum class Approval { kUnknown, kInFlight, kRefused, kStarted };
  // Starts a person's approval. kRefused fills refusal with the copy to show; kStarted
  // fills denial with the object to send.
  Approval beginApprove(const std::string& id, Review& refusal, std::string& denial);
  // Ends it: failure empty when the app server recorded the approval.
  std::vector<Review> endApprove(const std::string& id, const std::string& failure);
  // Errors as kUnknown; a refusal copy, or nothing when the review is being approved.
  std::vector<Review> dismiss(const std::string& id);
  std::vector<Review> refuse(const std::string& id);
  // Ends every review; the ones a person could still approve are returned with a reason.
  std::vector<Review> retire();
  size_t size() const { return reviews_.size(); }

 private:
  Review& create(const ReviewNotice& n, const std::string& key);
  void judge(Review& r, std::vector<Review>& changed);
  void leaveApprovable(Review& r);
  std::string refusalText(const Review& r) const;

  std::map<std::string, Review> reviews_;
  std::map<std::string, std::string> native_;  // thread NUL native id -> our id
  uint64_t next_ = 0;
  std::vector<std::string> order_;       // creation order
  std::vector<std::string> approvable_;  // oldest first
};

}  // namespace rorara::agent::codex
