// settings.update, prefs, Claude tool switches, machine.rename and the machine tasks
// workspace over real /ws/control connections.
#include "internal/server/settings/settings_requests.h"

#include <gtest/gtest.h>

#include "internal/server/control/control_testing.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using testing::Client;
using testing::Daemon;
using testing::Frame;

class MachineRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<Client>(daemon_.port());
    client_->Hello();
  }
  Frame Ask(const std::string& params) {
    int64_t id = next_++;
    return client_->Call(id, R"({"id":)" + std::to_string(id) + "," + params + "}");
  }
  std::string Ok(const std::string& params) {
    Frame f = Ask(params);
    EXPECT_EQ(f.Str("type"), "ok") << params << " -> " << f.text;
    auto v = f.At("result");
    return v ? std::string(v->raw()) : "";
  }
  void Refused(const std::string& params, const std::string& message) {
    Frame f = Ask(params);
    EXPECT_EQ(f.Str("type"), "error") << params;
    EXPECT_NE(f.text.find(message), std::string::npos) << params << " -> " << f.text;
  }
  Daemon daemon_;
  std::unique_ptr<Client> client_;
  int64_t next_ = 10;
};

TEST_F(MachineRequests, SettingsUpdateStoresValidatedKeysOrNothing) {
  Ok(R"("type":"settings.update","max_panes":32,"cache_ttl":"1h","auto_restart":false,"projects_root":"/tmp/a/../b")");
  state::Settings s = daemon_.store().GetSettings();
  EXPECT_EQ(s.max_panes, 32);
  EXPECT_EQ(s.cache_ttl, "1h");
  EXPECT_EQ(s.auto_restart, std::optional<bool>(false));
  EXPECT_EQ(s.projects_root, "/tmp/b");
  Ok(R"("type":"settings.update","max_panes":64)");
  EXPECT_EQ(daemon_.store().GetSettings().max_panes, 0);

  const state::Settings before = daemon_.store().GetSettings();
  struct Case {
    std::string params, message;
  } cases[] = {
      {R"("cache_ttl":"2h")", R"(cache_ttl must be auto, 5m, or 1h, got \"2h\")"},
      {R"("max_panes":7,"auto_restart":true)", "max_panes must be between 8 and 256"},
      {R"("max_panes":257)", "max_panes must be between 8 and 256"},
      {R"("auto_settle_days":0)", "auto_settle_days must be between 1 and 3650"},
      {R"("providers":{"gemini":{}})", R"(no adapter installed for agent vendor \"gemini\")"},
      {R"("projects_root":"../x")", "projects_root must be an absolute path"},
      {R"("babysit":{"max_wakeups":0})", "babysit.max_wakeups must be between 1 and 200"},
      {R"("settled_retention":{"action":"keep"})", "settled_retention.action must be off"},
      {R"("worktree_disposable":["../x"])", "worktree_disposable entry"},
  };
  for (const Case& c : cases) Refused(R"("type":"settings.update",)" + c.params, c.message);
  EXPECT_EQ(daemon_.store().GetSettings(), before);
  Ok(R"("type":"settings.update","max_panes":8)");
  Ok(R"("type":"settings.update","max_panes":256)");
  EXPECT_EQ(Ok(R"("type":"settings.update")"), "{}");
  std::string babysit = Ok(R"("type":"settings.update","babysit":{})");
  EXPECT_NE(babysit.find(R"("pr_interval_s":180)"), std::string::npos) << babysit;
}

TEST_F(MachineRequests, ProtocolOneIsRefused) {
  Client old(daemon_.port());
  old.Hello(1, "[1]");
  Frame f = old.Call(2, R"({"id":2,"type":"settings.update","max_panes":32})");
  EXPECT_NE(f.text.find("settings.update requires protocol 2"), std::string::npos) << f.text;
  f = old.Call(3, R"({"id":3,"type":"machine.rename","name":"x"})");
  EXPECT_NE(f.text.find("machine.rename requires protocol 2"), std::string::npos) << f.text;
}

