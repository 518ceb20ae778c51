#include "internal/coalescedfile/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace rorara::coalescedfile {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The later timer is armed first, with room enough that a slow machine still arms the
// earlier one before it.
TEST(TimerQueueTest, FiresInDeadlineOrderOnAnotherThread) {
  TimerQueue queue;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = queue.Schedule(milliseconds(1000), [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    done.set_value();
  });
  auto early = queue.Schedule(milliseconds(1), [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
    ran_on = std::this_thread::get_id();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(ran_on, caller);
  EXPECT_FALSE(early->Stop()) << "a timer that ran cannot be stopped";
}

TEST(TimerQueueTest, StopKeepsTheCallbackFromRunning) {
  TimerQueue queue;
  bool ran = false;
  auto timer = queue.Schedule(hours(1), [&] { ran = true; });
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop()) << "only the first stop counts";

  // A later, earlier timer still fires although the stopped one was first in line.
  std::promise<void> fired;
  auto next = queue.Schedule(milliseconds(1), [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(TimerQueueTest, HandleOutlivesItsQueue) {
  std::unique_ptr<TimerHandle> timer;
  {
    TimerQueue queue;
    timer = queue.Schedule(hours(1), [] {});
  }
  EXPECT_FALSE(timer->Stop());
}

}  // namespace
}  // namespace rorara::coalescedfile
