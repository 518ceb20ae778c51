// The threads that run control work off the I/O threads: frame pipelines, lane tasks and
// request handlers. The pool grows while every thread is busy, so a handler that blocks or
// sleeps on one connection never holds up another, and idle threads leave after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace rorara::server {

class ControlWorkers {
 public:
  explicit ControlWorkers(std::chrono::milliseconds idle_exit = std::chrono::seconds(20));
  // Threads are detached and leave once idle; the pool must outlive its work.
  ~ControlWorkers() = default;
  ControlWorkers(const ControlWorkers&) = delete;
  ControlWorkers& operator=(const ControlWorkers&) = delete;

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
};

// The process's one pool, made on first use and never destroyed.
ControlWorkers& SharedControlWorkers();

// Counts the control connections and their sockets that are still alive, so that whoever
// stops the I/O threads can first wait until none of them touches a socket any more.
class ControlLiveToken {
 public:
  ControlLiveToken();
  ~ControlLiveToken();
  ControlLiveToken(const ControlLiveToken&) = delete;
  ControlLiveToken& operator=(const ControlLiveToken&) = delete;
};
// True once every control connection and socket is gone; false when limit passed first.
bool WaitControlConnectionsGone(std::chrono::nanoseconds limit);

}  // namespace rorara::server
