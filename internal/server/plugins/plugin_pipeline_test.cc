#include "internal/server/plugins/plugin_pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/plugin/plugin.h"
#include "internal/plugin/plugin_testing.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_inflight.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

TEST(CallSummary, TheFirstThatApplies) {
  pluginCall c;
  c.tool.name = "fake_tool";
  plugin::Preview pv;
  c.args = R"({"a": 1})";
  EXPECT_EQ(callSummary(c, pv), R"(fake_tool {"a":1})");
  pv.command_line = "run a thing";
  EXPECT_EQ(callSummary(c, pv), "run a thing");
  c.fixed_summary = "restored";
  EXPECT_EQ(callSummary(c, pv), "restored");
  c.fixed_summary.clear();
  pv.command_line.clear();
  c.preview_failed = true;
  EXPECT_EQ(callSummary(c, pv), "fake_tool (preview failed)");
  c.preview_failed = false;
  c.args.clear();
  EXPECT_EQ(callSummary(c, pv), "fake_tool");

  // 300 bytes of arguments keep their first 256, cut at the start of a character.
  c.args = R"({"k":")" + std::string(300 - 8, 'x') + R"("})";
  ASSERT_EQ(c.args.size(), 300u);
  EXPECT_EQ(callSummary(c, pv), "fake_tool " + c.args.substr(0, 256) + "...");
  c.args = R"({"k":")" + std::string(249, 'x') + "\xc3\xa9" + R"(yy"})";
  EXPECT_EQ(callSummary(c, pv), "fake_tool " + c.args.substr(0, 255) + "...");
  EXPECT_EQ(auditDecision("always_workspace"), "always");
  EXPECT_EQ(auditDecision("allow_once"), "allow_once");
}

TEST(CardDecisions, WhatACardOffers) {
  pluginCall c;
  c.tool.auto_allowed = true;
  plugin::Preview pv;
  EXPECT_EQ(cardDecisions(c, pv),
            (std::vector<std::string>{"allow_once", "session", "always_workspace", "deny"}));
  pv.always_ask = true;
  EXPECT_EQ(cardDecisions(c, pv), (std::vector<std::string>{"allow_once", "deny"}));
  pv.session_rememberable = true;
  pv.remember_key = "k";
  EXPECT_EQ(cardDecisions(c, pv), (std::vector<std::string>{"allow_once", "session", "deny"}));
  pv = {};
  pv.degraded = true;
  c.tool.secret = true;
  EXPECT_EQ(cardDecisions(c, pv), (std::vector<std::string>{"allow_once", "deny"}));
  EXPECT_EQ(shownCardDecision("always_host"), "allow_once");
  EXPECT_EQ(shownCardDecision("always_workspace"), "always");
  EXPECT_EQ(shownCardDecision("session"), "session");
}

