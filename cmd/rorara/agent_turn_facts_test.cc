// What a Claude pane reports while its agent works, against the built daemon with the fake
// claude first on PATH: the account's limit windows and the model catalog in the state, the
// model and speed switches of a running pane, and the environment of a provider-profile pane.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::TempDir;

class TurnFactsTest : public AgentPaneFixture {
 protected:
  void Start(const std::string& script, const std::string& settings = "{}",
             const std::vector<std::string>& extra_env = {}) {
    InstallFake(script);
    extra_env_ = extra_env;
    AgentPaneFixture::Start(settings);
  }

  std::string Create(Control& c, const std::string& agent_extra = "") {
    std::string r = c.Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude")" + agent_extra +
        R"(},"first_message":"hi"})");
    std::string id = Field(r, {"result", "pane", "id"});
    EXPECT_FALSE(id.empty()) << r << d_->child().err();
    return id;
  }

  // Waits for a state.changed frame whose state satisfies pred.
  bool WaitState(Control& c, const std::function<bool(const std::string&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.ws().Read();
      if (!m) return false;
      if (Field(m->second, {"event"}) != "state.changed") continue;
      if (pred(Field(m->second, {"state"}))) return true;
    }
    return false;
  }
};

// Reads pane stream frames until one holds part.
bool StreamShows(Ws& s, const std::string& part) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = s.Read();
    if (!m) return false;
    if (m->second.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TurnFactsTest, LimitsAndCatalogReachTheState) {
  std::string models = "[";
  for (int i = 0; i < 40; ++i) {
    models += (i ? "," : "") + std::string("{\"value\":\"m") + std::to_string(i) +
              "\",\"displayName\":\"M" + std::to_string(i) + "\"" +
              (i == 0 ? ",\"supportsFastMode\":true" : "") + "}";
  }
  models += "]";
  Start(R"({"models": )" + models + R"(, "turns": [[
    {"emit": {"type": "rate_limit_event", "rate_limit_info": {"status": "allowed",
      "unifiedWindows": {
        "seven_day_overage_included": {"utilization": 0.3, "resetsAt": 1767830400},
        "five_hour": {"utilization": 0.125, "resetsAt": 1767225600},
        "seven_day": {"utilization": 0.1, "resetsAt": 1767830400}}}}},
    {"text": ["ok"]}, {"result": {}}]]})");
  Control c(d_->port());
  Create(c);
  std::string account, catalog;
  ASSERT_TRUE(WaitState(c, [&](const std::string& st) {
    std::string a = Field(st, {"account", "claude"});
    std::string m = Field(st, {"catalog", "claude"});
    if (!a.empty() && a.find("five_hour") != std::string::npos) account = a;
    if (Field(m, {"models_source"}) == "cli") catalog = m;
    return !account.empty() && !catalog.empty();
  })) << d_->child().err();
  EXPECT_EQ(Field(account, {"five_hour", "used_pct"}), "13");
  EXPECT_EQ(Field(account, {"seven_day", "used_pct"}), "10");
  EXPECT_EQ(Field(account, {"source"}), "stream");
  std::string windows = Field(account, {"windows"});
  size_t five = windows.find("\"five_hour\""), seven = windows.find("\"seven_day\""),
         fable = windows.find("\"seven_day_overage_included\"");
  EXPECT_TRUE(five < seven && seven < fable) << windows;
  EXPECT_NE(windows.find("\"Weekly Fable\""), std::string::npos) << windows;
  auto doc = json::Document::Parse(catalog);
  ASSERT_TRUE(doc.ok());
  size_t n = 0;
  for (auto m : doc->root().Find("models")->items()) n += m.IsObject() ? 1 : 0;
  EXPECT_EQ(n, 32u) << catalog;
  EXPECT_NE(catalog.find(R"("speeds":["normal","fast"])"), std::string::npos) << catalog;
}

TEST_F(TurnFactsTest, SwitchesOfARunningPane) {
  Start(R"({"models": [{"value": "default", "displayName": "Default"},
                       {"value": "sonnet", "displayName": "Sonnet"},
                       {"value": "opus", "displayName": "Opus", "supportsFastMode": true}],
            "controls": {"set_permission_mode": {"error": "nope"}}})");
  Control c(d_->port());
  std::string id = Create(c);
  ASSERT_TRUE(WaitState(c, [](const std::string& st) {
    return Field(st, {"catalog", "claude", "models_source"}) == "cli";
  }));
  Ws s;
  ASSERT_EQ(s.Open(d_->port(), "/ws/panes/" + id), 101);
  ASSERT_TRUE(StreamShows(s, "turn.finished"));

  s.SendText(R"({"type":"set_model","model":"sonnet"})");
  EXPECT_TRUE(FakeRead(
      R"({"type":"control_request","request_id":"kevro-model-1","request":{"subtype":"set_model","model":"sonnet"}})"));
  EXPECT_TRUE(StreamShows(s, R"("type":"model.changed")"));

  s.SendText(R"({"type":"set_speed","speed":"fast"})");  // sonnet lists no fast mode
  EXPECT_TRUE(StreamShows(s, "this model has no fast mode"));

  s.SendText(R"({"type":"set_effort","level":"high"})");
  EXPECT_TRUE(FakeRead(R"("request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}})"));
  EXPECT_TRUE(StreamShows(s, R"("type":"effort.changed")"));

  s.SendText(R"({"type":"set_model","model":"opus"})");
  EXPECT_TRUE(StreamShows(s, R"("model":"opus")"));
  s.SendText(R"({"type":"set_speed","speed":"fast"})");
  EXPECT_TRUE(FakeRead(R"("request":{"subtype":"apply_flag_settings","settings":{"fastMode":true}})"));
  EXPECT_TRUE(StreamShows(s, R"("type":"speed.changed")"));

  s.SendText(R"({"type":"set_permission_mode","mode":"plan"})");
  EXPECT_TRUE(StreamShows(s, "claude: nope"));
}

