#include <gtest/gtest.h>

#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::StoreAgentTest;

class StoreSettleTest : public StoreAgentTest {
 protected:
  SystemTime At(int64_t ms) { return FromUnixMilli(ms); }
};

TEST_F(StoreSettleTest, SettleNotesFollowTheMark) {
  const SystemTime now = clock_.Now();
  const int64_t ms = UnixMilli(now);
  std::vector<SettleTransition> seen;
  store_->SetSettleObserver([&](const SettleTransition& t) { seen.push_back(t); });
  EXPECT_EQ(store_->SettlePaneBy("p_a", true, now, "person").value(), true);
  EXPECT_EQ(Get("p_a").settled_at, ms);
  EXPECT_EQ(store_->SettlePaneBy("p_a", true, At(ms + 5), "person").value(), false);
  EXPECT_EQ(Get("p_a").settled_at, ms);  // settling again keeps its time
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].note, (SettleNote{true, ms, "person"}));
  // Snoozing a settled pane and its wake stage nothing; settling a snoozed pane does.
  EXPECT_TRUE(store_->SnoozePane("p_a", ms + 1000, now).value());
  EXPECT_FALSE(store_->SnoozePane("p_a", ms + 1000, now).value());
  EXPECT_EQ(Get("p_a").settled_at, 0);
  EXPECT_TRUE(store_->WakeSnoozed(At(ms + 1000)));
  EXPECT_FALSE(Get("p_a").settled);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(store_->SnoozePane("p_a", ms + 2000, now).value());
  EXPECT_TRUE(store_->SettlePaneBy("p_a", true, now, "agent").value());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(store_->SettlePaneBy("p_a", false, now, "person").value());
  EXPECT_EQ(seen.back().note, (SettleNote{false, ms, "person"}));
  for (int i = 0; i < 60; ++i) (void)store_->SettlePaneBy("p_a", i % 2 == 0, now, "person");
  EXPECT_EQ(store_->SettleNotes("p_a").size(), 50u);
  store_->SetSettleObserver(nullptr);
}

TEST_F(StoreSettleTest, SnoozeWindowAndPersonWait) {
  const int64_t ms = UnixMilli(clock_.Now());
  const SystemTime now = clock_.Now();
  const int64_t year = int64_t{366} * 24 * 3600 * 1000;
  struct Case {
    int64_t until;
    bool ok;
  } cases[] = {{ms, false}, {ms + 1, true}, {ms + year, true}, {ms + year + 1, false}, {0, false}};
  for (const auto& tc : cases) {
    auto r = store_->SnoozePane("p_b", tc.until, now);
    EXPECT_EQ(r.ok(), tc.ok) << tc.until;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), "until must be after now and within 366 days: bad request");
    }
  }
  store_->SetAgentTurn("p_a", "awaiting_permission");
  auto r = store_->SettlePaneBy("p_a", true, now, "person");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "session is waiting for you: invalid state");
  EXPECT_TRUE(store_->SettlePaneBy("p_a", false, now, "person").ok());
  EXPECT_FALSE(store_->SnoozePane("p_a", ms + 10, now).ok());
  EXPECT_EQ(store_->SettlePaneBy("p_zz", true, now, "person").error().text(),
            "no pane p_zz: not found");
}

TEST_F(StoreSettleTest, AutoSettleCutoff) {
  const SystemTime now = clock_.Now();
  const int64_t s = UnixSeconds(now);
  EXPECT_FALSE(store_->AutoSettle(now));  // off
  ASSERT_FALSE(store_->SetAutoSettle(true, std::nullopt));
  EXPECT_EQ(store_->SetAutoSettle(std::nullopt, 0).text(),
            "auto_settle_days must be between 1 and 3650: bad request");
  // One second too recent: not settled; exactly seven days: settled with "inactivity".
  struct Case {
    int64_t last;
    bool settled;
  } cases[] = {{s - 7 * 86400 + 1, false}, {s - 7 * 86400, true}};
  for (const auto& tc : cases) {
    (void)store_->SettlePaneBy("p_a", false, FromUnixMilli(tc.last * 1000), "person");
    (void)store_->SettlePaneBy("p_b", true, now, "person");  // settled panes are never candidates
    EXPECT_EQ(store_->AutoSettle(now), tc.settled) << tc.last;
    EXPECT_EQ(Get("p_a").settled, tc.settled);
  }
  EXPECT_EQ(store_->SettleNotes("p_a").back().origin, "inactivity");
}

}  // namespace
}  // namespace rorara::state
