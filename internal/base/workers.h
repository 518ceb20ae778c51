// Threads for work that may block: the pool grows while every thread is busy, so work that
// waits never holds up other work, and idle threads leave after a while. Reusing threads
// matters under bursts: starting and ending a thread (its stack mapped and unmapped, the
// address space's TLBs flushed on every CPU) costs far more than the hand-off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace rorara {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idle_exit = std::chrono::seconds(20));
  // Threads are detached and leave once idle; the pool must outlive its work.
  ~Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a worker thread, starting one when none is idle. Never blocks.
  void Submit(std::function<void()> fn);

  // Threads alive now (for tests and benchmarks).
  size_t threads() const;

 private:
  void Run();

  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t spinning_ = 0;            // idle threads watching `queued_` instead of waiting on cv_
  std::atomic<size_t> queued_{0};  // work_.size(), read without the lock
};

}  // namespace rorara
