// The agent run record and the prompt rules on their own: generations, exits, held and
// queued prompts with their ids, restored prompts, quoting and image checks.
#include <gtest/gtest.h>

#include "internal/agent/log.h"
#include "internal/base/base64.h"
#include "internal/base/chan.h"
#include "internal/server/agents/agent_panes.h"

namespace rorara::server {
namespace {

class NullSession : public agent::Session {
 public:
  Error Close() override {
    ++closed;
    return {};
  }
  agent::Receiver<agent::Event> Events() override {
    return agent::Receiver<agent::Event>(std::make_shared<Chan<agent::Event>>(1));
  }
  Error Interrupt() override { return {}; }
  Error RespondPermission(const std::string&, const std::string&, bool) override { return {}; }
  Error Send(const agent::UserMessage&) override { return {}; }
  std::string SessionID() override { return ""; }
  int closed = 0;
};

class SteerSession : public NullSession, public agent::Steerer {
 public:
  Error Steer(const agent::UserMessage&) override { return {}; }
};

agent::UserMessage Msg(std::string text) {
  agent::UserMessage m;
  m.text = std::move(text);
  m.origin = "person";
  return m;
}

std::vector<std::string> Ids(AgentRun& run) {
  std::vector<std::string> ids;
  for (const auto& r : run.heldRecords()) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> Notes(AgentRun& run) {
  std::vector<std::string> out;
  for (const auto& e : run.log->Snapshot()) {
    if (e.event.type == "session.error") out.push_back(e.event.message);
  }
  return out;
}

TEST(AgentRun, GenerationsExitsAndTheHeldPromptsOfAStart) {
  AgentRun run("p_1");
  ASSERT_TRUE(run.beginStart(false));
  EXPECT_FALSE(run.beginStart(false)) << "a second start while one is in progress";
  EXPECT_EQ(run.holdWhileStarting(Msg("one"), false), SendDisposition::kHeld);
  auto first = std::make_shared<NullSession>();
  auto [gen1, ok1] = run.attach(first, nullptr);
  EXPECT_EQ(gen1, 1u);
  EXPECT_TRUE(ok1);
  run.endStart();
  EXPECT_EQ(run.holdWhileStarting(Msg("live"), true), SendDisposition::kLive);
  // The held prompt moved into the queue and is drained first.
  auto drained = run.takeHeldForDrain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->text, "one");

  auto second = std::make_shared<NullSession>();
  auto [gen2, ok2] = run.attach(second, nullptr);
  EXPECT_EQ(gen2, 2u);
  EXPECT_EQ(first->closed, 1) << "attach closes the session it replaces";
  EXPECT_FALSE(run.markExited(1, 7).second) << "a superseded generation changes nothing";
  run.markFatal();
  auto [code, ok] = run.markExited(2, std::nullopt);
  EXPECT_TRUE(ok);
  EXPECT_EQ(code, 1) << "an unknown code after a fatal error";
  EXPECT_FALSE(run.markExited(2, 0).second) << "one exit per generation";

  run.close();
  EXPECT_TRUE(run.isClosed());
  auto [gen3, ok3] = run.attach(std::make_shared<NullSession>(), nullptr);
  EXPECT_FALSE(ok3);
  EXPECT_EQ(gen3, 0u);
}

TEST(AgentRun, QueueIdsUnqueueAndReports) {
  AgentRun run("p_1");
  ASSERT_TRUE(run.beginStart(false));
  auto s = std::make_shared<NullSession>();
  run.attach(s, nullptr);
  run.endStart();
  agent::UserMessage now = Msg("idle");
  EXPECT_TRUE(*run.enqueue(now)) << "an idle pane sends at once";
  run.turnStartedByCLI();
  for (const char* text : {"same", "other", "same"}) {
    agent::UserMessage m = Msg(text);
    EXPECT_FALSE(*run.enqueue(m));
  }
  EXPECT_EQ(Ids(run), (std::vector<std::string>{"q_2", "q_3", "q_4"}))
      << "the send-now prompt still took q_1";
  auto u = run.unqueue("q_4");
  EXPECT_TRUE(u.taken);
  EXPECT_EQ(u.ahead, 1) << "one prompt with the same text ahead";
  EXPECT_FALSE(run.unqueue("q_4").taken);
  // The session ends: the rest of the queue is reported, one note each.
  auto live = run.sessionWithGen();
  ASSERT_TRUE(live);
  run.markExited(live->gen, 0);
  EXPECT_EQ(Notes(run), (std::vector<std::string>(
                            2, "a prompt you sent was never delivered: the session ended before "
                               "it was sent")));
  EXPECT_TRUE(Ids(run).empty());
}

TEST(AgentRun, RestoredPromptsKeepValidIdsAndRenumberTheRest) {
  AgentRun run("p_1");
  std::vector<HeldPromptItem> restored(3);
  restored[0].id = "q_3";
  restored[1].id = "q_3";
  restored[2].id = "q_x";
  for (auto& p : restored) p.msg = Msg("t");
  run.restoreHeld(restored);
  ASSERT_TRUE(run.beginStart(false));
  EXPECT_EQ(run.holdWhileStarting(Msg("new"), false), SendDisposition::kHeld);
  EXPECT_EQ(Ids(run), (std::vector<std::string>{"q_3", "q_4", "q_5", "q_6"}));
  run.endStart();  // no session came up: every held prompt is reported
  EXPECT_EQ(Notes(run).size(), 4u);
  EXPECT_EQ(run.heldReportedCount(), 4);
}

TEST(AgentRun, RestoredPromptsOfAPaneThatDidNotStart) {
  AgentRun run("p_1");
  HeldPromptItem p;
  p.id = "q_1";
  p.msg = Msg("hello \"there\"");
  run.restoreHeld({p});
  EXPECT_TRUE(run.failRestoredIfIdle(nullptr));
  EXPECT_EQ(Notes(run), (std::vector<std::string>{
                            "a prompt you sent was never delivered: the daemon restarted and did "
                            "not start this session again: \"hello \\\"there\\\"\""}));
  EXPECT_FALSE(run.failRestoredIfIdle(nullptr)) << "only once";
}

TEST(AgentRun, SteerReservationsRequeueEchoAndBackstop) {
  AgentRun run("p_1");
  ASSERT_TRUE(run.beginStart(false));
  auto [gen, ok] = run.attach(std::make_shared<SteerSession>(), nullptr);
  run.endStart();
  EXPECT_TRUE(Is(run.sessionForSteer().error(), errNotSteerable())) << "no turn runs";
  run.turnStartedByCLI();
  auto first = run.sessionForSteer();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->admission, "q_1");
  run.sendDone();
  for (const char* text : {"six", "seven"}) {
    agent::UserMessage m = Msg(text);
    EXPECT_FALSE(*run.enqueue(m)) << "a pending steer keeps the pane busy";
  }
  // The CLI did not take the steer: it goes back before the prompts queued after it.
  auto requeued = run.refusedSteer(gen, first->admission, Msg("steered"));
  ASSERT_TRUE(requeued.ok());
  EXPECT_FALSE(requeued->next) << "the turn still runs";
  EXPECT_EQ(Ids(run), (std::vector<std::string>{"q_1", "q_2", "q_3"}));
  EXPECT_TRUE(run.heldRecords()[0].steer);
  EXPECT_EQ(run.steersPendingCount(), 0);
  EXPECT_FALSE(run.refusedSteer(gen + 1, "q_9", Msg("late")).ok()) << "another generation";

