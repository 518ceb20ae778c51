// The status line's reading rules and the stall policy on their own.
#include "internal/server/statusline/statusline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace rorara::server {
namespace {

TEST(StatuslineTest, DecodeUsageAndAccount) {
  auto p = decodeStatusline(
      R"( {"session_id":"s","model":{"display_name":"Opus"},"cost":{"total_cost_usd":1e400},)"
      R"("context_window":{"context_window_size":1000,"used_percentage":12.5},)"
      R"("prompt_cache":{"expires_at":99},)"
      R"("rate_limits":{"five_hour":{"used_percentage":-2.5,"resets_at":5}}} )");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->model, "Opus");
  EXPECT_FALSE(p->cost_usd);
  auto usage = statuslineUsage(*p, 7);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->context_used, 125);  // from the percentage when no tokens are given
  EXPECT_EQ(usage->cache_expires_at, 99);
  EXPECT_EQ(usage->cache_source, "statusline");
  EXPECT_FALSE(usage->cost_usd);
  auto account = statuslineAccount(*p, 7);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->five_hour->used_pct, -3);  // halves away from zero
  EXPECT_FALSE(account->seven_day);
  ASSERT_EQ(account->windows.size(), 1u);
  EXPECT_EQ(account->windows[0].label, "5h");

  auto bare = decodeStatusline(R"({"session_id":"s"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(statuslineUsage(*bare, 7));
  EXPECT_FALSE(statuslineAccount(*bare, 7));
  for (const char* bad : {"[1]", "nope", R"({"session_id":5})", R"({"cost":[]})"}) {
    EXPECT_FALSE(decodeStatusline(bad).ok()) << bad;
  }
}

TEST(StatuslineTest, ObservedEntriesEndWhenStaleOrDead) {
  std::vector<std::string> cleared;
  int broadcasts = 0;
  ObservedProcesses o([&](const std::string& id) { cleared.push_back(id); return true; },
                      [&] { ++broadcasts; });
  o.alive = [](int64_t pid) { return pid != 666; };
  o.note("p_dead", 666, 0);
  o.note("p_none", 0, 0);
  o.note("p_live", 42, 0);
  EXPECT_TRUE(o.sweep(599999));
  EXPECT_EQ(cleared, std::vector<std::string>{"p_dead"});
  EXPECT_EQ(broadcasts, 1);
  EXPECT_TRUE(o.sweep(600000));
  EXPECT_EQ(cleared.size(), 3u);
  EXPECT_EQ(broadcasts, 2);
  EXPECT_FALSE(o.sweep(700000));
  EXPECT_EQ(broadcasts, 2);
  EXPECT_TRUE(processAlive(getpid()));
  EXPECT_TRUE(processAlive(1));  // another user's process still counts
  EXPECT_FALSE(processAlive(0));
}

TEST(HealthPolicyTest, LimitsAndTheTestKnob) {
  HealthTiming t;
  struct Case {
    state::HealthInput in;
    int64_t limit;
    std::string quiet;
  } cases[] = {
      {{"claude", "", 0, false}, 300000, ""},
      {{"claude", "Bash", 0, false}, 1200000, "tool"},
      {{"codex", "Agent", 0, false}, 300000, ""},
      {{"codex", "Bash", 0, false}, 1200000, "tool"},
      {{"claude", "", 0, true}, 1200000, "sub_session"},
      {{"claude", "Bash", 1, true}, 1200000, "subagent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stallPolicy(c.in, t), std::make_pair(c.limit, c.quiet)) << c.in.vendor << c.in.tool;
  }
  struct Knob {
    const char* e2e;
    const char* ms;
    int64_t period;
  } knobs[] = {{"1", "500", 500}, {"1", "499", 15000}, {"1", "60001", 15000},
               {"yes", "500", 15000}, {"1", "5x", 15000}, {"1", "60000", 60000}};
  for (const auto& k : knobs) {
    setenv("KEVRO_E2E", k.e2e, 1);
    setenv("KEVRO_E2E_HEALTH_INTERVAL_MS", k.ms, 1);
    HealthTiming got = healthTiming();
    EXPECT_EQ(got.period.count(), k.period) << k.e2e << " " << k.ms;
    if (k.period != 15000) {
      EXPECT_EQ(got.base_ms, 20 * k.period);
      EXPECT_EQ(got.quiet_ms, 80 * k.period);
    }
  }
  unsetenv("KEVRO_E2E");
  unsetenv("KEVRO_E2E_HEALTH_INTERVAL_MS");
}

}  // namespace
}  // namespace rorara::server
