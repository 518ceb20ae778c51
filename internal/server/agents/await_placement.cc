// Where a daemon prompt that ends a wait goes on an agent run: held until the session runs,
// queued behind running work, or sent at once outside the queue.
#include "internal/server/agents/agent_panes.h"

namespace rorara::server {

std::string AgentRun::reservePromptID() {
  std::lock_guard lock(mu_);
  return "q_" + std::to_string(++queue_seq_);
}

std::string AgentRun::reserveAwaitPlacement() {
  std::lock_guard lock(mu_);
  ++sending_;
  return "q_" + std::to_string(++queue_seq_);
}

AgentRun::AwaitPlacement AgentRun::holdAwaitPrompt(HeldPromptItem p) {
  std::lock_guard lock(mu_);
  if (closed_ || archiving_) return AwaitPlacement::kRefused;
  if (!liveLocked()) {
    held_.push_back(std::move(p));
    return AwaitPlacement::kPlaced;
  }
  if (!queue_.empty() || busyLocked()) {
    queue_.push_back(std::move(p));
    return AwaitPlacement::kPlaced;
  }
  await_sending_ = true;
  return AwaitPlacement::kSendNow;
}

bool AgentRun::reholdAwaitPrompt(HeldPromptItem p) {
  std::lock_guard sync(held_sync);
  std::lock_guard lock(mu_);
  if (closed_ || archiving_) return false;
  held_.push_back(std::move(p));
  return true;
}

std::optional<agent::UserMessage> AgentRun::releaseAwaitSend() {
  std::lock_guard lock(mu_);
  await_sending_ = false;
  const bool may_drain = !turn_running_ && !queue_.empty() && held_.empty() &&
                         steers_pending_ == 0 && !draining_held_;
  if (!may_drain) return std::nullopt;
  agent::UserMessage m = std::move(queue_.front().msg);
  queue_.erase(queue_.begin());
  return m;
}

}  // namespace rorara::server