// A server with one agent pane and a plug-in whose one tool asks.
class PipelineTest : public ::testing::Test {
 protected:
  virtual state::State Model() { return state::testing::AgentModel(); }
  void SetUp() override {
    store_ = state::Store::FromState(Model(), "", "/home/u");
    srv_ = Server::New(store_.get(), Options{.state_path = dir_ + "/state.json"});
    plugin::Manifest m;
    m.id = "fake";
    m.title = "Fake";
    plugin::Tool t;
    t.name = "fake_tool";
    t.input_schema = json::Raw{R"({"type":"object","properties":{}})"};
    t.auto_allowed = true;
    m.tools = {t};
    fake_ = std::make_shared<plugin::testing::FakePlugin>(m);
    ASSERT_FALSE(srv_->plugins().Register(fake_));
    srv_->agents().runFor("p_a");
  }
  void TearDown() override {
    srv_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::future<Result<PluginCallOutcome>> CallLater(bool read_lane = false,
                                                   std::string args = R"({"reason":"r"})") {
    return std::async(std::launch::async, [this, read_lane, args] {
      return RunBlocking(callPluginTool(*srv_,
                                        ToolCallContext{Context::Background(), "rq-1", read_lane},
                                        session_, "fake_tool", args));
    });
  }
  // A call whose card detached at once.
  void Detach() {
    srv_->pluginCalls().detach_after = 1ms;
    Result<PluginCallOutcome> got = CallLater().get();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->status, "awaiting_approval") << got->content;
  }
  // The late answer of a detached card, carried out as plugins.call.respond does.
  void AnswerLate(const std::string& id, const std::string& decision) {
    auto got = srv_->pluginCalls().table.respond("p_a", id, [&](const pendingPluginCall&) {
      return Result<pluginCallAnswer>(pluginCallAnswer{.decision = decision, .device = "t#1"});
    });
    ASSERT_FALSE(got.err) << got.err.text();
    ASSERT_TRUE(got.late);
    got.late->on_late(got.late, got.answer);
  }
  std::vector<std::string> Decisions() {
    std::vector<std::string> out;
    auto lines = srv_->plugins().Audit("fake")->Tail(50);
    if (!lines.ok()) return out;
    for (auto it = lines->rbegin(); it != lines->rend(); ++it) out.push_back(it->decision);
    return out;
  }
  bool WaitCard() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (srv_->pluginCalls().table.size() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void Answer(const std::string& id, const std::string& decision) {
    auto got = srv_->pluginCalls().table.respond("p_a", id, [&](const pendingPluginCall&) {
      return Result<pluginCallAnswer>(pluginCallAnswer{.decision = decision, .device = "t#1"});
    });
    ASSERT_FALSE(got.err) << got.err.text();
  }

  std::string dir_ = [] {
    char tmpl[] = "/tmp/pipeline_test_XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<plugin::testing::FakePlugin> fake_;
  McpSession session_{.pane_id = "p_a", .provider = "claude"};
};

TEST_F(PipelineTest, ACallWhoseToolWasSwitchedOffWhileItWaitedDoesNotRun) {
  auto pending = CallLater();
  ASSERT_TRUE(WaitCard());
  // A waiting card holds no work open at the native transition gate.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (srv_->nativeAdmission().active() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(srv_->nativeAdmission().active(), 0);
  ASSERT_TRUE(
      srv_->plugins().Set("fake", plugin::Change{.tool_policies = {{"fake_tool", "off"}}}).ok());
  Answer("pc-1", "allow_once");
  Result<PluginCallOutcome> got = pending.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->content,
            "the call changed while it waited for approval (a host or its settings changed); "
            "call again");
  EXPECT_TRUE(got->is_error);
  // Its run line and a failed completion line were written.
  auto lines = srv_->plugins().Audit("fake")->Tail(10);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].exit, 1);
  EXPECT_EQ((*lines)[1].decision, "allow_once");
  EXPECT_EQ((*lines)[1].device, "t#1");
  EXPECT_EQ((*lines)[2].decision, "pending");
}

TEST_F(PipelineTest, AnAlwaysAnswerStoresAWorkspaceOverride) {
  auto pending = CallLater();
  ASSERT_TRUE(WaitCard());
  Answer("pc-1", "always_workspace");
  Result<PluginCallOutcome> got = pending.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->is_error);
  EXPECT_EQ(srv_->plugins().Effective("fake", "fake_tool", "w_a"), "auto");
  EXPECT_EQ(srv_->plugins().Effective("fake", "fake_tool", "w_other"), "ask");
  auto stored = store_->GetSettings().plugins;
  ASSERT_TRUE(stored.count("fake"));
  EXPECT_EQ(stored["fake"].tools["fake_tool"].overrides["w_a"], "always");
}

TEST_F(PipelineTest, AReadLaneCallNeverRaisesACard) {
  Result<PluginCallOutcome> got = CallLater(true).get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->is_error);
  EXPECT_EQ(got->content.rfind("Kevro: this read-only call needs approval now", 0), 0u)
      << got->content;
  EXPECT_EQ(srv_->pluginCalls().table.size(), 0u);
}

