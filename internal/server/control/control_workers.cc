#include "internal/server/control/control_workers.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace rorara::server {

namespace {
std::mutex live_mu;
std::condition_variable live_cv;
size_t live_count = 0;  // guarded by live_mu
}  // namespace

ControlLiveToken::ControlLiveToken() {
  std::lock_guard lock(live_mu);
  ++live_count;
}

ControlLiveToken::~ControlLiveToken() {
  std::lock_guard lock(live_mu);
  if (--live_count == 0) live_cv.notify_all();
}

bool WaitControlConnectionsGone(std::chrono::nanoseconds limit) {
  std::unique_lock lock(live_mu);
  return live_cv.wait_for(lock, limit, [] { return live_count == 0; });
}

ControlWorkers& SharedControlWorkers() {
  static auto* pool = new ControlWorkers();
  return *pool;
}

}  // namespace rorara::server
