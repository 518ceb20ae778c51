// The paging record of saved history and the seed's tail rule, with a vendor cursor that
// pages (Claude does not, so these cases need a cursor of their own).
#include "internal/server/agents/agent_history.h"

#include <condition_variable>
#include <mutex>

#include "gtest/gtest.h"
#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/agent/support.h"

namespace rorara::server {
namespace {

// Pages of one event each; Previous blocks until released when gated.
class GatedCursor : public agent::HistoryCursor {
 public:
  explicit GatedCursor(int left, bool gated = false) : left_(left), gated_(gated) {}
  Result<agent::HistoryPage> Previous(const Context&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !gated_; });
    agent::HistoryPage page;
    agent::Event ev;
    ev.type = "message.user";
    ev.text = "page " + std::to_string(left_);
    page.events.push_back(ev);
    if (left_ > 1) page.older = std::make_shared<GatedCursor>(left_ - 1);
    return page;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      gated_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  bool gated_;
};

struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<HistoryAnswer> got;
  std::function<void(const HistoryAnswer&)> sink() {
    return [this](const HistoryAnswer& a) {
      std::lock_guard lock(mu);
      got.push_back(a);
      cv.notify_all();
    };
  }
  HistoryAnswer wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
    return got[n - 1];
  }
};

// A seeded log of generation 1 with a first cursor.
std::string Seed(HistoryPaging& paging, agent::Log& log, std::shared_ptr<agent::HistoryCursor> c) {
  paging.reset(1, [&] { log.Reset(1); });
  auto read = paging.beginSeed(Context::Background(), 1);
  EXPECT_TRUE(read.ok());
  agent::Event ev;
  ev.type = "message.user";
  EXPECT_TRUE(paging.publishSeed(*read, 1, log, {ev}, true, std::move(c)));
  paging.finishRead(*read);
  return paging.olderFor(log.Snapshot(), 1);
}

TEST(HistoryPagingTest, PagesAnswerBusyStaleAndOlder) {
  auto paging = std::make_shared<HistoryPaging>();
  auto log = std::make_shared<agent::Log>(agent::kLogMaxEvents, agent::kLogMaxBytes);
  auto gated = std::make_shared<GatedCursor>(2, true);
  const std::string first = Seed(*paging, *log, gated);
  ASSERT_EQ(first.size(), 48u);

  Answers a, b;
  auto conn_a = std::make_shared<std::atomic<bool>>(false);
  auto conn_b = std::make_shared<std::atomic<bool>>(false);
  paging->ask(Context::Background(), conn_a, log, first, a.sink());
  // While the page loads: the same connection and another one are both busy.
  paging->ask(Context::Background(), conn_a, log, first, a.sink());
  paging->ask(Context::Background(), conn_b, log, first, b.sink());
  EXPECT_EQ(a.wait(1).code, "busy");
  EXPECT_EQ(a.wait(1).message, "Older history is already loading.");
  EXPECT_EQ(b.wait(1).code, "busy");
  gated->Release();
  HistoryAnswer page = a.wait(2);
  EXPECT_TRUE(page.code.empty());
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].text, "page 2");
  ASSERT_FALSE(page.older.empty());
  while (conn_a->load()) std::this_thread::yield();

  // The page at the conversation's start has no older one.
  paging->ask(Context::Background(), conn_a, log, page.older, a.sink());
  HistoryAnswer last = a.wait(3);
  EXPECT_EQ(last.events.at(0).text, "page 1");
  EXPECT_TRUE(last.older.empty());
  while (conn_a->load()) std::this_thread::yield();

  // Unknown keys are stale; keys over 512 bytes get no answer; a new generation makes every
  // key stale.
  paging->ask(Context::Background(), conn_a, log, std::string(512, 'k'), a.sink());
  EXPECT_EQ(a.wait(4).code, "stale");
  paging->ask(Context::Background(), conn_a, log, std::string(513, 'k'), a.sink());
  paging->reset(2, [&] { log->Reset(2); });
  paging->ask(Context::Background(), conn_a, log, first, a.sink());
  HistoryAnswer stale = a.wait(5);
  EXPECT_EQ(stale.code, "stale");
  EXPECT_EQ(stale.message, "Older history changed; reconnect to load it again.");
  EXPECT_EQ(paging->olderFor(log->Snapshot(), 2), "");
}

TEST(HistoryPagingTest, ASeedSupersedesAnOlderOneAndAClosedRecordRefuses) {
  HistoryPaging paging;
  agent::Log log(agent::kLogMaxEvents, agent::kLogMaxBytes);
  auto first = paging.beginSeed(Context::Background(), 0);
  ASSERT_TRUE(first.ok());
  // A newer seed cancels the first, which then may not publish.
  std::thread later([&] {
    auto second = paging.beginSeed(Context::Background(), 0);
    EXPECT_TRUE(second.ok());
    if (second.ok()) paging.finishRead(*second);
  });
  while (!(*first)->ctx.Done()) std::this_thread::yield();
  EXPECT_FALSE(paging.publishSeed(*first, 0, log, {}, false, nullptr));
  paging.finishRead(*first);
  later.join();
  paging.close();
  EXPECT_FALSE(paging.beginSeed(Context::Background(), 0).ok());
}

agent::Event Ev(const std::string& type, int size = 10) {
  agent::Event e;
  e.type = type;
  e.text = std::string(static_cast<size_t>(size), 'x');
  return e;
}

TEST(TailWithinTest, KeepsTheNewestFromAUserMessage) {
  auto cost = [](const agent::Event& e) { return static_cast<int64_t>(e.text.size()); };
  std::vector<agent::Event> all = {Ev("message.user"), Ev("message.assistant"), Ev("tool.call"),
                                   Ev("message.user"), Ev("message.assistant")};
  auto [whole, trimmed] = TailWithin(all, 10, 1000, cost, false);
  EXPECT_FALSE(trimmed);
  EXPECT_EQ(whole.size(), 5u);
  // Three fit: the tail starts at its first user message.
  auto [tail, cut] = TailWithin(all, 3, 1000, cost, false);
  EXPECT_TRUE(cut);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].type, "message.user");
  // A kept tail without a user message is empty without the window rule.
  auto [none, cut2] = TailWithin(all, 1, 1000, cost, false);
  EXPECT_TRUE(cut2);
  EXPECT_TRUE(none.empty());
  // With the window rule, a big tool call is passed over and the walk goes on.
  std::vector<agent::Event> big = {Ev("message.user"), Ev("tool.call", 500), Ev("message.assistant")};
  auto [kept, cut3] = TailWithin(big, 10, 100, cost, true);
  EXPECT_TRUE(cut3);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].type, "message.user");
}

}  // namespace
}  // namespace rorara::server
