// Worker threads, retries and usage through the agent contract against the fake app server,
// and the retry observer's final statuses on the parser alone.
#include <regex>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/codex/parser.h"
#include "internal/agent/event.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT
using std::chrono::milliseconds;

std::string CompletedCommand(const std::string& thread, const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":")" + thread +
         R"(","turnId":"wt1","item":{"type":"commandExecution","id":")" + id +
         R"(","command":"make","status":"completed","exitCode":0,"aggregatedOutput":"ok"}}})";
}

TEST_F(FakeCodex, WorkerThreadsAreLabelledAndUnknownThreadsWaitTwoSeconds) {
  StartHeldTurn();
  Tell(Sub(R"({"jsonrpc":"2.0","method":"thread/started","params":{"thread":{"id":"W","source":{"subAgent":{"thread_spawn":{"parent_thread_id":"{TH}","depth":1}}}}}})"));
  const Event started = UntilType("subagent.started").back();
  EXPECT_EQ(started.task_id, "W");
  EXPECT_EQ(started.depth, 1);
  EXPECT_EQ(started.description, "Codex worker");
  Tell(CompletedCommand("W", "c9"));
  Tell(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"W","turn":{"id":"wt1","status":"completed"}}})");
  Tell(R"({"jsonrpc":"2.0","method":"error","params":{"threadId":"W","turnId":"wt1","error":{"message":"worker broke"},"willRetry":false}})");
  std::vector<Event> evs = UntilType("session.error");
  const Event& err = evs.back();
  EXPECT_EQ(err.fatal, false);
  ASSERT_TRUE(err.thread_origin);
  EXPECT_EQ(err.thread_origin->kind, "worker");
  auto result = std::find_if(evs.begin(), evs.end(), [](const Event& e) { return e.type == "tool.result"; });
  ASSERT_NE(result, evs.end()) << Types(evs);
  EXPECT_EQ(result->call_id, "codex-call-" + Sha256Hex(std::string("W\0c9", 4)));
  ASSERT_TRUE(result->thread_origin);
  EXPECT_EQ(*result->thread_origin, (EventOrigin{"worker", "W"}));
  for (const Event& e : evs) EXPECT_NE(e.type, "turn.finished") << "a worker's turn end is not shown";

  // An unknown thread's item waits 2 s for its thread to be named, then shows as unknown.
  const auto sent = std::chrono::steady_clock::now();
  Tell(CompletedCommand("U", "c1"));
  const Event late = UntilType("tool.result").back();
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, milliseconds(1900));
  ASSERT_TRUE(late.thread_origin);
  EXPECT_EQ(*late.thread_origin, (EventOrigin{"unknown", "U"}));
  EXPECT_EQ(late.call_id, "codex-call-" + Sha256Hex(std::string("U\0c1", 4)));

  // Named in time, a held item goes out at once as the worker's.
  Tell(CompletedCommand("V", "c2"));
  Tell(Sub(R"({"jsonrpc":"2.0","method":"thread/started","params":{"thread":{"id":"V","source":{"subAgent":{"thread_spawn":{"parent_thread_id":"W","depth":2}}}}}})"));
  evs = UntilType("tool.result");
  EXPECT_EQ(evs.back().thread_origin->kind, "worker");
  auto nested = std::find_if(evs.begin(), evs.end(), [](const Event& e) { return e.type == "subagent.started"; });
  ASSERT_NE(nested, evs.end());
  EXPECT_EQ(nested->depth, 2);
}

TEST_F(FakeCodex, RetriesOfTheRunningTurnAreOneRecordUntilItRecovers) {
  StartHeldTurn();
  for (const char* msg : {"reconnecting 1/5", "reconnecting 2/5"}) {
    Tell(Sub(R"({"jsonrpc":"2.0","method":"error","params":{"threadId":"{TH}","turnId":"turn-1","error":{"message":")" +
             std::string(msg) + R"("},"willRetry":true}})"));
  }
  Tell(Sub(R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"{TH}","turnId":"turn-1","itemId":"m9","delta":"back"}})"));
  std::vector<Event> evs = UntilType("message.assistant");
  std::vector<Event> seen;
  for (const Event& e : evs) {
    if (e.type == "retry.changed" || e.type == "session.error" || e.type == "message.assistant") {
      seen.push_back(e);
    }
  }
  ASSERT_EQ(Types(seen), "retry.changed session.error retry.changed session.error retry.changed message.assistant ");
  const std::string id = seen[0].retry_id;
  EXPECT_TRUE(std::regex_match(id, std::regex("retry-[A-Z2-7]{26}-1"))) << id;
  const std::pair<uint64_t, std::string> want[] = {{1, "waiting"}, {2, "waiting"}, {3, "recovered"}};
  for (int i = 0; i < 3; ++i) {
    const Event& r = seen[2 * i];
    EXPECT_EQ(r.retry_id, id);
    EXPECT_EQ(r.retry_revision, want[i].first);
    EXPECT_EQ(r.retry_status, want[i].second);
    EXPECT_EQ(r.retry_turn_id, "turn-1");
    EXPECT_EQ(r.retry_first_seen_at, seen[0].retry_first_seen_at);
  }
  EXPECT_EQ(seen[1].message, "reconnecting 1/5 (retrying)");
  EXPECT_EQ(seen[3].message, "reconnecting 2/5 (retrying)");
  EXPECT_EQ(seen[3].reason, "retrying");
  EXPECT_EQ(seen[3].retry_id, id);
  EXPECT_EQ(seen[4].message, "reconnecting 2/5");
}

