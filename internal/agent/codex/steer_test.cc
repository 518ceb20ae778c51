// Steering a running turn through the agent contract against the fake app server.
#include <regex>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/event.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT

TEST_F(FakeCodex, ASteeredMessageJoinsTheRunningTurnAndShowsOnce) {
  StartHeldTurn("0.165.0");
  auto* steerer = dynamic_cast<Steerer*>(session_.get());
  ASSERT_NE(steerer, nullptr);
  UserMessage msg{.text = "also this", .ref = "r1", .origin = "person"};
  msg.images.push_back(Image{.media_type = "image/jpeg", .data = std::string(10, 'x')});
  msg.images.push_back(Image{.media_type = "image/png", .data = ""});
  ASSERT_FALSE(steerer->Steer(msg));
  const std::string line = InLine("turn/steer");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      line, m, std::regex(R"re("expectedTurnId":"turn-1","clientUserMessageId":"(kevro-steer-[A-Z2-7]{26}-1)")re")))
      << line;
  const std::string id = m[1];
  EXPECT_NE(line.find(R"("input":[{"type":"text","text":"also this"},{"type":"image","url":"data:image/jpeg;base64,eHh4eHh4eHh4eA=="}])"),
            std::string::npos)
      << line;
  std::vector<Event> evs = UntilType("message.user");
  const Event& shown = evs.back();
  EXPECT_EQ(shown.message_id, id);
  EXPECT_EQ(shown.steered, true);
  EXPECT_EQ(shown.text, "also this");
  EXPECT_EQ(shown.ref, "r1");
  EXPECT_EQ(shown.origin, "person");
  ASSERT_EQ(shown.images.size(), 1u);
  EXPECT_EQ(shown.images[0].media_type, "image/jpeg");
  EXPECT_EQ(shown.images[0].bytes, 10);

  // The app server's echo of the steered message stays hidden.
  Command(R"({"complete":"turn-1"})");
  std::vector<Event> rest = UntilType("turn.finished");
  for (const Event& e : rest) EXPECT_NE(e.type, "message.user") << e.message_id;
  // With no turn running, nothing is written and the caller may send it as a prompt.
  EXPECT_TRUE(Is(steerer->Steer(UserMessage{.text = "late"}), ErrSteerNotDelivered));
  size_t steers = 0;
  for (const std::string& mth : InMethods()) steers += mth == "turn/steer";
  EXPECT_EQ(steers, 1u);
}

TEST_F(FakeCodex, AFailedSteerSaysWhetherTheMessageArrived) {
  struct Case {
    std::string version;
    std::string steer;  // the fake's answer to turn/steer, empty for the standard one
    Error want;
    std::string text;
    bool written;
  } cases[] = {
      {"0.164.0", "", ErrSteerNotDelivered, "agent: steer not delivered", false},
      {"0.165.0", R"({"error":{"code":-32600,"message":"no active turn to steer"}})",
       ErrSteerNotDelivered,
       "agent: steer not delivered: codex: rpc error -32600: no active turn to steer", true},
      {"0.162.0",
       R"({"error":{"code":-32600,"message":"expected active turn id `turn-1` but found `turn-2`"}})",
       ErrSteerNotDelivered, "", true},
      {"0.162.0",
       R"({"error":{"code":-32600,"message":"expected active turn id `turn-1` but found `turn-2"}})",
       ErrSteerOutcomeUnknown, "", true},
      {"0.165.0", R"({"result":{"turnId":"turn-9"}})", ErrSteerOutcomeUnknown,
       "agent: steer outcome unknown: Codex did not confirm the expected turn; the message was "
       "not resent",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.steer);
    if (session_) {
      (void)session_->Close();
      Drain();
    }
    std::filesystem::remove(dir_ / "io.jsonl");
    Scenario(R"({"version":")" + c.version + R"(","turn":{"hold":true},"methods":{)" +
             (c.steer.empty() ? "" : R"("turn/steer":)" + c.steer) + "}}");
    Start();
    UntilType("session.started");
    ASSERT_FALSE(session_->Send(UserMessage{.text = "go"}));
    UntilType("usage");
    Error err = dynamic_cast<Steerer*>(session_.get())->Steer(UserMessage{.text = "more"});
    EXPECT_TRUE(Is(err, c.want)) << err.text();
    if (!c.text.empty()) {
      EXPECT_EQ(err.text(), c.text);
    }
    bool written = false;
    for (const std::string& mth : InMethods()) written = written || mth == "turn/steer";
    EXPECT_EQ(written, c.written);
    // What was not delivered goes with a later turn/start.
    if (Is(err, ErrSteerNotDelivered)) {
      Command(R"({"complete":"turn-1"})");
      UntilType("turn.finished");
      ASSERT_FALSE(session_->Send(UserMessage{.text = "more"}));
      UntilType("tool.result");
      std::string last;
      for (const IoLine& io : Io()) {
        if (io.dir == "in" && io.line.find(R"("method":"turn/start")") != std::string::npos) {
          last = io.line;
        }
      }
      EXPECT_NE(last.find(R"("text":"more")"), std::string::npos) << last;
    }
  }
}

}  // namespace
}  // namespace rorara::agent::codex
