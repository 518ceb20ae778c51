// A person's prompts into a busy agent pane, against the built daemon with the fake claude
// first on PATH: the queue behind a running turn, steering into it (echoed mid-turn, after
// the turn's result, or never), the limit on waiting steers, and stopping a turn.
#include <string>
#include <vector>

#include "cmd/rorara/agent_testing.h"

namespace rorara::cmd {
namespace {

using namespace std::chrono_literals;

class AgentSteerTest : public AgentPaneFixture {
 protected:
  // The uuid of the first user line the fake read that holds part.
  std::string UuidOfLine(const std::string& part) {
    std::string in = daemontest::ReadFile(fake_ + "/stdin.jsonl");
    size_t at = in.find(part);
    if (at == std::string::npos) return "";
    size_t start = in.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = in.find('\n', at);
    return Field(in.substr(start, end - start), {"uuid"});
  }

  std::string Stdin() { return daemontest::ReadFile(fake_ + "/stdin.jsonl"); }
};

bool UserText(const Ev& e, const std::string& text) {
  return e.type == "message.user" && Field(e.json, {"text"}) == text;
}

TEST_F(AgentSteerTest, APromptWaitsInTheQueueUntilTheTurnEnds) {
  InstallFake(R"({"turns":[[{"text":["w"]},{"sleep":2},{"assistant":"x"},{"result":{}}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  s.Send(R"({"type":"send","text":"a"})");
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return p.find(R"("queued":[{"id":"q_2","text":"a","origin":"person"}])") != std::string::npos;
  })) << d_->child().err();
  auto finished = s.Type("turn.finished");
  ASSERT_TRUE(finished);
  auto sent = s.Until([](const Ev& e) { return UserText(e, "a"); });
  ASSERT_TRUE(sent);
  EXPECT_GT(sent->seq, finished->seq);
  EXPECT_TRUE(FakeRead(R"({"type":"text","text":"a"})")) << Stdin();
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return Field(p, {"agent", "queued"}).empty() || Field(p, {"agent", "queued"}) == "[]";
  }));
}

