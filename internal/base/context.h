// Cancellation with deadlines, on std::stop_token. A Context is cheap to copy; a child is
// cancelled with its parent and takes its parent's error. Err() reads "context canceled"
// or "context deadline exceeded".
//
// Deadlines fire without anyone polling: one process-wide timer thread runs while some
// deadline is pending (and a short while after), so idle contexts hold no thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace rorara {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // The same as Background().
  Context();

  // A context that is never cancelled; Cancel on it does nothing.
  static Context Background();

  // Children: cancelled by their Cancel, by the parent, or at the deadline. A child's
  // deadline is never later than its parent's.
  Context WithCancel() const;
  Context WithTimeout(std::chrono::nanoseconds d) const;
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  // Cancelled also when token stops (a loop's jthread token), with ErrCanceled.
  Context WithStopToken(std::stop_token token) const;

  // Cancels this context and its children with ErrCanceled; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // No error until done; then ErrCanceled or ErrDeadlineExceeded (never changes after).
  Error Err() const;
  // The deadline in force, the parent's included.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Stops when the context is done (deadlines included), for condition_variable_any waits.
  std::stop_token token() const;
  // Blocks until done or d passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

namespace context_internal {
// Deadlines filed with the timer and not yet fired or dropped (for tests).
size_t PendingDeadlines();
}  // namespace context_internal

}  // namespace rorara
