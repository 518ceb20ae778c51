// The Claude account's limits read by the daemon itself, with the fake claude answering
// `-p /usage`: the command line, folder and environment of the run, the stored limits and
// check, and account.refresh's refusals.
#include <sys/stat.h>

#include <string>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

class AccountUsageTest : public AgentPaneFixture {};

TEST_F(AccountUsageTest, ReadsUsageAtStartAndRefusesEarlyRefreshes) {
  InstallFake(R"js({"usage_answer": {"type": "result", "is_error": false, "total_cost_usd": 0,
    "result": "Your subscription (Max)", "usage_report": {"rate_limits": {"limits": [
      {"kind": "session", "percent": 23, "resets_at": "2030-01-01T10:00:00Z"},
      {"kind": "weekly_all", "percent": 41},
      {"kind": "weekly_scoped", "percent": 3, "scope": {"model": {"display_name": "Opus"}}}]}}}})js");
  extra_env_ = {"ANTHROPIC_API_KEY=sk-daemon-env"};
  Start();
  Control c(d_->port());
  std::string account, check;
  ASSERT_TRUE(WaitFor([&] {
    std::string st = Field(c.Request(R"({"type":"state.get"})"), {"result"});
    if (!Field(st, {"state"}).empty()) st = Field(st, {"state"});
    account = Field(st, {"account", "claude"});
    check = Field(st, {"account_check", "claude"});
    return Field(account, {"source"}) == "login";
  })) << d_->child().err() << account << check
      << daemontest::ReadFile(fake_ + "/argv-usage.json");
  EXPECT_EQ(Field(account, {"five_hour", "used_pct"}), "23") << account;
  EXPECT_EQ(Field(account, {"seven_day", "used_pct"}), "41") << account;
  EXPECT_NE(account.find("seven_day_opus"), std::string::npos) << account;
  EXPECT_EQ(Field(check, {"status"}), "ok") << check;

  EXPECT_EQ(daemontest::ReadFile(fake_ + "/argv-usage.json"),
            R"(["-p", "/usage", "--output-format", "json", "--no-session-persistence", )"
            R"("--strict-mcp-config", "--setting-sources", "project"])");
  const std::string dir = daemontest::ReadFile(fake_ + "/cwd-usage");
  EXPECT_EQ(dir, d_->StatePath().substr(0, d_->StatePath().rfind('/')) + "/claude-usage");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string env = daemontest::ReadFile(fake_ + "/env-usage.json");
  EXPECT_EQ(env.find("ANTHROPIC_API_KEY"), std::string::npos);
  EXPECT_EQ(env.find("KEVRO_PROFILE_KEY"), std::string::npos);

  std::string r = c.Request(R"({"type":"account.refresh","vendor":"codex"})");
  EXPECT_EQ(Field(r, {"error", "message"}),
            R"(account.refresh supports vendor "claude" only, got "codex")")
      << r;
  r = c.Request(R"({"type":"account.refresh","vendor":"claude"})");
  EXPECT_EQ(Field(r, {"error", "code"}), "invalid_state") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "account limits were read under a minute ago: invalid state")
      << r;
}

}  // namespace
}  // namespace rorara::cmd
