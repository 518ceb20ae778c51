#include "internal/base/workers.h"

#include <thread>

namespace rorara {

Workers::Workers(std::chrono::milliseconds idle_exit) : idle_exit_(idle_exit) {}

void Workers::Submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  work_.push_back(std::move(fn));
  // Each queued item needs a thread of its own that is idle now or started for it.
  if (idle_ >= work_.size()) {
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
    if (!cv_.wait_for(lock, idle_exit_, [&] { return !work_.empty(); })) {
      --idle_;
      --threads_;
      return;
    }
    std::function<void()> fn = std::move(work_.front());
    work_.pop_front();
    --idle_;
    lock.unlock();
    fn();
    fn = nullptr;  // release what the work held before waiting again
    lock.lock();
    ++idle_;
  }
}

}  // namespace rorara
