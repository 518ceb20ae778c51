// The attention loop: once a period it settles idle sessions nobody looked at, wakes due
// snoozes and runs the steps that depend on the settle marks. The pass compares wall time;
// the ticker runs on the steady clock.
#include <cstdlib>
#include <stop_token>
#include <string_view>
#include <utility>

#include "internal/server/server.h"
#include "internal/server/sessions/settle.h"
#include "internal/state/store.h"

namespace rorara::server {

void attentionPass(state::Store& store, SystemTime now, const AttentionSteps& steps) {
  std::function<void()> leave;
  if (steps.enter_gate) {
    auto entered = steps.enter_gate();
    // A gate that admits no background work (a native transition) skips the store steps.
    if (entered.ok()) leave = std::move(entered).value();
  }
  bool settled = false, woke = false;
  if (!steps.enter_gate || leave) {
    settled = store.AutoSettle(now);
    woke = store.WakeSnoozed(now);
    if (woke && steps.babysit_kick_all) steps.babysit_kick_all();
  }
  if (leave) leave();
  if ((settled || woke) && steps.broadcast) steps.broadcast();
  if (steps.release_blocked) steps.release_blocked();
  if (steps.offer_card_releases) steps.offer_card_releases();
  if (steps.retention_pass) steps.retention_pass(now);
  if (steps.park_sweep) steps.park_sweep();
}

AttentionSteps attentionStepsOf(Server& s) {
  AttentionSteps st;
  st.enter_gate = [&s]() -> Result<std::function<void()>> {
    auto leave = s.nativeAdmission().background(Context::Background());
    if (!leave.ok()) return leave.error();
    return std::function<void()>(std::move(leave).value());
  };
  st.broadcast = [&s] { s.broadcastState(); };
  st.babysit_kick_all = [&s] { babysitKickAll(&s); };
  st.release_blocked = [&s] { releaseBlocked(&s); };
  st.offer_card_releases = [&s] { offerCardReleases(&s); };
  st.retention_pass = [&s](SystemTime now) { retentionPass(&s, now); };
  st.park_sweep = [&s] { parkSweep(&s); };
  return st;
}

std::chrono::milliseconds attentionInterval() {
  std::chrono::milliseconds period = std::chrono::seconds(60);
  const char* e2e = std::getenv("KEVRO_E2E");
  if (!e2e || std::string_view(e2e) != "1") return period;
  if (const char* ms = std::getenv("KEVRO_E2E_ATTENTION_INTERVAL_MS")) {
    char* end = nullptr;
    long long n = std::strtoll(ms, &end, 10);
    if (end != ms && *end == '\0' && n > 0) period = std::chrono::milliseconds(n);
  }
  return period;
}

AttentionLoop::~AttentionLoop() { stop(); }

void AttentionLoop::start(std::chrono::milliseconds period,
                          std::function<void(SystemTime)> pass) {
  task_ = std::jthread([period, pass = std::move(pass)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period;
    while (true) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_until(lock, stop, next, [] { return false; })) return;
        if (stop.stop_requested()) return;
      }
      pass(std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now()));
      // A ticker: the next tick keeps the rhythm, and ticks missed by a long pass are dropped.
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + period;
    }
  });
}

void AttentionLoop::stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

// ---- seams ----------------------------------------------------------------------------
// Babysit deliveries, block releases, card releases, retention and parking are features of
// their own; these are the points where the settle marks will kick them.

void babysitKick(Server*, const std::string&) {}
void babysitKickAll(Server*) {}
void releaseBlocked(Server*) {}
void offerCardRelease(Server*, const std::string&) {}
void offerCardReleases(Server*) {}
void retentionPass(Server*, SystemTime) {}
void parkSoon(Server*, const std::string&) {}
void parkSweep(Server*) {}

}  // namespace rorara::server