TEST_F(MachineRequests, PrefsAreStampOrderedAndAnnouncedToOthers) {
  Client other(daemon_.port());
  other.Hello();
  std::string name = daemon_.host().machineName();
  std::string got = Ok(R"("type":"prefs.set","prefs":{"theme": "dark"},"updated_at":5)");
  EXPECT_EQ(got, R"({"prefs":{"theme":"dark"},"updated_at":5,"device":")" + name + R"("})");
  Frame ev = other.Read();
  EXPECT_EQ(ev.Str("event"), "prefs.changed") << ev.text;
  got = Ok(R"("type":"prefs.set","prefs":{"theme":"light"},"updated_at":4)");
  EXPECT_NE(got.find("dark"), std::string::npos) << got;
  Refused(R"("type":"prefs.set","prefs":[],"updated_at":6)", "prefs must be a JSON object");
  Refused(R"("type":"prefs.set","prefs":{},"updated_at":-1)",
          "updated_at must be a unix millisecond timestamp, got -1");
  // A stamp from the future is stored as now, so a later write with a present stamp wins.
  got = Ok(R"("type":"prefs.set","prefs":{"theme":"future"},"updated_at":99999999999999)");
  EXPECT_EQ(got.find("99999999999999"), std::string::npos) << got;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  got = Ok(R"("type":"prefs.set","prefs":{"theme":"present"},"updated_at":)" +
           std::to_string(now_ms + 1000));
  EXPECT_NE(got.find("present"), std::string::npos) << got;
  std::string big = R"({"k":")" + std::string(65537 - 8, 'x') + R"("})";
  Refused(R"("type":"prefs.set","prefs":)" + big + R"(,"updated_at":7)",
          "prefs document is 65537 bytes, over the 65536 byte limit");
}

TEST_F(MachineRequests, ClaudeToolSwitches) {
  EXPECT_EQ(Ok(R"("type":"claude_tools.set","servers":{"x":"off"},"plugins":{"p@m":"on"})"), "{}");
  EXPECT_EQ(Ok(R"("type":"claude_tools.list")"),
            R"({"machine":{"plugins":{"p@m":"on"},"servers":{"x":"off"}}})");
  Refused(R"("type":"claude_tools.set","servers":{"x":"on"})",
          R"(servers \"x\": the machine-wide default takes only off or inherit for a server)");
  Refused(R"("type":"claude_tools.set","servers":{"kevro":"inherit"})",
          R"(servers: \"kevro\" is the kevro tool server and cannot be switched off)");
  for (const char* bad : {"ab", "@b", "a@"}) {
    Refused(std::string(R"("type":"claude_tools.set","plugins":{")") + bad + R"(":"on"})",
            "plugins: a key must be name@marketplace, one line of at most 200 characters");
  }
  auto launch = ClaudeToolSwitchesFor(daemon_.store(), "claude", "");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->denied_servers, std::vector<std::string>{"x"});
  EXPECT_FALSE(ClaudeToolSwitchesFor(daemon_.store(), "codex", ""));

  std::string ws = Ok(R"("type":"workspace.create","name":"w")");
  size_t at = ws.find(R"("id":")") + 6;
  std::string id = ws.substr(at, ws.find('"', at) - at);
  Ok(R"("type":"claude_tools.set","workspace_id":")" + id + R"(","servers":{"x":"on"})");
  EXPECT_TRUE(ClaudeToolSwitchesFor(daemon_.store(), "claude", id)->denied_servers.empty());
  Ok(R"("type":"workspace.delete","workspace_id":")" + id + R"(")");
  EXPECT_TRUE(daemon_.store().ClaudeTools()->workspaces.empty());
}

