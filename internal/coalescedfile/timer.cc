#include "internal/coalescedfile/timer.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace rorara::coalescedfile {

using Clock = std::chrono::steady_clock;

namespace timer_detail {

struct QueueState {
  std::mutex mu;  // guards pending, next_id and thread
  std::condition_variable_any changed;
  // Keyed by (deadline, id) so equal deadlines fire in arming order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> pending;
  uint64_t next_id = 0;
  std::jthread thread;  // started on the first Schedule

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (pending.empty()) {
        changed.wait(lock, stop, [&] { return !pending.empty(); });
        continue;
      }
      auto first = pending.begin();
      if (Clock::now() < first->first.first) {
        // Wake early when an earlier timer is armed or the first one is stopped.
        const auto key = first->first;
        changed.wait_until(lock, stop, key.first,
                           [&] { return pending.empty() || pending.begin()->first != key; });
        continue;
      }
      std::function<void()> callback = std::move(first->second);
      pending.erase(first);
      lock.unlock();
      callback();
      lock.lock();
    }
  }
};

}  // namespace timer_detail

namespace {

class QueueTimer : public TimerHandle {
 public:
  QueueTimer(std::weak_ptr<timer_detail::QueueState> state,
             std::pair<Clock::time_point, uint64_t> key)
      : state_(std::move(state)), key_(key) {}

  bool Stop() override;

 private:
  std::weak_ptr<timer_detail::QueueState> state_;
  std::pair<Clock::time_point, uint64_t> key_;
};

}  // namespace

TimerQueue::TimerQueue() : state_(std::make_shared<timer_detail::QueueState>()) {}

TimerQueue::~TimerQueue() {
  std::jthread thread;
  {
    std::lock_guard lock(state_->mu);
    thread = std::move(state_->thread);
    state_->pending.clear();
  }
  // The jthread's destructor requests the stop and joins, outside the lock.
}

std::unique_ptr<TimerHandle> TimerQueue::Schedule(std::chrono::nanoseconds delay,
                                                  std::function<void()> callback) {
  std::lock_guard lock(state_->mu);
  const auto key = std::make_pair(Clock::now() + delay, state_->next_id++);
  state_->pending.emplace(key, std::move(callback));
  if (!state_->thread.joinable()) {
    state_->thread =
        std::jthread([state = state_.get()](std::stop_token stop) { state->Run(stop); });
  }
  state_->changed.notify_all();
  return std::make_unique<QueueTimer>(state_, key);
}

bool QueueTimer::Stop() {
  std::shared_ptr<timer_detail::QueueState> state = state_.lock();
  if (!state) return false;
  std::lock_guard lock(state->mu);
  return state->pending.erase(key_) == 1;
}

}  // namespace rorara::coalescedfile