TEST_F(TurnFactsTest, ProviderProfileEnvironment) {
  Start("{}",
        R"({"provider_profiles":[{"id":"acme","name":"Acme","vendor":"claude",)"
        R"("base_url":"https://llm.acme.example","key_env":"ACME_KEY","auth_style":"api_key"}]})",
        {"ACME_KEY=sk-acme", "ANTHROPIC_MODEL=inherited", "ANTHROPIC_AUTH_TOKEN=old"});
  Control c(d_->port());
  Create(c, R"(,"profile_id":"acme")");
  std::map<std::string, std::string> env;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(fake_ + "/env.json")) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);  // the fake writes the file whole before it reads
  std::ifstream in(fake_ + "/env.json");
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_FALSE(json::Decode(ss.str(), env)) << ss.str() << d_->child().err();
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "https://llm.acme.example");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-acme");
  ASSERT_TRUE(env.count("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], "");
  EXPECT_FALSE(env.count("ACME_KEY"));
  EXPECT_FALSE(env.count("KEVRO_PROFILE_KEY"));
  EXPECT_FALSE(env.count("ANTHROPIC_MODEL"));
}

TEST_F(TurnFactsTest, EffortDefaults) {
  auto ask = [](Control& c, const std::string& vendor, const std::string& model) {
    return Field(c.Request(R"({"type":"effort.default","vendor":")" + vendor +
                           R"(","model":")" + model + "\"}"),
                 {"result"});
  };
  {
    Start("{}", "{}", {"CLAUDE_CONFIG_DIR=" + dir_.path() + "/claude-config"});
    Control c(d_->port());
    EXPECT_EQ(ask(c, "claude", "opus-4.7"), R"({"level":"xhigh"})");
    EXPECT_EQ(ask(c, " claude ", "claude-opus-4-7"), R"({"level":"xhigh"})");
    EXPECT_EQ(ask(c, "codex", "opus-4.7"), "{}");
    EXPECT_EQ(ask(c, "claude", "gpt-9"), "{}");
    Control v1(d_->port(), 1);
    EXPECT_NE(v1.Request(R"({"type":"effort.default","vendor":"claude"})")
                  .find("effort.default requires protocol 2"),
              std::string::npos);
    ASSERT_EQ(d_->Stop(SIGTERM), 0);
  }
  {
    fs::create_directories(dir_.path() + "/claude-config");
    std::ofstream(dir_.path() + "/claude-config/settings.json") << R"({"effortLevel":"low"})";
    d_.reset();
    Start("{}", "{}", {"CLAUDE_CONFIG_DIR=" + dir_.path() + "/claude-config"});
    Control c(d_->port());
    EXPECT_EQ(ask(c, "claude", "opus-4.6"), R"({"level":"low"})");   // the setting applies
    EXPECT_EQ(ask(c, "claude", "opus-5.5"), R"({"level":"medium"})");  // it does not
    ASSERT_EQ(d_->Stop(SIGTERM), 0);
  }
  d_.reset();
  Start("{}", "{}", {"CLAUDE_CODE_EFFORT_LEVEL= MAX "});
  Control c(d_->port());
  EXPECT_EQ(ask(c, "claude", "opus-4.7"), R"({"level":"max"})");
}

// A permission mode an older daemon stored never reaches the command line: the pane starts
// in manual mode and the daemon says why.
TEST_F(TurnFactsTest, StoredPermissionModeFallsBackToManual) {
  Start(R"({"session_id":"5e2c1d0a-1111-4222-8333-444455556666"})");
  std::string id;
  {
    Control c(d_->port());
    id = Create(c, R"(,"permission_mode":"plan")");
    ASSERT_TRUE(FakeRead("\"hi\""));
  }
  ASSERT_EQ(d_->Stop(SIGTERM), 0) << d_->child().err();
  std::string saved = daemontest::ReadFile(d_->StatePath());
  size_t at = saved.find(R"("permission_mode": "plan")");
  ASSERT_NE(at, std::string::npos) << saved;
  saved.replace(at, std::string(R"("permission_mode": "plan")").size(),
                R"("permission_mode": "-x")");
  std::ofstream(d_->StatePath()) << saved;
  fs::remove(fake_ + "/argv.json");
  ASSERT_TRUE(d_->Start()) << d_->child().err();
  EXPECT_TRUE(d_->child().WaitForErr(
      "kevro: agent pane " + id +
      ": agent.permission_mode must not start with a dash, got \"-x\"; spawning on manual"))
      << d_->child().err();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string argv;
  while (std::chrono::steady_clock::now() < deadline &&
         argv.find("--resume") == std::string::npos) {
    argv = daemontest::ReadFile(fake_ + "/argv.json");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(argv.find(R"("--permission-mode", "manual")"), std::string::npos) << argv;
}

}  // namespace
}  // namespace rorara::cmd
