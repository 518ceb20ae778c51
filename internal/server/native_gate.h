// The native transition gate: every request and unit of work passes through it, so that a
// native transition could seal it, let active work drain and refuse new work. Nothing in
// this daemon seals it yet: every admission succeeds at once and the gate only counts.
//
// Locking: `mu_` guards every member.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::server {

// "daemon is preparing a native transition"
extern const Error errNativeTransitionAdmission;

class NativeAdmission {
 public:
  using Leave = std::function<void()>;  // runs at most once

  // Mutating (or read-only) work; refused while sealed.
  Result<Leave> enterFlag(bool invalidate_drain);
  // Background work: waits only while sealed and drained; a done context returns its error.
  Result<Leave> background(const Context& ctx);
  Result<Leave> backgroundFlag(const Context& ctx, std::shared_ptr<bool> flag);
  // Unseals and wakes every waiter.
  void release();

  int64_t active() const;
  bool sealed() const;

 private:
  Leave leaveFor(std::shared_ptr<bool> flag);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  int64_t active_ = 0;
  int64_t pending_mcp_ = 0;
  uint64_t pending_revision_ = 0;
  bool sealed_ = false;
  bool drain_changed_ = false;
};

}  // namespace rorara::server
