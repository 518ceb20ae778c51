#include "internal/base/workers.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

namespace rorara {
namespace {

using namespace std::chrono_literals;

TEST(Workers, BlockedWorkHoldsUpNothingAndThreadsAreReusedThenLeave) {
  Workers pool(100ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked_started;
  pool.Submit([&] {
    blocked_started.set_value();
    released.wait();
  });
  blocked_started.get_future().wait();
  // The blocked item keeps its thread; later work still runs, one item after another on
  // threads that are reused rather than a thread each. (An item submitted before the last
  // one's thread is back to idle gets a new thread, so under load a few more may start.)
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    pool.Submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << "item " << i;
  }
  EXPECT_GE(pool.threads(), 2u);
  EXPECT_LE(pool.threads(), 10u);
  release.set_value();
  // Idle threads leave after the idle time.
  for (int i = 0; i < 200 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

// Items submitted with gaps on both sides of the time an idle thread watches for more work
// before it sleeps: each runs at once, none waits for a wake-up that never comes.
TEST(Workers, ItemsSubmittedWhileAThreadStopsWatchingRunAtOnce) {
  Workers pool(3s);  // a lost wake-up would hold an item this long
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> gap_us(0, 300);
  for (int i = 0; i < 400; ++i) {
    std::promise<void> done;
    pool.Submit([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(1500ms), std::future_status::ready) << "item " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
  }
  EXPECT_LE(pool.threads(), 3u);  // reused, not a thread per item
  for (int i = 0; i < 500 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace rorara
