#include "internal/base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace rorara {
namespace {

using namespace std::chrono_literals;

// Records the order in which loops start and finish.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void AwaitEvents(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return events.size() >= n; });
  }
};

Loop::Fn Recording(Journal& journal, std::string name) {
  return [&journal, name](std::stop_token stop) {
    journal.Add("start " + name);
    while (SleepFor(stop, 1h)) {
    }
    journal.Add("stop " + name);
  };
}

TEST(LoopGroupTest, StartsInOrderAndStopsInGivenOrder) {
  struct Case {
    std::vector<std::string> stop_order;  // empty: the default
    std::vector<std::string> want_stops;
  };
  const Case cases[] = {
      {{}, {"c", "b", "a"}},
      {{"b", "a", "c"}, {"b", "a", "c"}},
      {{"a"}, {"a", "c", "b"}},  // the rest in reverse order of adding
  };
  for (const Case& c : cases) {
    Journal journal;
    LoopGroup group;
    for (const char* name : {"a", "b", "c"}) group.Add(name, Recording(journal, name));
    ASSERT_TRUE(group.SetStopOrder(c.stop_order).ok());
    group.Start();
    // Each loop's own start is recorded from its thread; wait until all are in.
    journal.AwaitEvents(3);
    group.Stop();
    std::vector<std::string> stops(journal.events.begin() + 3, journal.events.end());
    std::vector<std::string> want;
    for (const auto& n : c.want_stops) want.push_back("stop " + n);
    EXPECT_EQ(stops, want);
    for (const char* name : {"a", "b", "c"}) EXPECT_FALSE(group.Find(name)->running());
    group.Stop();  // idempotent
  }
}

TEST(LoopGroupTest, RefusesBadStopOrders) {
  LoopGroup group;
  group.Add("a", [](std::stop_token) {});
  EXPECT_EQ(group.SetStopOrder({"a", "x"}).text(), "stop order names unknown loop \"x\"");
  EXPECT_EQ(group.SetStopOrder({"a", "a"}).text(), "stop order names loop \"a\" twice");
}

TEST(LoopTest, StopIsIdempotentAndALoopRestarts) {
  std::atomic<int> runs{0};
  {
    Loop loop("tick", [&](std::stop_token stop) {
      ++runs;
      SleepFor(stop, 1h);
    });
    loop.Stop();  // never started: nothing to do
    loop.Start();
    loop.Start();  // already running
    EXPECT_TRUE(loop.running());
    loop.Stop();
    loop.Stop();
    EXPECT_FALSE(loop.running());
    loop.Start();
  }  // the destructor stops it
  EXPECT_EQ(runs.load(), 2);
}

TEST(SleepForTest, ReturnsFalseWhenStopped) {
  std::stop_source stop;
  EXPECT_TRUE(SleepFor(stop.get_token(), 1ms));
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
  EXPECT_FALSE(SleepFor(stop.get_token(), 0ns));
  EXPECT_TRUE(SleepFor(std::stop_token{}, 0ns));
}

}  // namespace
}  // namespace rorara
