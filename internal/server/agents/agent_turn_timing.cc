#include "internal/server/agents/agent_turn_timing.h"

#include <algorithm>
#include <utility>

#include "internal/base/text.h"
#include <chrono>

namespace rorara::server {

bool visibleOutput(const agent::Event& ev) {
  if (ev.type == "tool.call" || ev.type == "permission.requested" ||
      ev.type == "plugin.call.requested" || ev.type == "plugin.unlock.requested") {
    return true;
  }
  if (ev.type != "message.assistant") return false;
  for (const agent::Block& b : ev.blocks) {
    if (b.kind == "thinking") return true;
    if (!TrimSpace(b.text).empty()) return true;
  }
  return false;
}

int64_t ReplyTimer::Now() const {
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t ReplyTimer::delivered() {
  std::lock_guard lock(mu_);
  if (waiting_since_ != 0) return 0;
  waiting_since_ = Now();
  measured_.reset();
  return waiting_since_;
}

void ReplyTimer::undelivered(int64_t t) {
  std::lock_guard lock(mu_);
  if (t != 0 && t == waiting_since_) waiting_since_ = 0;
}

void ReplyTimer::observe(const agent::Event& ev) {
  if (!visibleOutput(ev)) return;
  std::lock_guard lock(mu_);
  if (waiting_since_ == 0) return;
  measured_ = std::max<int64_t>(0, Now() - waiting_since_);
  waiting_since_ = 0;
}

std::optional<int64_t> ReplyTimer::finishTurn() {
  std::lock_guard lock(mu_);
  waiting_since_ = 0;
  return std::exchange(measured_, std::nullopt);
}

void ReplyTimer::reset() {
  std::lock_guard lock(mu_);
  waiting_since_ = 0;
  measured_.reset();
}

void TurnClock::prompted(int64_t t) {
  std::lock_guard lock(mu_);
  if (!running_) pending_ = t;
}

void TurnClock::observe(const agent::Event& ev) {
  if (ev.type == "message.user") {
    prompted(ev.at);
    return;
  }
  if (ev.type != "turn.started") return;
  std::lock_guard lock(mu_);
  if (running_ && started_at_ != 0) return;
  int64_t start = ev.at;
  if (pending_ != 0 && pending_ < start) start = pending_;
  running_ = true;
  started_at_ = start;
  pending_ = 0;
}

int64_t TurnClock::finishTurn(int64_t t) {
  std::lock_guard lock(mu_);
  int64_t start = std::exchange(started_at_, 0);
  running_ = false;
  if (start <= 0 || start > t) return 0;
  return start;
}

void TurnClock::reset() {
  std::lock_guard lock(mu_);
  running_ = false;
  pending_ = 0;
  started_at_ = 0;
}

}  // namespace rorara::server
