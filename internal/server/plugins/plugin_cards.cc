#include "internal/server/plugins/plugin_cards.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_card.h"

namespace rorara::server {

void OneShot::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
}

bool OneShot::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.token(), [&] { return closed_; });
  return closed_;
}

std::shared_ptr<Chan<pluginCallAnswer>> newAnswerQueue() {
  return std::make_shared<Chan<pluginCallAnswer>>(1);
}

int64_t pluginCallSeqOf(std::string_view id) {
  if (!id.starts_with("pc-")) return 0;
  id.remove_prefix(3);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end == id.data()) return 0;
  return n;
}

std::string pluginCallTable::nextID() {
  std::lock_guard lock(mu_);
  return fmt::format("pc-{}", ++seq_);
}

void pluginCallTable::noteSeq(int64_t seq) {
  std::lock_guard lock(mu_);
  seq_ = std::max(seq_, seq);
}

std::string pluginCallTable::add(const pendingCall& card) {
  std::lock_guard lock(mu_);
  if (calls_.size() >= kMaxMachine) {
    return fmt::format(
        "too many Kevro approval requests are already waiting on this machine ({}); nothing "
        "was asked and nothing ran. Wait until the person answers some of them, then call "
        "again.",
        kMaxMachine);
  }
  size_t of_pane = 0;
  for (const auto& [id, c] : calls_) of_pane += c->pane_id == card->pane_id;
  if (of_pane >= kMaxPane) {
    return fmt::format(
        "too many Kevro approval requests are already waiting on this pane ({}); nothing was "
        "asked and nothing ran. Wait until the person answers one of them, then call again.",
        kMaxPane);
  }
  calls_[card->request_id] = card;
  showLocked(card->pane_id);
  return {};
}

void pluginCallTable::addRestored(const pendingCall& card) {
  std::lock_guard lock(mu_);
  calls_[card->request_id] = card;
  showLocked(card->pane_id);
}

pendingCall pluginCallTable::find(const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(request_id);
  return it == calls_.end() ? nullptr : it->second;
}

pluginCallTable::Answered pluginCallTable::respond(
    const std::string& pane_id, const std::string& request_id,
    const std::function<Result<pluginCallAnswer>(const pendingPluginCall&)>& build) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(request_id);
  if (it == calls_.end() || it->second->late || it->second->pane_id != pane_id) {
    return {.err = Coded("not_found", fmt::format("no plugin call {} is pending on pane {}",
                                                  Quote(request_id), pane_id))};
  }
  pendingCall card = it->second;
  Result<pluginCallAnswer> answer = build(*card);
  if (!answer.ok()) return {.err = answer.error()};
  if (card->detached) {
    card->late = *answer;
    if (card->kind == "unlock")
      card->late = pluginCallAnswer{.decision = answer->decision, .device = answer->device};
    return {.late = card, .answer = *std::move(answer)};
  }
  calls_.erase(it);
  card->answer->TrySend(*answer);
  card->wake.Cancel();  // only resumes the call elsewhere, so it may run under mu_
  return {.answer = *std::move(answer)};
}

pluginCallTable::Ended pluginCallTable::endWait(const pendingCall& card, bool closing,
                                                bool pane_exists) {
  std::lock_guard lock(mu_);
  if (std::optional<pluginCallAnswer> a = card->answer->TryRecv()) {
    if (a->stopped) return {.end = WaitEnd::kStopped};
    return {.end = WaitEnd::kAnswered, .answer = std::move(a)};
  }
  auto it = calls_.find(card->request_id);
  const bool registered = it != calls_.end() && it->second == card;
  if (!closing && !card->withdraw_on_detach && card->settled && pane_exists && registered) {
    card->detached = true;
    return {.end = WaitEnd::kDetached};
  }
  if (registered) calls_.erase(it);
  return {.end = WaitEnd::kWithdrawn};
}

void pluginCallTable::resolve(const pendingCall& card) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(card->request_id);
  if (it != calls_.end() && it->second == card && !card->late) calls_.erase(it);
  showLocked(card->pane_id);
}

void pluginCallTable::withdrawStopped(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  for (auto it = calls_.begin(); it != calls_.end();) {
    const pendingCall& c = it->second;
    if (c->pane_id == pane_id && !c->detached && !c->late) {
      c->answer->TrySend(pluginCallAnswer{.stopped = true});
      c->wake.Cancel();
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

pluginCallTable::Cancelled pluginCallTable::cancelPane(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Cancelled out;
  for (auto it = calls_.begin(); it != calls_.end();) {
    const pendingCall& c = it->second;
    if (c->pane_id != pane_id || !c->detached) {
      ++it;
      continue;
    }
    out.removed.push_back(c->request_id);
    if (c->expiry_armed) c->expiry.Cancel();
    if (!c->late && c->on_cancel) out.cancel.push_back(c);
    it = calls_.erase(it);
  }
  used_.erase(pane_id);
  showLocked(pane_id);
  return out;
}

std::optional<pluginCallAnswer> pluginCallTable::claim(const pendingCall& card) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(card->request_id);
  if (it == calls_.end() || it->second != card || !card->late || !card->late_done) {
    return std::nullopt;
  }
  calls_.erase(it);
  if (card->expiry_armed) card->expiry.Cancel();
  const bool denied = card->late->decision == "deny";
  addUsedLocked(card->pane_id,
                {card->request_id, denied ? usedOutcome::kDenied : usedOutcome::kUsed, ""});
  return card->late;
}

bool pluginCallTable::finishLate(const pendingCall& card, const Context& expiry) {
  std::lock_guard lock(mu_);
  card->late_done = true;
  auto it = calls_.find(card->request_id);
  if (it == calls_.end() || it->second != card) return false;
  card->expiry = expiry;
  card->expiry_armed = true;
  return true;
}

bool pluginCallTable::expireAnswer(const pendingCall& card) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(card->request_id);
  if (it == calls_.end() || it->second != card) return false;
  calls_.erase(it);
  const bool denied = card->late && card->late->decision == "deny";
  addUsedLocked(card->pane_id,
                {card->request_id, denied ? usedOutcome::kDenied : usedOutcome::kExpired, ""});
  showLocked(card->pane_id);
  return true;
}

void pluginCallTable::addUsed(const std::string& pane_id, usedApproval used) {
  std::lock_guard lock(mu_);
  addUsedLocked(pane_id, std::move(used));
}

void pluginCallTable::addUsedLocked(const std::string& pane_id, usedApproval used) {
  std::vector<usedApproval>& list = used_[pane_id];
  list.push_back(std::move(used));
  if (list.size() > kMaxUsed) list.erase(list.begin(), list.end() - kMaxUsed);
}

std::optional<usedApproval> pluginCallTable::used(const std::string& pane_id,
                                                  const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = used_.find(pane_id);
  if (it == used_.end()) return std::nullopt;
  for (auto u = it->second.rbegin(); u != it->second.rend(); ++u) {
    if (u->id == id) return *u;
  }
  return std::nullopt;
}

size_t pluginCallTable::size() {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void pluginCallTable::showLocked(const std::string& pane_id) {
  if (!show_) return;
  const pendingPluginCall* newest = nullptr;
  for (const auto& [id, c] : calls_) {
    if (c->pane_id == pane_id && !c->late && (!newest || c->seq > newest->seq)) newest = c.get();
  }
  show_(pane_id, newest ? std::optional<state::PendingPluginCall>(newest->card) : std::nullopt);
}

}  // namespace rorara::server