  for (int i = 0; i < kMaxPendingSteers; ++i) ASSERT_TRUE(run.sessionForSteer().ok());
  EXPECT_TRUE(Is(run.sessionForSteer().error(), errTooManySteers()));
  EXPECT_EQ(run.sendingCount(), kMaxPendingSteers);
  for (int i = 0; i < kMaxPendingSteers; ++i) run.sendDone();
  run.steerFailed(gen);
  EXPECT_FALSE(run.steerEchoed()) << "echoed mid-turn, more pending";

  // The turn ends with 8 pending: a new turn voids the first arming, the second expires them.
  run.finishTurn(agent::Event{});
  auto void_arm = run.armSteerBackstop();
  run.turnStartedByCLI();
  EXPECT_EQ(run.expireSteers(void_arm), 0);
  run.finishTurn(agent::Event{});
  auto arm = run.armSteerBackstop();
  EXPECT_EQ(run.expireSteers(arm), 8);
  EXPECT_EQ(run.expireSteers(arm), 0) << "once";

  // The last echo after its turn ended releases the queue.
  run.turnStartedByCLI();
  ASSERT_TRUE(run.sessionForSteer().ok());
  run.sendDone();
  run.finishTurn(agent::Event{});
  EXPECT_TRUE(run.steerEchoed());
}

TEST(AgentRun, AStopIsNamedOnlyOnATurnItEnded) {
  struct {
    std::string stop_reason;
    std::optional<bool> is_error;
    bool pool_out;
    std::string want;
  } cases[] = {
      {"interrupted", std::nullopt, false, "parent"}, {"end_turn", std::nullopt, false, ""},
      {"error", true, false, ""},                     {"max_tokens", true, false, "parent"},
      {"interrupted", std::nullopt, true, ""},
  };
  for (const auto& tc : cases) {
    AgentRun run("p_1");
    run.attach(std::make_shared<NullSession>(), nullptr);
    run.turnStartedByCLI();
    run.rememberStopBy("parent");
    run.rememberStopBy("user");  // the first stopper is kept
    agent::Event finished;
    finished.stop_reason = tc.stop_reason;
    finished.is_error = tc.is_error;
    if (tc.pool_out) finished.pool_out = agent::PoolOut{};
    EXPECT_EQ(run.finishTurn(finished), tc.want) << tc.stop_reason;
    run.turnStartedByCLI();
    EXPECT_EQ(run.finishTurn(finished), "") << "the note is gone for the next turn";
  }
}

TEST(AgentRun, TheReplyMarkCountsMainConversationText) {
  AgentRun run("p_1");
  agent::Event sub;
  sub.type = "message.assistant";
  sub.parent_tool_use_id = "toolu_1";
  sub.blocks.push_back(agent::Block{.kind = "text", .text = "from a sub-agent"});
  run.observeReply(sub);
  EXPECT_FALSE(run.takeReplied()) << "a sub-agent's text is no reply";
  agent::Event empty = sub;
  empty.parent_tool_use_id.clear();
  empty.blocks = {agent::Block{.kind = "text", .text = ""}, agent::Block{.kind = "thinking", .text = "t"}};
  run.observeReply(empty);
  EXPECT_FALSE(run.takeReplied());
  agent::Event main = empty;
  main.blocks.push_back(agent::Block{.kind = "text", .text = "an answer"});
  run.observeReply(main);
  EXPECT_TRUE(run.takeReplied());
  EXPECT_FALSE(run.takeReplied()) << "taken with its turn";
}

TEST(AgentRules, PromptIdsQuotesAndImages) {
  struct {
    std::string id;
    std::optional<int> seq;
  } ids[] = {{"q_7", 7},          {"q_07", std::nullopt}, {"q_+7", std::nullopt},
             {"q_0", std::nullopt}, {"q_2147483647", 2147483647},
             {"q_2147483648", std::nullopt}, {"p_7", std::nullopt}};
  for (const auto& tc : ids) EXPECT_EQ(PromptSeq(tc.id), tc.seq) << tc.id;

  EXPECT_EQ(QuotePrompt(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\"");
  EXPECT_EQ(QuotePrompt(std::string(81, 'a')), "\"" + std::string(80, 'a') + "…\"");
  EXPECT_EQ(QuotePrompt("a\nb\tc\\é"), "\"a\\nb\\tc\\\\é\"");

  std::string exact(1048576, 'x');
  EXPECT_TRUE(DecodeImages({{"image/png", Base64Encode(exact), ""}}).ok());
  auto big = DecodeImages({{"image/png", Base64Encode(exact + "x"), ""}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "image is larger than 1048576 bytes");
  auto bmp = DecodeImages({{"image/bmp", "AAAA", ""}});
  ASSERT_FALSE(bmp.ok());
  EXPECT_EQ(bmp.error().text(),
            "image media_type \"image/bmp\" is not one of image/png, image/jpeg, image/gif, "
            "image/webp");
  EXPECT_FALSE(DecodeImages({{"image/png", "a=b=", ""}}).ok());
}

}  // namespace
}  // namespace rorara::server
