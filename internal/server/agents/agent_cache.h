// The prompt-cache estimate of "claude" panes: when the CLI reported no cache expiry during
// a turn, the daemon assumes the cache lives for the cache lifetime from the last activity
// it saw, and publishes that as an estimate.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>


namespace rorara::agent {
struct Event;  // event.h, which callers of finish and reanchor include
}

namespace rorara::server {

// A "usage" event that expires the cache `ttl` after the activity at `at_ms` (now when 0);
// a ttl that is not positive counts as five minutes.
agent::Event CacheEstimate(std::chrono::milliseconds ttl, int64_t at_ms);
// The machine setting cache_ttl: "1h" or "5m", otherwise none (zero).
std::chrono::milliseconds CacheTTLOverride(std::string_view setting);

// The bookkeeping of one pane's estimates; its own lock, taken after the run's.
class CacheTrack {
 public:
  // A new session attached: nothing of the last one is covered or anchored.
  void attached();
  void turnStarted();
  // The CLI reported a real expiry during this turn.
  void covered();
  // The lifetime to assume: the turn's (remembered), else the override, else the last one
  // the CLI reported, else five minutes.
  std::chrono::milliseconds ttl(std::chrono::milliseconds turn_ttl,
                                std::chrono::milliseconds override_ttl);
  // At a turn end: the estimate, unless the turn was covered.
  std::optional<agent::Event> finish(std::chrono::milliseconds turn_ttl,
                                     std::chrono::milliseconds override_ttl, int64_t at_ms);
  // During a running turn: a new estimate once a quarter of the lifetime passed since the
  // last one of this session.
  std::optional<agent::Event> reanchor(bool turn_running, int64_t at_ms,
                                       std::chrono::milliseconds override_ttl);

 private:
  std::chrono::milliseconds ttlLocked(std::chrono::milliseconds turn_ttl,
                                      std::chrono::milliseconds override_ttl);

  std::mutex mu_;
  bool covered_ = false;
  int64_t anchored_at_ = 0;  // Unix ms; 0 before the first estimate of a session
  std::chrono::milliseconds last_ttl_{0};
};

}  // namespace rorara::server