TEST_F(PipelineTest, AWaitThatEndsAtShutdownIsWithdrawnNotDetached) {
  srv_->pluginCalls().detach_after = 200ms;
  auto pending = CallLater();
  ASSERT_TRUE(WaitCard());
  srv_->pluginCalls().stopLate();
  Result<PluginCallOutcome> got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "cancelled");
  EXPECT_TRUE(got->is_error);
  EXPECT_EQ(got->content,
            "Kevro approval request pc-1 was withdrawn because the call had to return before "
            "anyone answered; nothing ran. Call the tool again to ask again.");
  EXPECT_EQ(srv_->pluginCalls().table.size(), 0u);
}

TEST_F(PipelineTest, ALateDenialIsRecordedAndRefusesTheRepeat) {
  Detach();
  AnswerLate("pc-1", "deny");
  EXPECT_EQ(Decisions(), (std::vector<std::string>{"pending", "awaiting", "deny"}));
  Result<PluginCallOutcome> again =
      CallLater(false, R"({"reason":"r","approval_id":"pc-1"})").get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->content, "denied by user");
  EXPECT_TRUE(again->is_error);
  again = CallLater(false, R"({"reason":"r","approval_id":"pc-1"})").get();
  EXPECT_EQ(again->content, "denied by user");
}

TEST_F(PipelineTest, AnUnusedLateAnswerExpires) {
  Detach();
  srv_->pluginCalls().answer_validity = 1ms;
  AnswerLate("pc-1", "allow_once");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (srv_->pluginCalls().table.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(srv_->pluginCalls().table.size(), 0u);
  while (Decisions().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Decisions(), (std::vector<std::string>{"pending", "awaiting", "expired"}));
  Result<PluginCallOutcome> again =
      CallLater(false, R"({"reason":"r","approval_id":"pc-1"})").get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->content,
            "the answer to Kevro approval request pc-1 expired before the call came back; nothing "
            "ran. Call the tool again without approval_id to ask again.");
}

TEST_F(PipelineTest, ARepeatMustNameTheCardsOwnCall) {
  Detach();
  Result<PluginCallOutcome> got = CallLater(false, R"({"reason":"r","approval_id":"pc-1"})").get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, "awaiting_approval");  // not answered yet
  EXPECT_FALSE(got->is_error);
  AnswerLate("pc-1", "allow_once");
  got = CallLater(false, R"({"reason":"r","x":1,"approval_id":"pc-1"})").get();
  EXPECT_EQ(got->content,
            "Kevro approval request pc-1 was for another tool or other arguments; nothing ran. "
            "Call again with exactly the arguments it was asked for, or without approval_id to "
            "ask again.");
  got = CallLater(false, R"({"reason":"r","approval_id":"pc-7"})").get();
  EXPECT_EQ(got->content,
            "no Kevro approval request \"pc-7\" is waiting for this pane; it may have been "
            "cancelled or lost when Kevro restarted. Nothing ran. Call the tool again without "
            "approval_id to ask again.");
  got = CallLater(false, R"({"reason":"r","approval_id":"pc-1"})").get();
  EXPECT_FALSE(got->is_error) << got->content;
  EXPECT_EQ(Decisions().back(), "allow_once");
}

TEST_F(PipelineTest, ACallWhosePaneMovedWhileItsCardWaitedDoesNotRun) {
  auto pending = CallLater();
  ASSERT_TRUE(WaitCard());
  auto tab = store_->CreateTab("w_a", "two");
  ASSERT_TRUE(tab.ok()) << tab.error().text();
  ASSERT_TRUE(store_->MovePaneToTab("p_a", tab->id).ok());
  Answer("pc-1", "allow_once");
  Result<PluginCallOutcome> got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->content,
            "the calling tab changed workspace while approval or execution was pending; call "
            "again");
  EXPECT_TRUE(got->is_error);
  EXPECT_EQ(Decisions(), (std::vector<std::string>{"pending"}));
}