TEST_F(AgentSteerTest, ASteerEchoedMidTurnJoinsIt) {
  InstallFake(R"({"turns":[[{"text":["w"]},{"sleep":3},{"assistant":"x"},{"result":{}}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  s.Send(R"({"type":"steer","text":"also X","ref":"r1"})");
  auto joined = s.Until([](const Ev& e) { return UserText(e, "also X"); });
  ASSERT_TRUE(joined) << d_->child().err();
  EXPECT_EQ(Field(joined->json, {"ref"}), "r1");
  EXPECT_EQ(Field(joined->json, {"steered"}), "true");
  EXPECT_EQ(Field(joined->json, {"origin"}), "person");
  EXPECT_EQ(joined->json.find("message_id"), std::string::npos) << joined->json;
  ASSERT_TRUE(FakeRead("also X"));
  std::string v = UuidOfLine("also X");
  EXPECT_FALSE(v.empty());
  EXPECT_NE(v, UuidOfLine("\"text\":\"hi\"")) << "the steer reused the prompt's id";
  ASSERT_TRUE(s.Type("turn.finished"));
  EXPECT_TRUE(d_->child().WaitForErr("steer accepted by CLI"));
}

TEST_F(AgentSteerTest, ASteerEchoedAfterTheResultStartsTheNextTurn) {
  InstallFake(R"({"steer_echo":"after",
                  "turns":[[{"text":["w"]},{"sleep":2},{"assistant":"x"},{"result":{}}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  s.Send(R"({"type":"steer","text":"also X","ref":"r1"})");
  ASSERT_TRUE(FakeRead("also X"));
  std::string v = UuidOfLine("also X");
  ASSERT_FALSE(v.empty());
  auto first_end = s.Type("turn.finished");
  ASSERT_TRUE(first_end);
  auto second = s.Until([](const Ev& e) { return e.type == "turn.started"; });
  ASSERT_TRUE(second) << d_->child().err();
  EXPECT_EQ(Field(second->json, {"turn"}), "2");
  auto echoed = s.Until([](const Ev& e) { return UserText(e, "also X"); });
  ASSERT_TRUE(echoed);
  EXPECT_GT(echoed->seq, second->seq);
  EXPECT_EQ(Field(echoed->json, {"steered"}), "false");
  EXPECT_EQ(Field(echoed->json, {"message_id"}), v);
  EXPECT_EQ(Field(echoed->json, {"ref"}), "r1");
  EXPECT_TRUE(s.Type("turn.finished"));
}

// Steers that are never echoed: the first ten wait for their echo, the eleventh is refused;
// a prompt sent meanwhile waits; stopping the turn sends the interrupt, the turn ends
// interrupted by the person, and 30 s later the backstop lets the queue go.
TEST_F(AgentSteerTest, UnechoedSteersAreLimitedAndReleasedByTheBackstop) {
  InstallFake(R"({"steer_echo":"none","turns":[[{"text":["w"]},{"sleep":120}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  for (int i = 1; i <= 11; ++i) {
    s.Send(R"({"type":"steer","text":"steer )" + std::to_string(i) + "\"}");
  }
  auto refused = s.Until([](const Ev& e) { return e.type == "session.error"; });
  ASSERT_TRUE(refused) << d_->child().err();
  EXPECT_EQ(Field(refused->json, {"message"}),
            "Too many steered messages are waiting for the agent; wait for it to take them in.");
  EXPECT_TRUE(FakeRead("steer 10"));
  EXPECT_EQ(Stdin().find("steer 11"), std::string::npos) << "the eleventh steer was written";
  s.Send(R"({"type":"send","text":"later"})");
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return p.find("\"text\":\"later\"") != std::string::npos;
  }));

  s.Send(R"({"type":"interrupt"})");
  EXPECT_TRUE(FakeRead(
      R"({"type":"control_request","request_id":"kevro-interrupt-1","request":{"subtype":"interrupt"}})"))
      << Stdin();
  auto stopped = s.Type("turn.finished");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(Field(stopped->json, {"interrupted_by"}), "user") << stopped->json;
  // The backstop fires 30 s after the turn; the stream client gives up on quiet reads
  // sooner, so a fresh stream reads the outcome from its snapshot.
  ASSERT_TRUE(d_->child().WaitForErr("10 steer(s) never echoed, releasing the queue", 60s))
      << d_->child().err();
  EXPECT_TRUE(FakeRead("later"));
  Stream after;
  ASSERT_EQ(after.Open(d_->port(), id), 101);
  auto released = after.Until([](const Ev& e) {
    return e.type == "session.error" &&
           Field(e.json, {"message"}) ==
               "A steered message was not confirmed by the CLI; queued messages are going out now.";
  });
  ASSERT_TRUE(released) << d_->child().err();
  auto later = after.Until([](const Ev& e) { return UserText(e, "later"); });
  ASSERT_TRUE(later);
  EXPECT_GT(later->seq, released->seq);
}

// Stopping a turn: an interrupt the CLI answers with a normal end names nobody; cancelling
// a permission request denies it, then interrupts, and the turn ends stopped by the person.
TEST_F(AgentSteerTest, StopsAndTheirAttribution) {
  InstallFake(R"({"turns":[
    [{"text":["w"]},{"wait_interrupt":true},{"assistant":"finished anyway"},{"result":{}}],
    [{"permission":{"id":"req-2","tool":"Bash","input":{"command":"rm -rf x"}}},
     {"sleep":120}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  s.Send(R"({"type":"interrupt"})");
  auto ended = s.Type("turn.finished");
  ASSERT_TRUE(ended) << d_->child().err();
  EXPECT_EQ(ended->json.find("interrupted_by"), std::string::npos) << ended->json;

  s.Send(R"({"type":"send","text":"second"})");
  auto asked = s.Type("permission.requested");
  ASSERT_TRUE(asked) << d_->child().err();
  s.Send(R"({"type":"permission","request_id":"req-2","behavior":"cancel"})");
  auto resolved = s.Type("permission.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(resolved->json, {"behavior"}), "cancel");
  ASSERT_TRUE(FakeRead("kevro-interrupt-2")) << Stdin();
  std::string in = Stdin();
  size_t deny = in.find(
      R"("response":{"behavior":"deny","message":"The user declined this tool call."})");
  ASSERT_NE(deny, std::string::npos) << in;
  EXPECT_LT(deny, in.find("kevro-interrupt-2")) << "the interrupt went before the deny answer";
  auto stopped = s.Type("turn.finished");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(Field(stopped->json, {"interrupted_by"}), "user") << stopped->json;
}

}  // namespace
}  // namespace rorara::cmd