TEST_F(FakeCodex, UsageCountsTheContextWithoutReasoningAndTheTurnWithoutTheCache) {
  StartHeldTurn();
  Tell(Sub(R"({"jsonrpc":"2.0","method":"thread/tokenUsage/updated","params":{"threadId":"{TH}","turnId":"turn-1","tokenUsage":{"last":{"inputTokens":1000,"cachedInputTokens":250,"outputTokens":50,"reasoningOutputTokens":10,"totalTokens":1050},"total":{"inputTokens":4000,"cachedInputTokens":900,"outputTokens":300,"reasoningOutputTokens":40,"totalTokens":4300},"modelContextWindow":272000}}})"));
  const Event usage = UntilType("usage").back();
  EXPECT_EQ(usage.context_used, 1040);
  EXPECT_EQ(usage.context_size, 272000);
  EXPECT_EQ(usage.reasoning_tokens, 40);
  ASSERT_TRUE(usage.cache_hit_ratio);
  EXPECT_DOUBLE_EQ(*usage.cache_hit_ratio, 0.25);
  Command(R"({"complete":"turn-1"})");
  const Event done = UntilType("turn.finished").back();
  ASSERT_TRUE(done.usage);
  EXPECT_EQ(*done.usage, (TurnUsage{.input_tokens = 750, .output_tokens = 50,
                                    .cache_read_input_tokens = 250, .thinking_tokens = 10}));
  Result<json::Document> doc = json::Document::Parse(*json::Encode(*done.usage));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*json::Encode(*done.usage),
            R"({"input_tokens":750,"output_tokens":50,"cache_read_input_tokens":250,"thinking_tokens":10})");
}

TEST(RetryObserver, FinalStatusesLateNoticesAndTheEnd) {
  struct Case {
    std::string completed;  // the turn object of turn/completed
    std::string status;
  } cases[] = {
      {R"({"id":"t1","status":"failed","error":{"message":"x","codexErrorInfo":"responseTooManyFailedAttempts"}})", "exhausted"},
      {R"({"id":"t1","status":"failed","error":{"message":"x","codexErrorInfo":"other"}})", "failed"},
      {R"({"id":"t1","status":"completed"})", "recovered"},
      {R"({"id":"t1","status":"interrupted"})", "interrupted"},
      {R"({"id":"t1","status":"inProgress"})", "ended_unknown"},
  };
  const std::string retry =
      R"({"threadId":"th","turnId":"t1","error":{"message":"again"},"willRetry":true})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Parser p;
    p.thread_id = "th";
    p.Parse("turn/started", R"({"threadId":"th","turn":{"id":"t1","status":"inProgress"}})");
    std::vector<Event> evs = p.Parse("error", retry);
    ASSERT_EQ(evs.size(), 2u);
    evs = p.Parse("turn/completed", R"({"threadId":"th","turn":)" + c.completed + "}");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs[0].type, "retry.changed");
    EXPECT_EQ(evs[0].retry_status, c.status);
    EXPECT_EQ(evs[0].retry_revision, 2u);
    // A late notice repeats the final record and marks its error.
    std::vector<Event> late = p.Parse("error", retry);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].retry_revision, 2u);
    EXPECT_EQ(late[1].reason, "retrying");
    EXPECT_EQ(late[1].retry_id, evs[0].retry_id);
  }
  Parser p;
  p.thread_id = "th";
  p.Parse("turn/started", R"({"threadId":"th","turn":{"id":"t1","status":"inProgress"}})");
  std::vector<Event> evs = p.Parse(
      "error", R"({"threadId":"th","turnId":"t1","error":{"message":""},"willRetry":true})");
  EXPECT_EQ(evs[0].message, "Codex is reconnecting");
  // A new turn closes a waiting retry first; the end of the process closes the next one.
  evs = p.Parse("turn/started", R"({"threadId":"th","turn":{"id":"t2","status":"inProgress"}})");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].retry_status, "ended_unknown");
  p.Parse("error", R"({"threadId":"th","turnId":"t2","error":{"message":"m"},"willRetry":true})");
  evs = p.EndRetry();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].retry_status, "ended_unknown");
  EXPECT_TRUE(std::regex_match(evs[0].retry_id, std::regex("retry-[A-Z2-7]{26}-2")));
  // A worker's retry notice opens nothing.
  p.Parse("turn/started", R"({"threadId":"th","turn":{"id":"t3","status":"inProgress"}})");
  evs = p.Parse("error", R"({"threadId":"w","turnId":"t3","error":{"message":"m"},"willRetry":true})");
  for (const Event& e : evs) EXPECT_NE(e.type, "retry.changed");
}

}  // namespace
}  // namespace rorara::agent::codex
