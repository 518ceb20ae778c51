#include "internal/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace rorara {
namespace {

using namespace std::chrono_literals;

Task<int> Twice(int n) { co_return 2 * n; }

// Waits for ctx, then adds the results of two nested tasks.
Task<std::string> WaitThenAdd(Context ctx, Workers& pool, int n) {
  co_await AwaitDone(ctx, pool);
  int a = co_await Twice(n);
  int b = co_await Twice(a);
  co_return std::to_string(a + b);
}

Task<Result<int>> Checked(bool fail) {
  CO_RETURN_IF_ERROR(fail ? NewError("refused") : Error());
  CO_ASSIGN_OR_RETURN(int n, Result<int>(co_await Twice(4)));
  co_return n + 1;
}

TEST(Task, ResultsPassThroughNestedTasksAndErrorMacros) {
  // Its threads are detached and the pool must outlive its work, so it is never destroyed.
  Workers& pool = *new Workers(100ms);
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // A context that is done already does not suspend: the task ends on this thread.
  std::string got;
  Start(WaitThenAdd(done, pool, 3), [&](std::string s) { got = std::move(s); });
  EXPECT_EQ(got, "18");
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(*RunBlocking(Checked(false)), 9);
  Result<int> refused = RunBlocking(Checked(true));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "refused");
}

TEST(Task, WaitingTasksHoldNoThreadAndResumeOnThePool) {
  // Its threads are detached and the pool must outlive its work, so it is never destroyed.
  Workers& pool = *new Workers(100ms);
  constexpr int kTasks = 1000;
  std::vector<Context> waits;
  std::atomic<int> ended{0};
  std::atomic<bool> on_pool{true};
  const std::thread::id here = std::this_thread::get_id();
  for (int i = 0; i < kTasks; ++i) {
    waits.push_back(Context::Background().WithCancel());
    Start(WaitThenAdd(waits.back(), pool, 1), [&](std::string s) {
      if (s != "6" || std::this_thread::get_id() == here) on_pool = false;
      ++ended;
    });
  }
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(pool.threads(), 0u);  // a thousand waits, no thread
  // Half are woken by their own cancel, half by a deadline; each ends once.
  for (int i = 0; i < kTasks; i += 2) waits[i].Cancel();
  for (int i = 0; i < 200 && ended.load() < kTasks / 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), kTasks / 2);
  Context soon = Context::Background().WithTimeout(20ms);
  std::vector<Context> timed;
  for (int i = 0; i < 50; ++i) {
    timed.push_back(soon.WithCancel());
    Start(WaitThenAdd(timed.back(), pool, 1), [&](std::string) { ++ended; });
  }
  for (int i = 1; i < kTasks; i += 2) waits[i].Cancel();
  for (int i = 0; i < 500 && ended.load() < kTasks + 50; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), kTasks + 50);
  EXPECT_TRUE(on_pool.load());
}

// The context may end at any moment around the suspension; the task still ends once.
TEST(Task, AWaitRacingItsContextEndsOnce) {
  // Its threads are detached and the pool must outlive its work, so it is never destroyed.
  Workers& pool = *new Workers(100ms);
  for (int i = 0; i < 500; ++i) {
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> ended{0};
    std::thread canceller([ctx] { ctx.Cancel(); });
    Start(WaitThenAdd(ctx, pool, 1), [&](std::string) { ++ended; });
    canceller.join();
    for (int j = 0; j < 500 && ended.load() == 0; ++j) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ended.load(), 1) << "round " << i;
  }
}

}  // namespace
}  // namespace rorara
