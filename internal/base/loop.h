// Background loops: a std::jthread running fn(stop_token), stopped by requesting stop and
// joining. A LoopGroup starts its loops in the order they were added and stops them in a
// fixed order (the reverse by default), one at a time, each joined before the next stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace rorara {

// Waits for d or until stop is requested. False when stopped (at once, also when it was
// stopped before the call).
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);
// The same, until a steady-clock time.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

class Loop {
 public:
  using Fn = std::function<void(std::stop_token)>;
  Loop(std::string name, Fn fn);
  ~Loop();  // stops and joins
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  const std::string& name() const { return name_; }
  // Starts the thread; does nothing while it runs. A stopped loop may be started again.
  void Start();
  // Asks the loop to stop without waiting for it.
  void RequestStop();
  // Requests stop and joins; does nothing when not running.
  void Stop();
  // Started and not yet joined (the function may have returned on its own).
  bool running() const;

 private:
  const std::string name_;
  const Fn fn_;
  mutable std::mutex mu_;  // guards thread_; Stop joins outside it
  std::jthread thread_;
};

class LoopGroup {
 public:
  LoopGroup() = default;
  ~LoopGroup();  // Stop()
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  // Adds a loop (not started). Names must be unique in the group.
  Loop& Add(std::string name, Loop::Fn fn);
  // Stops in this order of names instead of the reverse of adding; loops it does not name
  // stop afterwards, in reverse order of adding. An unknown or repeated name is an error.
  Error SetStopOrder(std::vector<std::string> names);

  // Starts every loop in the order added.
  void Start();
  // Stops and joins each loop in the stop order.
  void Stop();

  Loop* Find(std::string_view name);
  // The names in the order Stop uses.
  std::vector<std::string> StopOrder() const;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::string> stop_order_;
};

}  // namespace rorara
