// One-shot timers for the coalesced file: a handle that can be stopped, and a queue run by
// one thread that fires callbacks in deadline order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace rorara::coalescedfile {

namespace timer_detail {
struct QueueState;
}  // namespace timer_detail

// An armed one-shot timer.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Keeps the callback from running. True when it did so; false when the callback has
  // already started (or finished) or the timer was stopped before.
  virtual bool Stop() = 0;
};

// Arms a one-shot timer that runs callback after delay, never on the calling thread and
// never before the call has returned.
using ScheduleFunc = std::function<std::unique_ptr<TimerHandle>(std::chrono::nanoseconds delay,
                                                                std::function<void()> callback)>;

// Timers served by one thread of their own, started on the first Schedule. Callbacks run
// on that thread one after another, so a slow callback delays the queue's later timers
// but never the caller. Destroying the queue drops the pending callbacks and waits for a
// running one; a handle may outlive its queue (Stop then returns false).
class TimerQueue {
 public:
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  std::unique_ptr<TimerHandle> Schedule(std::chrono::nanoseconds delay,
                                        std::function<void()> callback);

 private:
  std::shared_ptr<timer_detail::QueueState> state_;
};

}  // namespace rorara::coalescedfile
