// The agent health watch: how long a working session may stay silent (per vendor and per
// kind of quiet work), the activity note of every applied event, and the sweep that marks
// silent panes "possibly_stalled". Calls the store only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "internal/state/agent/agent_ops.h"

namespace rorara::server {

struct HealthTiming {
  std::chrono::milliseconds period{15000};
  int64_t base_ms = 300000;
  int64_t quiet_ms = 1200000;
};

// 15 s, 300 s and 1200 s; for tests, with KEVRO_E2E exactly "1", a period from
// KEVRO_E2E_HEALTH_INTERVAL_MS (500 ms to 60 s) with the limits at 20 and 80 periods.
HealthTiming healthTiming();
std::pair<int64_t, std::string> stallPolicy(const state::HealthInput& in, const HealthTiming& t);

// Runs fn every period on a thread of its own until stopped; a stop wakes it at once.
class PeriodicTask {
 public:
  ~PeriodicTask() { stop(); }
  // A second start while running does nothing.
  void start(std::chrono::milliseconds period, std::function<void()> fn);
  void stop();

 private:
  std::mutex mu_;  // guards loop_
  std::jthread loop_;
};

}  // namespace rorara::server
