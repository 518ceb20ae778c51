#include "internal/server/agent_account.h"

#include <gtest/gtest.h>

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
