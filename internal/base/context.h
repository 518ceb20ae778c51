// Cancellation with deadlines, on std::stop_token. A Context is cheap to copy; a child is
// cancelled with its parent. Err() reads "context canceled" or "context deadline exceeded".
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "internal/base/error.h"

namespace rorara {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // Children: cancelled by their Cancel, by the parent, or at the deadline.
  Context WithCancel() const;
  Context WithTimeout(std::chrono::nanoseconds d) const;
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  // Cancelled also when token stops (a loop's jthread token).
  Context WithStopToken(std::stop_token token) const;

  void Cancel() const;
  bool Done() const;
  // No error until done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Stops when the context is done (deadlines included), for condition_variable_any waits.
  std::stop_token token() const;
  // Blocks until done or d passed; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace rorara
