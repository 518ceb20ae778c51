#include "internal/base/workers.h"

#include <thread>

#include "internal/base/spin.h"

namespace rorara {

Workers::Workers(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}

namespace {

// How long a thread that ran out of work watches for more before it sleeps. A request and
// the next one of the same client are often this close: waking a sleeping thread costs
// about as long again, and at most one thread watches at a time.
constexpr auto kWatch = std::chrono::microseconds(100);

}  // namespace

void Workers::Submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  work_.push_back(std::move(fn));
  queued_.store(work_.size(), std::memory_order_release);
  // Each queued item needs a thread of its own that is idle now or started for it.
  if (idle_ >= work_.size()) {
    // A watching thread takes the item without being woken.
    if (spinning_ >= work_.size()) return;
    lock.unlock();  // the woken thread need not wait for this one to let go
    cv_.notify_one();
    return;
  }
  ++threads_;
  ++idle_;  // the new thread counts as idle until it takes an item
  lock.unlock();
  std::thread([this] { Run(); }).detach();
}

size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void Workers::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (work_.empty() && spinning_ == 0) {
      ++spinning_;
      lock.unlock();
      WatchFor(kWatch, [&] { return queued_.load(std::memory_order_acquire) > 0; });
      lock.lock();
      --spinning_;  // under the lock: a Submit from now on wakes a thread
    }
    if (!cv_.wait_for(lock, idle_exit_, [&] { return !work_.empty(); })) {
      --idle_;
      --threads_;
      return;
    }
    std::function<void()> fn = std::move(work_.front());
    work_.pop_front();
    queued_.store(work_.size(), std::memory_order_release);
    --idle_;
    lock.unlock();
    fn();
    fn = nullptr;  // release what the work held before waiting again
    lock.lock();
    ++idle_;
  }
}

}  // namespace rorara
