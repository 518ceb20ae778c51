// The /usage answer read into account windows, the reset times in named zones, and the run's
// refusals and model-backed verdicts through a stand-in runner.
#include "internal/agent/claude/loginusage.h"

#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include <thread>

namespace rorara::agent::claude {
namespace {

const AccountWindow& Win(const AccountUpdate& u, const std::string& id) {
  static const AccountWindow none{};
  for (const AccountWindow& w : u.windows) {
    if (w.id == id) return w;
  }
  return none;
}

int64_t At(const char* zone, int y, unsigned m, unsigned d, int h, int mi) {
  auto local = date::local_days{date::year(y) / m / d} + std::chrono::hours(h) + std::chrono::minutes(mi);
  return date::locate_zone(zone)->to_sys(local).time_since_epoch().count();
}

TEST(UsageAnswerTest, ReportAndTextWindows) {
  const int64_t now_ms = At("Europe/Berlin", 2026, 6, 1, 12, 0) * 1000;
  auto r = parseUsageOutput(
      R"([{"type":"system"},{"type":"result","is_error":false,"total_cost_usd":0,
           "result":"\n  Your subscription limits\n",
           "usage_report":{"rate_limits":{"limits":[
             {"kind":"session","percent":12,"resets_at":"2026-06-01T15:00:00Z"},
             {"kind":"session","percent":99},
             {"kind":"weekly_all","percent":40},
             {"kind":"weekly_scoped","percent":5,"scope":{"model":{"display_name":"Opus 4.1"}}},
             {"kind":"weekly_scoped","percent":null,"scope":{"model":{"display_name":"Sonnet"}}},
             {"kind":"weekly_scoped","percent":120,"scope":{"model":{"display_name":"Haiku"}}}]}}}])",
      now_ms);
  ASSERT_EQ(r.status, "ok") << r.err.text();
  ASSERT_TRUE(r.update);
  const auto& w = r.update->windows;
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(Win(*r.update, "five_hour").used_pct, 12);
  EXPECT_EQ(Win(*r.update, "five_hour").resets_at, At("UTC", 2026, 6, 1, 15, 0));
  EXPECT_EQ(Win(*r.update, "seven_day").used_pct, 40);
  EXPECT_EQ(Win(*r.update, "seven_day_opus_4_1").used_pct, 5);
  EXPECT_EQ(r.update->source, "login");

  auto text = parseUsageOutput(
      R"x({"type":"result","result":"Subscription: Max\nCurrent week (all models): 40% used · Resets Jan 5, 3pm (Europe/Berlin)\nCurrent session: 7% used · Resets 5pm (Nowhere/Else)"})x",
      now_ms);
  ASSERT_EQ(text.status, "ok") << text.err.text();
  EXPECT_EQ(Win(*text.update, "seven_day").resets_at, At("Europe/Berlin", 2027, 1, 5, 15, 0));
  EXPECT_EQ(Win(*text.update, "five_hour").used_pct, 7);
  EXPECT_EQ(Win(*text.update, "five_hour").resets_at, 0);
}

TEST(UsageAnswerTest, RefusalsAndModelUse) {
  struct Case {
    std::string output, status, err;
    bool model = false;
  } cases[] = {
      {R"([1])", "failed", "claude /usage answer does not parse"},
      {R"({"type":"system"})", "failed", "claude /usage printed no result"},
      {R"({"type":"result","total_cost_usd":0.01,"result":"Subscription: Current session: 1% used"})",
       "failed", "claude /usage reached the model instead of answering locally", true},
      {R"({"type":"result","is_error":true,"result":"x"})", "failed", "claude /usage reported an error"},
      {R"({"type":"result","result":"  \n "})", "failed", "claude /usage answered nothing"},
      {R"({"type":"result","result":"Estimated cost: $0.00"})", "unsupported",
       "the Claude CLI is not using a subscription"},
      {R"({"type":"result","result":"subscription"})", "failed",
       "claude /usage named no limit this daemon can read"},
  };
  for (const auto& c : cases) {
    auto r = parseUsageOutput(c.output, 0);
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.err.text(), c.err) << c.output;
    EXPECT_EQ(r.model_backed, c.model) << c.output;
  }
}

TEST(UsageAnswerTest, ResetTimesOfDay) {
  const int64_t four = At("America/New_York", 2026, 3, 2, 16, 0);
  EXPECT_EQ(parseReset("3:30pm", "America/New_York", four), At("America/New_York", 2026, 3, 2, 15, 30));
  const int64_t five = At("America/New_York", 2026, 3, 2, 17, 0);
  EXPECT_EQ(parseReset("3:30pm", "America/New_York", five), At("America/New_York", 2026, 3, 3, 15, 30));
  EXPECT_EQ(parseReset("Mar 9 at 10am", "UTC", five), At("UTC", 2026, 3, 9, 10, 0));
  EXPECT_EQ(parseReset("3pm", "Not/AZone", five), 0);
  EXPECT_EQ(parseReset("soon", "UTC", five), 0);
}

TEST(UsageReaderTest, RunsAndVerdicts) {
  UsageReader r;
  r.dir = ::testing::TempDir() + "/claude-usage-test";
  r.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(r.Read(Context::Background(), UsageCLI{}).err.text(), "Claude CLI not found");
  r.run = [](const Context& ctx, const std::string&, const std::string&,
             const std::vector<std::string>&) -> std::pair<std::string, Error> {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {"", ctx.Err()};
  };
  UsageResult slow = r.Read(Context::Background(), UsageCLI{"/bin/claude", {}});
  EXPECT_EQ(slow.status, "failed");
  EXPECT_TRUE(slow.model_backed);
  EXPECT_EQ(slow.err.text(),
            "claude /usage did not answer within 200ms, which a local answer does; treated as "
            "reaching the model");
  std::vector<std::string> seen;
  r.run = [&](const Context&, const std::string&, const std::string&,
              const std::vector<std::string>& env) -> std::pair<std::string, Error> {
    seen = env;
    return {R"({"type":"result","result":"Estimated cost: $0.00"})", {}};
  };
  r.environ = {"ANTHROPIC_API_KEY=sk", "SECRET_KEY=x", "HOME=/h"};
  UsageResult plain = r.Read(Context::Background(), UsageCLI{"/opt/c/claude", {"SECRET_KEY"}});
  EXPECT_EQ(plain.status, "unsupported");
  for (const std::string& e : seen) {
    EXPECT_FALSE(e.starts_with("ANTHROPIC_API_KEY=")) << e;
    EXPECT_FALSE(e.starts_with("SECRET_KEY=")) << e;
  }
  r.windows_rules = true;
  EXPECT_EQ(r.Read(Context::Background(), UsageCLI{"/opt/c/claude", {}}).err.text(),
            "the Claude CLI at claude is not a Windows program");
}

}  // namespace
}  // namespace rorara::agent::claude
