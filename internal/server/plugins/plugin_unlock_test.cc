#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/plugin/errors.h"
#include "internal/plugin/plugin.h"
#include "internal/plugin/plugin_testing.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/plugins/plugin_approvals.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

TEST(UnlockSummary, KeyDeviceAndNeed) {
  EXPECT_EQ(unlockSummary("", ""), "Unlock");
  EXPECT_EQ(unlockSummary("password", "laptop"), "Unlock password (answered on laptop)");
  EXPECT_EQ(unlockSummary("pass\nword\x01", ""), "Unlock password");
  // Cut to 64 bytes without splitting a character.
  std::string key = std::string(63, 'k') + "\xc3\xa9";
  EXPECT_EQ(unlockSummary(key, ""), "Unlock " + std::string(63, 'k'));
  EXPECT_EQ(answerDevice("local#12"), "local");
  EXPECT_EQ(answerDevice("phone"), "phone");
  EXPECT_EQ(unlockOtherSummary("ssh_run", "KeePass", "keepass"), "ssh_run needs KeePass unlocked");
  EXPECT_EQ(unlockOtherSummary("ssh_run", "", "keepass"), "ssh_run needs keepass unlocked");
  EXPECT_EQ(unlockOtherSummary("t", std::string(70, 'x'), "k"),
            "t needs " + std::string(63, 'x') + "\u2026 unlocked");
}

// A plug-in that stays locked until its unlock action gets the right values. With two_step
// it asks for "pin" after a right "password"; with probe its unlock action names the first
// value, else it has none (the registry's not-found).
class LockedPlugin : public plugin::testing::FakePlugin, public plugin::OtherUnlocker {
 public:
  LockedPlugin(plugin::Manifest m, bool probe, bool two_step)
      : FakePlugin(std::move(m)), probe_(probe), two_step_(two_step) {}

  rorara::Result<plugin::Result> Action(const plugin::CallContext&, const std::string& name,
                                        const plugin::Inputs& in) override {
    std::lock_guard lock(mu_);
    if (name != "unlock") return plugin::ErrNotFound;
    if (in.empty()) {
      if (!probe_) return plugin::ErrNotFound;
      return NeedsInput("password", "Vault password");
    }
    inputs_.push_back(in);
    if (auto it = in.find("pin"); it != in.end()) {
      if (it->second != "1234") return Errorf("wrong pin: {}", plugin::ErrBadInput);
      locked_ = false;
      return plugin::Result{};
    }
    std::string value;
    for (const auto& [k, v] : in) value = v;
    if (value == "boom") return NewError("the vault file is unreadable");
    if (value != "right") return Errorf("wrong password: {}", plugin::ErrBadInput);
    if (two_step_) return NeedsInput("pin", "PIN");
    locked_ = false;
    return plugin::Result{};
  }
  plugin::Status Status(const plugin::CallContext&) override {
    std::lock_guard lock(mu_);
    return plugin::Status{.state = locked_ ? "locked" : "ready",
                          .summary = locked_ ? "Locked" : "Ready"};
  }
  std::string UnlocksFirst(const std::string&, std::string_view, const plugin::WorkspaceRef&) override {
    std::lock_guard lock(mu_);
    return first_;
  }
  void SetFirst(std::string id) {
    std::lock_guard lock(mu_);
    first_ = std::move(id);
  }
  bool locked() {
    std::lock_guard lock(mu_);
    return locked_;
  }
  std::vector<plugin::Inputs> inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  static plugin::Result NeedsInput(std::string key, std::string title) {
    plugin::Result r;
    r.kind = "needs_input";
    r.field = plugin::InputField{.key = std::move(key), .title = std::move(title), .secret = true};
    return r;
  }
  std::mutex mu_;
  const bool probe_, two_step_;
  bool locked_ = true;
  std::string first_;
  std::vector<plugin::Inputs> inputs_;
};

plugin::Manifest ManifestOf(const std::string& id, const std::string& title,
                            const std::string& tool) {
  plugin::Manifest m;
  m.id = id;
  m.title = title;
  plugin::Tool t;
  t.name = tool;
  t.input_schema = json::Raw{R"({"type":"object","properties":{}})"};
  t.auto_allowed = true;
  t.default_policy = "auto";
  m.tools = {t};
  return m;
}

