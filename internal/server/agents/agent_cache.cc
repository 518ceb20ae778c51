#include "internal/server/agents/agent_cache.h"

#include "internal/agent/event.h"
#include "internal/server/agents/agent_panes.h"

namespace rorara::server {

namespace {
constexpr std::chrono::milliseconds kDefaultTTL = std::chrono::minutes(5);
}

agent::Event CacheEstimate(std::chrono::milliseconds ttl, int64_t at_ms) {
  if (ttl <= std::chrono::milliseconds(0)) ttl = kDefaultTTL;
  agent::Event ev;
  ev.type = "usage";
  ev.at = at_ms > 0 ? at_ms : NowMS();
  ev.cache_expires_at =
      ev.at / 1000 + std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  ev.cache_source = "estimate";
  return ev;
}

std::chrono::milliseconds CacheTTLOverride(std::string_view setting) {
  if (setting == "1h") return std::chrono::hours(1);
  if (setting == "5m") return std::chrono::minutes(5);
  return std::chrono::milliseconds(0);
}

void CacheTrack::attached() {
  std::lock_guard lock(mu_);
  covered_ = false;
  anchored_at_ = 0;
}

void CacheTrack::turnStarted() {
  std::lock_guard lock(mu_);
  covered_ = false;
}

void CacheTrack::covered() {
  std::lock_guard lock(mu_);
  covered_ = true;
}

std::chrono::milliseconds CacheTrack::ttlLocked(std::chrono::milliseconds turn_ttl,
                                                std::chrono::milliseconds override_ttl) {
  if (turn_ttl > std::chrono::milliseconds(0)) last_ttl_ = turn_ttl;
  if (override_ttl > std::chrono::milliseconds(0)) return override_ttl;
  return last_ttl_ > std::chrono::milliseconds(0) ? last_ttl_ : kDefaultTTL;
}

std::chrono::milliseconds CacheTrack::ttl(std::chrono::milliseconds turn_ttl,
                                          std::chrono::milliseconds override_ttl) {
  std::lock_guard lock(mu_);
  return ttlLocked(turn_ttl, override_ttl);
}

std::optional<agent::Event> CacheTrack::finish(std::chrono::milliseconds turn_ttl,
                                               std::chrono::milliseconds override_ttl,
                                               int64_t at_ms) {
  std::lock_guard lock(mu_);
  if (covered_) return std::nullopt;
  std::chrono::milliseconds t = ttlLocked(turn_ttl, override_ttl);
  agent::Event ev = CacheEstimate(t, at_ms);
  anchored_at_ = ev.at;
  return ev;
}

std::optional<agent::Event> CacheTrack::reanchor(bool turn_running, int64_t at_ms,
                                                 std::chrono::milliseconds override_ttl) {
  std::lock_guard lock(mu_);
  std::chrono::milliseconds t = ttlLocked(std::chrono::milliseconds(0), override_ttl);
  if (!turn_running || covered_ || at_ms <= 0 || anchored_at_ == 0) return std::nullopt;
  if (at_ms - anchored_at_ < t.count() / 4) return std::nullopt;
  anchored_at_ = at_ms;
  return CacheEstimate(t, at_ms);
}

}  // namespace rorara::server