TEST_F(PipelineTest, AnAnswerIsNotReusedForACardThatChanged) {
  Detach();
  AnswerLate("pc-1", "allow_once");
  // The tool may no longer be always allowed: the card would offer other words now.
  plugin::Manifest m = fake_->Manifest();
  m.tools[0].auto_allowed = false;
  fake_->SetManifest(m);
  Result<PluginCallOutcome> got = CallLater(false, R"({"reason":"r","approval_id":"pc-1"})").get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->content,
            "Kevro approval request pc-1 no longer matches this call: what the person would be "
            "asked now differs from what they answered. Nothing ran; call the tool again without "
            "approval_id to ask again.");
  EXPECT_TRUE(got->is_error);
  EXPECT_EQ(Decisions().back(), "failed");
}

TEST_F(PipelineTest, ClosingThePaneCancelsItsDetachedCard) {
  Detach();
  srv_->closeAgent("p_a");
  EXPECT_EQ(srv_->pluginCalls().table.size(), 0u);
  EXPECT_EQ(Decisions(), (std::vector<std::string>{"pending", "awaiting", "cancelled"}));
}

// Eight more agent panes beside p_a: enough to fill the machine's table of waiting cards.
class CardLimitsTest : public PipelineTest {
 protected:
  state::State Model() override {
    state::State s = state::testing::AgentModel();
    for (int i = 1; i <= 8; ++i) {
      s.workspaces[0].tabs[0].panes.push_back(
          state::testing::AgentPane("p_" + std::to_string(i), "claude"));
    }
    return s;
  }
};

size_t ProcessThreads() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

TEST_F(CardLimitsTest, WaitingCallsHoldNoThreadAndTheLimitsRefuseAtOnce) {
  std::vector<McpSession> sessions;
  for (int i = 1; i <= 8; ++i) {
    sessions.push_back({.pane_id = "p_" + std::to_string(i), .provider = "claude"});
    srv_->agents().runFor(sessions.back().pane_id);
  }
  Context calls = Context::Background().WithCancel();
  std::mutex mu;
  std::vector<PluginCallOutcome> ended;
  auto start = [&](const McpSession& sess) {
    Start(callPluginTool(*srv_, ToolCallContext{calls, "", false}, sess, "fake_tool",
                         R"({"reason":"r"})"),
          [&](Result<PluginCallOutcome> out) {
            ASSERT_TRUE(out.ok()) << out.error().text();
            std::lock_guard lock(mu);
            ended.push_back(*std::move(out));
          });
  };
  auto ended_count = [&] {
    std::lock_guard lock(mu);
    return ended.size();
  };
  const size_t before = ProcessThreads();
  // Eight cards wait on p_a; the ninth call of the pane is refused before it starts to wait.
  for (int i = 0; i < 9; ++i) start(session_);
  ASSERT_EQ(ended_count(), 1u);
  EXPECT_EQ(ended[0].content,
            "too many Kevro approval requests are already waiting on this pane (8); nothing was "
            "asked and nothing ran. Wait until the person answers one of them, then call again.");
  EXPECT_TRUE(ended[0].is_error);
  // Seven more panes with eight each fill the machine's 64; the eighth pane is refused.
  for (int p = 0; p < 7; ++p) {
    for (int i = 0; i < 8; ++i) start(sessions[p]);
  }
  start(sessions[7]);
  ASSERT_EQ(ended_count(), 2u);
  EXPECT_EQ(ended[1].content,
            "too many Kevro approval requests are already waiting on this machine (64); nothing "
            "was asked and nothing ran. Wait until the person answers some of them, then call "
            "again.");
  EXPECT_EQ(srv_->pluginCalls().table.size(), 64u);
  // The deadline timer may have started; no thread waits for a call.
  EXPECT_LE(ProcessThreads(), before + 2);

  // The calls end (their connection closed): every card detaches, and the calls return.
  calls.Cancel();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ended_count() < 66 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ended_count(), 66u);
  for (size_t i = 2; i < ended.size(); ++i) EXPECT_EQ(ended[i].status, "awaiting_approval");
  EXPECT_EQ(srv_->pluginCalls().table.size(), 64u);
}

}  // namespace
}  // namespace rorara::server