class UnlockTest : public ::testing::Test {
 protected:
  // A registered locked plug-in whose one tool runs without a card once it is unlocked.
  std::shared_ptr<LockedPlugin> Locked(const std::string& id, const std::string& title,
                                       bool probe, bool two_step) {
    auto p = std::make_shared<LockedPlugin>(ManifestOf(id, title, id + "_get"), probe, two_step);
    EXPECT_FALSE(srv_->plugins().Register(p));
    return p;
  }
  void SetUp() override {
    store_ = state::Store::FromState(state::testing::AgentModel(), "", "/home/u");
    srv_ = Server::New(store_.get(), Options{.state_path = dir_ + "/state.json"});
    srv_->agents().runFor("p_a");
  }
  void TearDown() override {
    srv_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::future<Result<PluginCallOutcome>> CallLater(const std::string& tool,
                                                   std::string args = R"({"reason":"r"})") {
    return std::async(std::launch::async, [this, tool, args] {
      return RunBlocking(callPluginTool(*srv_, ToolCallContext{Context::Background(), "rq", false},
                                        session_, tool, args));
    });
  }
  // The card now up as the pane shows it, once there is one with this id.
  std::optional<state::PendingPluginCall> Card(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pendingCall c = srv_->pluginCalls().table.find(id); c && !c->late) return c->card;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  Error Answer(const std::string& id, plugin::Inputs inputs, std::string decision = "") {
    auto got = srv_->pluginCalls().table.respond("p_a", id, [&](const pendingPluginCall&) {
      return Result<pluginCallAnswer>(
          pluginCallAnswer{.decision = decision, .inputs = inputs, .device = "laptop"});
    });
    if (got.late) got.late->on_late(got.late, got.answer);
    return got.err;
  }
  std::vector<plugin::audit::Line> Lines(const std::string& plugin) {
    auto lines = srv_->plugins().Audit(plugin)->Tail(50);
    if (!lines.ok()) return {};
    return std::vector<plugin::audit::Line>(lines->rbegin(), lines->rend());
  }

  std::string dir_ = [] {
    char tmpl[] = "/tmp/unlock_test_XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
  McpSession session_{.pane_id = "p_a", .provider = "claude"};
};

TEST_F(UnlockTest, WrongValuesAskAgainUntilTheFourthRoundAbandons) {
  auto vault = Locked("vault", "Vault", false, false);
  auto pending = CallLater("vault_get");
  // Without an unlock probe or a manifest input the card asks for a passphrase.
  std::optional<state::PendingPluginCall> card = Card("pc-1");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->kind, "unlock");
  EXPECT_EQ(card->plugin, "vault");
  EXPECT_EQ(card->tool, "vault_get");
  ASSERT_TRUE(card->field);
  EXPECT_EQ(*card->field, (state::CallInputField{"passphrase", "Passphrase", true, "", false}));
  EXPECT_EQ(card->retry_reason, "");
  // An unlock card takes inputs, nothing else reaches the plug-in.
  for (int round = 1; round <= 4; ++round) {
    const std::string id = "pc-" + std::to_string(round);
    card = Card(id);
    ASSERT_TRUE(card) << id;
    if (round > 1) EXPECT_EQ(card->retry_reason, "wrong password") << id;
    ASSERT_FALSE(Answer(id, {{"passphrase", "nope"}}));
  }
  Result<PluginCallOutcome> got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->is_error);
  EXPECT_EQ(got->content,
            "the plugin kept asking for more values and the unlock was abandoned (last answer: "
            "wrong password)");
  EXPECT_EQ(vault->inputs().size(), 4u);
  std::vector<plugin::audit::Line> lines = Lines("vault");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].event, "unlock");
  EXPECT_EQ(lines[0].initiator, "human");
  EXPECT_EQ(lines[0].summary, "Unlock passphrase (answered on laptop)");
  EXPECT_EQ(lines[0].pane, "p_a");
  EXPECT_EQ(lines[0].provider, "claude");
  EXPECT_EQ(lines[1].run, lines[0].run);
  EXPECT_EQ(lines[1].exit, 1);
  EXPECT_NE(lines[2].run, lines[0].run);
  EXPECT_EQ(lines[8].decision, "abandoned");
  for (const plugin::audit::Line& l : lines) {
    EXPECT_EQ(l.summary.find("nope"), std::string::npos) << l.summary;
  }
}

