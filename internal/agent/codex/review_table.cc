// The review table: records, the approvable window and a person's approve, dismiss and
// refuse operations.
#include "internal/agent/codex/review_table.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/support.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

constexpr std::string_view kCritical =
    "Codex never allows a critical-risk action, even after approval.";
constexpr std::string_view kNoCore =
    "Kevro cannot approve this kind of action. Ask the agent to try another way.";
constexpr std::string_view kCut =
    "This action is too long to show here in full, so Kevro cannot approve it. Ask the agent "
    "for a shorter command.";
constexpr std::string_view kOutOfWindow = "Only the 10 most recent denials can be approved.";
constexpr std::string_view kApprovedOnce = "This action was already approved once.";
constexpr std::string_view kDismissed = "This denial was dismissed.";
constexpr std::string_view kNotDenied = "Only a denied action can be approved.";
constexpr std::string_view kChanging =
    "The session is changing; this approval was not sent. Try again when it is ready.";
constexpr std::string_view kEnded = "The Codex session ended before this was approved.";
constexpr int kRationaleMax = 1000;

bool fresh(const Review& r) {
  return !r.person_approved && !r.dismissed && !r.approvable && !r.approving &&
         r.approve_error.empty();
}

void erase(std::vector<std::string>& list, const std::string& id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

std::string reviewStatus(std::string_view native) {
  if (native == "inProgress") return "reviewing";
  if (native == "approved") return "approved";
  if (native == "denied") return "denied";
  if (native == "aborted") return "aborted";
  if (native == "timedOut") return "timed_out";
  return "";
}

Event reviewEvent(const Review& r, int64_t at) {
  Event ev;
  ev.type = "review.updated";
  ev.at = at;
  ev.review_id = r.id;
  ev.status = r.status;
  ev.summary = r.summary;
  ev.detail = r.detail;
  ev.rationale = DisplayLine(r.rationale_raw, kRationaleMax);
  ev.call_id = r.call_id;
  ev.approvable = r.approvable;
  ev.person_approved = r.person_approved;
  ev.dismissed = r.dismissed;
  ev.approve_error = r.approve_error;
  if (r.risk_raw == "low" || r.risk_raw == "medium" || r.risk_raw == "high" ||
      r.risk_raw == "critical") {
    ev.risk = r.risk_raw;
  }
  return ev;
}

std::string coreDenial(const Review& r) {
  // Keys in ascending byte order.
  json::Writer w(json::EncodeOptions{.escape_html = false});
  w.BeginObject();
  w.Key("action");
  (void)w.RawValue(r.core_action.value_or("null"));
  if (r.completed_at) {
    w.Key("completed_at_ms");
    w.Int(*r.completed_at);
  }
  auto text = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("decision_source", snakeCase(r.decision_source));
  w.Key("id");
  w.String(r.native_id);
  text("rationale", r.rationale_raw);
  text("risk_level", r.risk_raw);
  w.Key("started_at_ms");
  w.Int(r.started_at);
  w.Key("status");
  w.String("denied");
  text("target_item_id", r.target_id);
  w.Key("turn_id");
  w.String(r.turn_id);
  text("user_authorization", r.user_auth);
  w.EndObject();
  return w.Take();
}

Review* ReviewTable::find(const std::string& id) {
  if (off) return nullptr;
  auto it = reviews_.find(id);
  return it == reviews_.end() ? nullptr : &it->second;
}

Review& ReviewTable::create(const ReviewNotice& n, const std::string& key) {
  Review r;
  r.id = fmt::format("review-{}-{}", instance, ++next_);
  r.native_id = n.native_id;
  r.thread_id = n.thread_id;
  r.started_at = n.started_at;
  const std::string id = r.id;
  reviews_.emplace(id, std::move(r));
  native_[key] = id;
  order_.push_back(id);
  // Drop the oldest records a person can no longer act on.
  for (size_t i = 0; reviews_.size() > kMaxReviews && i < order_.size();) {
    auto it = reviews_.find(order_[i]);
    if (it == reviews_.end()) {
      order_.erase(order_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    if (it->second.approvable || it->second.approving || it->first == id) {
      ++i;
      continue;
    }
    native_.erase(it->second.thread_id + '\0' + it->second.native_id);
    reviews_.erase(it);
    order_.erase(order_.begin() + static_cast<ptrdiff_t>(i));
  }
  return reviews_.at(id);
}

std::vector<Review> ReviewTable::note(const ReviewNotice& n) {
  if (off) return {};
  const std::string key = n.thread_id + '\0' + n.native_id;
  Review* r = nullptr;
  if (auto it = native_.find(key); it != native_.end()) r = find(it->second);
  if (r && r->status != "reviewing" && n.status == "reviewing") return {};  // late start
  if (!r) r = &create(n, key);
  r->status = n.status;
  if (!n.turn_id.empty()) r->turn_id = n.turn_id;
  if (n.completed_at) r->completed_at = n.completed_at;
  if (!n.target_id.empty()) r->target_id = n.target_id;
  if (!n.call_id.empty()) r->call_id = n.call_id;
  if (!n.decision_source.empty()) r->decision_source = n.decision_source;
  r->risk_raw = n.risk;
  r->user_auth = n.user_auth;
  r->rationale_raw = n.rationale;
  if (!r->frozen && (n.action.ok || r->summary.empty())) {
    r->core_action = n.action.core;
    r->summary = n.action.summary;
    r->detail = n.action.detail;
    r->detail_whole = n.action.whole;
  }
  std::vector<Review> changed;
  judge(*r, changed);
  return changed;
}

void ReviewTable::judge(Review& r, std::vector<Review>& changed) {
  changed.push_back(r);  // the record itself first; filled in again below
  const size_t self = changed.size() - 1;
  if (r.status != "denied") {
    leaveApprovable(r);
  } else if (fresh(r)) {
    if (r.risk_raw == "critical") {
      r.approve_error = kCritical;
    } else if (!r.core_action) {
      r.approve_error = kNoCore;
    } else if (!r.detail_whole) {
      r.approve_error = kCut;
    } else {
      r.frozen = true;
      r.approvable = true;
      approvable_.push_back(r.id);
      for (size_t i = 0; approvable_.size() > kMaxApprovable && i < approvable_.size();) {
        auto it = reviews_.find(approvable_[i]);
        if (it != reviews_.end() && it->second.approving) {
          ++i;
          continue;
        }
        approvable_.erase(approvable_.begin() + static_cast<ptrdiff_t>(i));
        if (it == reviews_.end()) continue;
        it->second.approvable = false;
        it->second.approve_error = kOutOfWindow;
        if (it->first != r.id) changed.push_back(it->second);
      }
    }
  }
  changed[self] = r;
}

void ReviewTable::leaveApprovable(Review& r) {
  r.approvable = false;
  erase(approvable_, r.id);
}

std::string ReviewTable::refusalText(const Review& r) const {
  if (r.person_approved) return std::string(kApprovedOnce);
  if (r.dismissed) return std::string(kDismissed);
  if (r.status != "denied") return std::string(kNotDenied);
  return r.approve_error.empty() ? std::string(kOutOfWindow) : r.approve_error;
}

ReviewTable::Approval ReviewTable::beginApprove(const std::string& id, Review& refusal,
                                                std::string& denial) {
  Review* r = find(id);
  if (!r) return Approval::kUnknown;
  if (r->approving) return Approval::kInFlight;
  if (!r->approvable) {
    refusal = *r;
    refusal.approve_error = refusalText(*r);
    return Approval::kRefused;
  }
  r->approving = true;
  denial = coreDenial(*r);
  return Approval::kStarted;
}

std::vector<Review> ReviewTable::endApprove(const std::string& id, const std::string& failure) {
  Review* r = find(id);
  if (!r) return {};
  r->approving = false;
  leaveApprovable(*r);
  if (failure.empty()) {
    r->person_approved = true;
    r->approve_error.clear();
  } else {
    r->approve_error = failure;
  }
  return {*r};
}

std::vector<Review> ReviewTable::dismiss(const std::string& id) {
  Review* r = find(id);
  if (!r || r->approving || r->person_approved || r->dismissed) return {};
  r->dismissed = true;
  leaveApprovable(*r);
  return {*r};
}

std::vector<Review> ReviewTable::refuse(const std::string& id) {
  Review* r = find(id);
  if (!r || r->approving) return {};
  Review copy = *r;
  copy.approve_error = r->approvable ? std::string(kChanging) : refusalText(*r);
  return {copy};
}

std::vector<Review> ReviewTable::retire() {
  std::vector<Review> out;
  if (off) return out;
  for (const std::string& id : order_) {
    auto it = reviews_.find(id);
    if (it == reviews_.end() || (!it->second.approvable && !it->second.approving)) continue;
    it->second.approvable = false;
    it->second.approving = false;
    it->second.approve_error = kEnded;
    out.push_back(it->second);
  }
  off = true;
  reviews_.clear();
  native_.clear();
  order_.clear();
  approvable_.clear();
  return out;
}

}  // namespace rorara::agent::codex
