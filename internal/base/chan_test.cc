#include "internal/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace rorara {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(4);
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  std::vector<std::thread> producers, consumers;
  std::vector<std::vector<int>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = ch.Recv()) got[c].push_back(*v);
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();  // receivers drain what is left, then see the end
  for (auto& t : consumers) t.join();

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& list : got) {
    for (int v : list) seen[v]++;
  }
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << v;
  EXPECT_TRUE(ch.drained());
}

TEST(ChanTest, BoundsCloseAndTryForms) {
  Chan<std::string> ch(2);
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));  // full
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_FALSE(ch.Send("d"));
  EXPECT_FALSE(ch.TrySend("d"));
  EXPECT_EQ(ch.Recv(), "a");  // queued items survive the close
  EXPECT_EQ(ch.RecvFor(1min), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(Chan<int>(0).capacity(), 1u);
}

TEST(ChanTest, BlockedCallsWakeOnCloseAndStop) {
  // A receiver blocked on an empty channel wakes when it closes.
  Chan<int> empty(1);
  std::thread receiver([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  // A sender blocked on a full channel wakes when it closes and reports the refusal.
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  std::thread sender([&] { EXPECT_FALSE(full.Send(2)); });
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(full.TryRecv(), 1);
  EXPECT_EQ(full.TryRecv(), std::nullopt);

  // Cancelling a context wakes waits given its token.
  Context ctx = Context::Background().WithCancel();
  Chan<int> idle(1);
  ASSERT_TRUE(idle.TrySend(0));
  std::thread waiting_recv([&] {
    Chan<int> never(1);
    EXPECT_EQ(never.RecvFor(1h, ctx.token()), std::nullopt);
  });
  std::thread waiting_send([&] { EXPECT_FALSE(idle.Send(1, ctx.token())); });
  ctx.Cancel();
  waiting_recv.join();
  waiting_send.join();
  EXPECT_EQ(idle.size(), 1u);

  // A timed receive on an empty channel gives up.
  EXPECT_EQ(idle.TryRecv(), 0);
  EXPECT_EQ(idle.RecvFor(1ms), std::nullopt);
}

}  // namespace
}  // namespace rorara