TEST_F(UnlockTest, ASecondValueIsAskedWithoutRetryAndTheCallGoesOn) {
  auto vault = Locked("vault", "Vault", true, true);
  auto pending = CallLater("vault_get");
  std::optional<state::PendingPluginCall> card = Card("pc-1");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->field->key, "password");
  EXPECT_EQ(card->field->title, "Vault password");
  // A wrong value comes back with the plug-in's reason.
  ASSERT_FALSE(Answer("pc-1", {{"password", "nope"}}));
  card = Card("pc-2");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->field->key, "password");
  EXPECT_EQ(card->retry_reason, "wrong password");
  ASSERT_FALSE(Answer("pc-2", {{"password", "right"}}));
  card = Card("pc-3");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->field->key, "pin");
  EXPECT_EQ(card->retry_reason, "");
  ASSERT_FALSE(Answer("pc-3", {{"pin", "1234"}}));
  Result<PluginCallOutcome> got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->is_error) << got->content;
  EXPECT_FALSE(vault->locked());
  std::vector<plugin::audit::Line> lines = Lines("vault");
  ASSERT_EQ(lines.size(), 8u);
  // The round that asked for the pin says so on its completion line.
  EXPECT_EQ(lines[3].asked, "pin");
  EXPECT_EQ(lines[3].summary, "Unlock pin (answered on laptop)");
  EXPECT_EQ(lines[5].exit, 0);
  EXPECT_EQ(lines[6].decision, "auto");
}

TEST_F(UnlockTest, DenyFailureAndDetach) {
  auto vault = Locked("vault", "Vault", true, false);
  // Deny: nothing runs; the refused unlock line and the call's deny line.
  auto pending = CallLater("vault_get");
  ASSERT_TRUE(Card("pc-1"));
  ASSERT_FALSE(Answer("pc-1", {}, "deny"));
  Result<PluginCallOutcome> got = pending.get();
  EXPECT_EQ(got->content, "denied by user");
  std::vector<plugin::audit::Line> lines = Lines("vault");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].event, "unlock");
  EXPECT_EQ(lines[0].decision, "deny");
  EXPECT_EQ(lines[1].decision, "deny");

  // An error other than bad input ends the call.
  pending = CallLater("vault_get");
  ASSERT_TRUE(Card("pc-2"));
  ASSERT_FALSE(Answer("pc-2", {{"password", "boom"}}));
  got = pending.get();
  EXPECT_EQ(got->content, "vault cannot be unlocked: the vault file is unreadable");
  EXPECT_EQ(Lines("vault").back().decision, "failed");

  // A detached card's late answer runs one round; the repeat goes through its own decision.
  srv_->pluginCalls().detach_after = 1ms;
  got = CallLater("vault_get").get();
  ASSERT_EQ(got->status, "awaiting_approval") << got->content;
  EXPECT_EQ(got->approval_id, "pc-3");
  EXPECT_EQ(Lines("vault").back().decision, "awaiting");
  // Its record is kept as an unlock card's, which a restart refuses to bring back.
  std::optional<approvalRecord> rec = srv_->approvals().find("pc-3");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, "unlock");
  ASSERT_FALSE(Answer("pc-3", {{"password", "right"}}));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (vault->locked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(vault->locked());
  // The typed value is not kept on the card.
  pendingCall k = srv_->pluginCalls().table.find("pc-3");
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->late);
  EXPECT_TRUE(k->late->inputs.empty());
  while (!srv_->pluginCalls().table.claim(k) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  got = CallLater("vault_get").get();
  EXPECT_FALSE(got->is_error) << got->content;
}

TEST_F(UnlockTest, AnotherPluginIsUnlockedFirst) {
  auto vault = Locked("vault", "Vault", true, false);
  auto user = Locked("user", "User", true, false);
  ASSERT_FALSE(Answer("none", {}).text().empty());  // nothing is up yet
  // The user plug-in itself is unlocked first through its own card.
  auto pending = CallLater("user_get");
  ASSERT_TRUE(Card("pc-1"));
  ASSERT_FALSE(Answer("pc-1", {{"password", "right"}}));
  ASSERT_TRUE(pending.get().ok());

  // Naming itself or nothing: the call runs.
  user->SetFirst("user");
  EXPECT_FALSE(CallLater("user_get").get()->is_error);
  user->SetFirst("");
  EXPECT_FALSE(CallLater("user_get").get()->is_error);

  user->SetFirst("vault");
  pending = CallLater("user_get");
  std::optional<state::PendingPluginCall> card = Card("pc-2");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->plugin, "vault");
  EXPECT_EQ(card->tool, "user_get");
  ASSERT_FALSE(Answer("pc-2", {}, "deny"));
  EXPECT_EQ(pending.get()->content, "denied by user");
  plugin::audit::Line last = Lines("vault").back();
  EXPECT_EQ(last.decision, "deny");
  EXPECT_EQ(last.summary, "user_get needs Vault unlocked");

  pending = CallLater("user_get");
  ASSERT_TRUE(Card("pc-3"));
  ASSERT_FALSE(Answer("pc-3", {{"password", "right"}}));
  Result<PluginCallOutcome> got = pending.get();
  EXPECT_FALSE(got->is_error) << got->content;
  EXPECT_FALSE(vault->locked());
  EXPECT_EQ(Lines("user").back().decision, "auto");
}

}  // namespace
}  // namespace rorara::server
