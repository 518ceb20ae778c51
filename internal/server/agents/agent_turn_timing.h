// The reply timer and the turn clock of an agent run: the wait from a delivered prompt to
// the agent's first visible output, and when a turn began from the person's point of view.
// Both are stamped on turn.finished. Each has its own mutex; the event pump and the sending
// path touch them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/agent/event.h"

namespace rorara::server {

// Output the person can see: tool calls, permission asks, thinking, or non-blank text.
bool visibleOutput(const agent::Event& ev);

class ReplyTimer {
 public:
  std::function<int64_t()> now;  // Unix milliseconds; the wall clock when empty
  // The delivery time, or 0 when an earlier prompt is still unanswered.
  int64_t delivered();
  void undelivered(int64_t t);
  // For events of the main conversation only.
  void observe(const agent::Event& ev);
  std::optional<int64_t> finishTurn();
  void reset();

 private:
  int64_t Now() const;
  std::mutex mu_;  // guards the fields below
  int64_t waiting_since_ = 0;
  std::optional<int64_t> measured_;
};

class TurnClock {
 public:
  void prompted(int64_t t);
  void observe(const agent::Event& ev);
  // The turn's start, or 0 when unknown or later than t.
  int64_t finishTurn(int64_t t);
  void reset();

 private:
  std::mutex mu_;  // guards the fields below
  bool running_ = false;
  int64_t pending_ = 0;
  int64_t started_at_ = 0;
};

}  // namespace rorara::server
