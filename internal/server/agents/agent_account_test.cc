#include "internal/server/agents/agent_account.h"

#include <gtest/gtest.h>

#include "internal/agent/support.h"
#include "internal/state/settings.h"

namespace rorara::server {
namespace {

TEST(AccountLimits, PercentagesRoundHalvesAwayFromZero) {
  agent::AccountUpdate u;
  u.five_hour = agent::Window{12.5, 1767225600};
  u.seven_day = agent::Window{42.4, 1767830400};
  u.windows = {{"five_hour", "5h", 12.5, 1767225600, 300},
               {"seven_day_overage_included", "Weekly Fable", 42.5, 1767830400, 10080}};
  u.credits = agent::ClearedCredits();
  u.observed_at = 7;
  u.source = "stream";
  state::AccountLimits l = AccountLimitsFrom(u);
  EXPECT_EQ(l.five_hour, (state::LimitWindow{13, 1767225600}));
  EXPECT_EQ(l.seven_day, (state::LimitWindow{42, 1767830400}));
  ASSERT_EQ(l.windows.size(), 2u);
  EXPECT_EQ(l.windows[1], (state::NamedLimitWindow{"seven_day_overage_included", "Weekly Fable",
                                                   43, 1767830400, 10080}));
  ASSERT_TRUE(l.credits.has_value());
  EXPECT_FALSE(l.credits->value.has_value());  // present and empty clears stored credits
  EXPECT_EQ(l.source, "stream");
  EXPECT_EQ(RoundPct(-2.5), -3);
}

}  // namespace
}  // namespace rorara::server

#include "internal/agent/event.h"
#include "internal/server/agents/agent_cache.h"

namespace rorara::server {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

TEST(CacheEstimate, LifetimeFromTheTurnTheSettingOrFiveMinutes) {
  agent::Event ev = CacheEstimate(CacheTTLOverride("1h"), 1000000);
  EXPECT_EQ(ev.type, "usage");
  EXPECT_EQ(ev.cache_expires_at, 1000 + 3600);
  EXPECT_EQ(ev.cache_source, "estimate");
  EXPECT_EQ(CacheEstimate(milliseconds(0), 1000000).cache_expires_at, 1000 + 300);
  EXPECT_EQ(CacheTTLOverride("2h"), milliseconds(0));

  CacheTrack t;
  EXPECT_EQ(t.ttl(milliseconds(0), milliseconds(0)), minutes(5));
  EXPECT_EQ(t.ttl(hours(1), milliseconds(0)), hours(1));  // remembered
  EXPECT_EQ(t.ttl(milliseconds(0), milliseconds(0)), hours(1));
  EXPECT_EQ(t.ttl(milliseconds(0), minutes(5)), minutes(5));  // the setting wins
}

TEST(CacheEstimate, CoveredTurnsAndReanchoring) {
  CacheTrack t;
  // Before the first estimate of a session nothing re-anchors.
  EXPECT_FALSE(t.reanchor(true, 10'000'000, milliseconds(0)));
  t.turnStarted();
  t.covered();
  EXPECT_FALSE(t.finish(milliseconds(0), milliseconds(0), 10'000'000));
  t.turnStarted();
  auto est = t.finish(milliseconds(0), milliseconds(0), 10'000'000);
  ASSERT_TRUE(est);
  EXPECT_EQ(est->cache_expires_at, 10'000 + 300);
  // A quarter of five minutes is 75 s.
  EXPECT_FALSE(t.reanchor(true, 10'000'000 + 74'999, milliseconds(0)));
  EXPECT_FALSE(t.reanchor(false, 10'000'000 + 75'000, milliseconds(0)));
  auto again = t.reanchor(true, 10'000'000 + 75'000, milliseconds(0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cache_expires_at, 10'075 + 300);
  t.attached();
  EXPECT_FALSE(t.reanchor(true, 20'000'000, milliseconds(0)));
}

}  // namespace
}  // namespace rorara::server
