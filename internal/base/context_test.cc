#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace rorara {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();

  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().text(), "context canceled");

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child made after its parent is done starts done.
  EXPECT_TRUE(root.WithTimeout(1h).Done());
  EXPECT_TRUE(Is(root.WithCancel().Err(), ErrCanceled));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, DeadlineFiresWithoutPollingAndPropagates) {
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithCancel();
  Context later = parent.WithTimeout(1h);  // keeps the parent's earlier deadline
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.Err().ok());

  // Woken by the deadline itself, not by the wait running out.
  EXPECT_TRUE(child.WaitFor(1min));
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(child.Err().text(), "context deadline exceeded");
  EXPECT_FALSE(Is(child.Err(), ErrCanceled));

  // Cancelling afterwards changes nothing.
  child.Cancel();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));

  Context past = Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ManyDeadlinesFireInOrder) {
  std::vector<Context> contexts;
  for (int i = 0; i < 50; ++i) contexts.push_back(Context::Background().WithTimeout(i * 1ms));
  contexts.back().WaitFor(1min);
  for (const Context& ctx : contexts) EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  contexts.clear();

  // Contexts cancelled or dropped before their deadline leave nothing behind to fire.
  size_t before = context_internal::PendingDeadlines();
  std::vector<Context> kept;
  for (int i = 0; i < 100; ++i) {
    Context ctx = Context::Background().WithTimeout(1h);
    if (i % 2 == 0)
      ctx.Cancel();
    else
      kept.push_back(ctx.WithCancel());  // the child holds its parent
  }
  EXPECT_EQ(context_internal::PendingDeadlines(), before + 50);
  kept.clear();
  EXPECT_EQ(context_internal::PendingDeadlines(), before);
}

TEST(ContextTest, TokenWakesConditionWaitsAndStopTokensCancel) {
  Context ctx = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable_any cv;
  bool woke = false;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    woke = !cv.wait_for(lock, ctx.token(), 1min, [] { return false; });
  });
  std::thread canceller([&] { ctx.Cancel(); });
  canceller.join();
  waiter.join();
  EXPECT_TRUE(woke);

  std::stop_source loop_stop;
  Context from_loop = Context::Background().WithStopToken(loop_stop.get_token());
  Context below = from_loop.WithCancel();
  EXPECT_FALSE(below.Done());
  loop_stop.request_stop();
  EXPECT_TRUE(Is(below.Err(), ErrCanceled));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(Context::Background().WithStopToken(stopped.get_token()).Done());
}

}  // namespace
}  // namespace rorara