TEST_F(MachineRequests, RenameAndTheMachineTasksWorkspace) {
  EXPECT_EQ(Ok(R"("type":"machine.rename","name":"  Lab PC  ")"), R"({"name":"Lab PC"})");
  EXPECT_EQ(daemon_.host().machineName(), "Lab PC");
  EXPECT_FALSE(daemon_.host().machineNameIsDefault());
  Refused(R"("type":"machine.rename","name":")" + std::string(65, 'a') + R"(")",
          "name is 65 characters, over the 64 character limit");
  Refused(R"("type":"machine.rename","name":"a\tb")", "name must not contain control characters");
  Refused(R"("type":"machine.rename","name":"a\u202eb")",
          "name must not contain control characters");

  std::string first = Ok(R"("type":"workspace.create","name":"x","system":true)");
  EXPECT_NE(first.find(R"("name":"Machine tasks","system":true,"tabs":[])"), std::string::npos)
      << first;
  EXPECT_EQ(Ok(R"("type":"workspace.create","name":"y","system":true)"), first);
  Refused(R"("type":"workspace.create","name":"x","system":true,"cwd":"")",
          "a system workspace takes no cwd, clone or project");
}

TEST_F(MachineRequests, ProviderProfilesReplaceTheListAndKeepPastedKeysOutOfTheState) {
  const std::string gw =
      R"({"id":"gw","name":"Gateway","vendor":"claude","base_url":"https://gw.example.com/v1")";
  // reset_day 3.5 is read as 0, which the plan rules refuse: nothing is stored.
  Refused(R"("type":"settings.update","provider_profiles":[)" + gw +
              R"(,"api_key":"sk-secret","key_stored":true,"credit":{"monthly_usd":20,"reset_day":3.5}}])",
          "provider profile gw needs a reset day from 1 to 31: bad request");
  EXPECT_TRUE(daemon_.store().GetSettings().provider_profiles.empty());
  Ok(R"("type":"settings.update","provider_profiles":[)" + gw +
     R"(,"api_key":"sk-secret","credit":{"monthly_usd":20,"reset_day":3,"pool":" team "}}])");
  std::vector<state::ProviderProfile> list = daemon_.store().GetSettings().provider_profiles;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].key_stored);
  ASSERT_TRUE(list[0].credit);
  EXPECT_EQ(list[0].credit->pool, "team");
  EXPECT_EQ(daemon_.store().ProviderKey("gw"), "sk-secret");
  std::string view = Ok(R"("type":"state.get")");
  EXPECT_EQ(view.find("sk-secret"), std::string::npos);
  EXPECT_NE(view.find(R"("key_stored":true)"), std::string::npos) << view;

  // Sent again without a key or a plan: both stay.
  Ok(R"("type":"settings.update","provider_profiles":[)" + gw + "}]");
  EXPECT_EQ(daemon_.store().ProviderKey("gw"), "sk-secret");
  EXPECT_TRUE(daemon_.store().GetSettings().provider_profiles.at(0).credit);

  Refused(R"("type":"settings.update","provider_profiles":[{"id":"cx","name":"C","vendor":"codex","base_url":"https://x.example.com","key_env":"CX_KEY","auth_style":"bearer"}])",
          "provider profile cx has an unsupported auth style: bad request");
  Refused(R"("type":"settings.update","provider_profiles":[)" + gw +
              R"(,"credit_balance_usd":5,"credit":null}])",
          "provider profile gw has a credit balance but no credit plan: bad request");
  Refused(R"("type":"settings.update","provider_profiles":[)" + gw + R"(,"credit":7}])",
          "decode credit plan");
  EXPECT_EQ(daemon_.store().GetSettings().provider_profiles.size(), 1u);

  // An empty list removes every profile and its key.
  Ok(R"("type":"settings.update","provider_profiles":[])");
  EXPECT_TRUE(daemon_.store().GetSettings().provider_profiles.empty());
  EXPECT_EQ(daemon_.store().ProviderKey("gw"), std::nullopt);
}

}  // namespace
}  // namespace rorara::server
