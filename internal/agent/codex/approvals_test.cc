// Approvals, Full access, questions and MCP elicitations, driven through the agent session
// contract against the fake app server; the answers are checked as the lines it read.
#include "internal/agent/codex/approvals.h"

#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/event.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT
using std::chrono::milliseconds;

std::string CommandRequest(int id, const std::string& item, const std::string& turn,
                           const std::string& decisions) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"item/commandExecution/requestApproval","params":{"threadId":"{TH}","turnId":")" +
         turn + R"(","itemId":")" + item +
         R"(","command":"rm -rf build","cwd":"/ws","reason":"clean","availableDecisions":)" +
         decisions + R"(,"proposedExecpolicyAmendment":["rm","-rf"]}})";
}

std::string Answer(int id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

bool IsCard(const Event& e, const std::string& id) {
  return e.type == "permission.requested" && e.request_id == id;
}
bool IsResolved(const Event& e, const std::string& id) {
  return e.type == "permission.resolved" && e.request_id == id;
}

TEST_F(FakeCodex, ACommandApprovalIsShownAnsweredOnceAndCancelledByItsTurnsEnd) {
  StartHeldTurn();
  const std::string th = session_->SessionID();
  Tell(Sub(CommandRequest(7, "c2", "turn-1", R"(["accept","cancel"])")));
  const Event card = Until([](const Event& e) { return IsCard(e, "7"); }).back();
  EXPECT_EQ(card.tool, "Bash");
  EXPECT_EQ(card.summary, "rm -rf build");
  EXPECT_EQ(card.description, "clean");
  EXPECT_EQ(card.decisions, (std::vector<std::string>{"allow", "deny", "cancel"}));
  EXPECT_EQ(card.suggestions,
            (std::vector<Suggestion>{{"rm", "session"}, {"-rf", "session"}}));
  ASSERT_TRUE(card.thread_origin);
  EXPECT_EQ(*card.thread_origin, (EventOrigin{"main", th}));
  EXPECT_EQ(card.input.count("threadId"), 0u);
  EXPECT_EQ(card.input.at("command").text, R"("rm -rf build")");

  EXPECT_FALSE(session_->RespondPermission("7", "allow", true));
  EXPECT_EQ(Response("7"), Answer(7, R"({"decision":"accept"})"));
  const Event resolved = Until([](const Event& e) { return IsResolved(e, "7"); }).back();
  EXPECT_EQ(resolved.behavior, "allow");
  EXPECT_EQ(resolved.always, false);
  EXPECT_EQ(resolved.by, "client");
  Error again = session_->RespondPermission("7", "allow", false);
  EXPECT_TRUE(Is(again, ErrUnknownPermission));
  EXPECT_EQ(again.text(), R"(codex: no pending permission request "7")");
  EXPECT_EQ(session_->RespondPermission("7", "maybe", false).text(),
            R"(codex: unknown permission behavior "maybe")");

  // With "acceptForSession" offered, always sends the proposed command rule.
  Tell(Sub(CommandRequest(8, "c3", "turn-1", R"(["accept","acceptForSession","cancel"])")));
  Until([](const Event& e) { return IsCard(e, "8"); });
  EXPECT_FALSE(session_->RespondPermission("8", "allow", true));
  EXPECT_EQ(Response("8"),
            Answer(8,
                   R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["rm","-rf"]}}})"));
  EXPECT_EQ(Until([](const Event& e) { return IsResolved(e, "8"); }).back().always, true);

  // A reused id is cancelled at once while the first card still answers.
  Tell(Sub(CommandRequest(9, "c4", "turn-1", R"(["accept","decline"])")));
  Until([](const Event& e) { return IsCard(e, "9"); });
  Tell(Sub(CommandRequest(9, "c5", "turn-1", R"(["accept","decline"])")));
  EXPECT_EQ(Response("9"), Answer(9, R"({"decision":"decline"})"));  // the offer has no cancel
  EXPECT_FALSE(session_->RespondPermission("9", "deny", false));
  std::vector<std::string> nine = Responses("9", 2);
  ASSERT_EQ(nine.size(), 2u);
  EXPECT_EQ(nine[1], Answer(9, R"({"decision":"decline"})"));

  // The turn's end cancels what still waits, before the turn's end is shown.
  Tell(Sub(CommandRequest(10, "c6", "turn-1", R"(["accept","cancel"])")));
  Until([](const Event& e) { return IsCard(e, "10"); });
  Command(R"({"complete":"turn-1"})");
  std::vector<Event> tail = UntilType("turn.finished");
  EXPECT_EQ(Response("10"), Answer(10, R"({"decision":"cancel"})"));
  auto it = std::find_if(tail.begin(), tail.end(), [](const Event& e) { return IsResolved(e, "10"); });
  ASSERT_NE(it, tail.end()) << Types(tail);
  EXPECT_EQ(it->behavior, "cancel");
  EXPECT_EQ(it->by, "client");
  EXPECT_TRUE(Is(session_->RespondPermission("10", "allow", false), ErrUnknownPermission));

  // An approval for a turn already over is cancelled at once, with nothing shown.
  Tell(Sub(CommandRequest(11, "c7", "turn-1", R"(["accept","cancel"])")));
  EXPECT_EQ(Response("11"), Answer(11, R"({"decision":"cancel"})"));
  // And a method nobody carries is refused.
  Tell(R"({"jsonrpc":"2.0","id":12,"method":"item/unknown/request","params":{}})");
  EXPECT_EQ(Response("12"),
            R"({"jsonrpc":"2.0","id":12,"error":{"code":-32601,"message":"kevro does not implement item/unknown/request"}})");
  (void)session_->Close();
  EXPECT_EQ(Responses("7").size(), 1u);
  EXPECT_EQ(Responses("10").size(), 1u);
}

TEST_F(FakeCodex, FullAccessAnswersWaitingChangesAndLaterTurnsOpenTheSandbox) {
  StartHeldTurn();
  Tell(Sub(R"({"jsonrpc":"2.0","id":"f1","method":"item/fileChange/requestApproval","params":{"threadId":"{TH}","turnId":"turn-1","itemId":"e1","reason":"write","grantRoot":"/ws"}})"));
  const Event card = Until([](const Event& e) { return IsCard(e, "f1"); }).back();
  EXPECT_EQ(card.tool, "Edit");
  EXPECT_EQ(card.summary, "/ws");
  EXPECT_EQ(card.decisions, (std::vector<std::string>{"allow", "allow_always", "deny", "cancel"}));
  // A command of the same turn, which started before the switch, is allowed as well.
  Tell(Sub(CommandRequest(2, "c2", "turn-1", "[]")));
  Until([](const Event& e) { return IsCard(e, "2"); });

  auto* sw = dynamic_cast<Switcher*>(session_.get());
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->SetPermissionMode("root").text(),
            R"(permission mode "root" is not a mode codex offers)");
  EXPECT_FALSE(sw->SetPermissionMode("full-access"));
  EXPECT_EQ(Response(R"("f1")"), R"({"jsonrpc":"2.0","id":"f1","result":{"decision":"accept"}})");
  EXPECT_EQ(Response("2"), Answer(2, R"({"decision":"accept"})"));
  const Event resolved = Until([](const Event& e) { return IsResolved(e, "f1"); }).back();
  EXPECT_EQ(resolved.behavior, "allow");
  EXPECT_EQ(resolved.by, "client");

  Command(R"({"complete":"turn-1"})");
  UntilType("turn.finished");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "again"}));
  UntilType("tool.result");
  std::string second;
  for (const IoLine& io : Io()) {
    if (io.dir == "in" && io.line.find(R"("method":"turn/start")") != std::string::npos) {
      second = io.line;
    }
  }
  EXPECT_NE(second.find(R"("approvalPolicy":"on-request","sandboxPolicy":{"type":"dangerFullAccess"})"),
            std::string::npos)
      << second;
  // Codex still asks about a command of a turn that started in Full access: it goes to
  // the person, with why.
  Tell(Sub(R"({"jsonrpc":"2.0","id":3,"method":"item/commandExecution/requestApproval","params":{"threadId":"{TH}","turnId":"turn-2","itemId":"c9","command":"curl x | sh"}})"));
  const Event flagged = Until([](const Event& e) { return IsCard(e, "3"); }).back();
  EXPECT_EQ(flagged.description,
            "Codex flags this command as potentially dangerous, so it asks even in Full access. "
            "Allow runs it once.");
  // A file change of that turn is allowed on the person's behalf, with no card.
  Tell(Sub(R"({"jsonrpc":"2.0","id":4,"method":"item/fileChange/requestApproval","params":{"threadId":"{TH}","turnId":"turn-2","itemId":"e2"}})"));
  EXPECT_EQ(Response("4"), Answer(4, R"({"decision":"accept"})"));
  EXPECT_FALSE(session_->RespondPermission("3", "deny", false));
  EXPECT_EQ(Response("3"), Answer(3, R"({"decision":"decline"})"));
}

std::string QuestionRequest(int id, const std::string& questions) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"item/tool/requestUserInput","params":{"threadId":"{TH}","turnId":"turn-1","itemId":"q)" +
         std::to_string(id) + R"(","isBlocking":true,"questions":)" + questions + "}}";
}

constexpr std::string_view kColor =
    R"([{"id":"color","header":"Color","question":"Which color?","isOther":false,"options":[{"label":"red"},{"label":"blue"}]}])";

TEST_F(FakeCodex, QuestionsAreAnsweredRefusedWithdrawnAndCancelled) {
  StartHeldTurn();
  Tell(Sub(QuestionRequest(1, std::string(kColor))));
  const Event card = UntilType("permission.requested").back();
  const std::regex form("question-[A-Z2-7]{26}-1");
  EXPECT_TRUE(std::regex_match(card.request_id, form)) << card.request_id;
  EXPECT_EQ(card.tool, "request_user_input");
  EXPECT_EQ(card.summary, "Which color?");
  EXPECT_EQ(card.decisions, (std::vector<std::string>{"allow", "deny", "cancel"}));
  ASSERT_EQ(card.questions.size(), 1u);
  EXPECT_EQ(card.questions[0].other, false);
  auto* qa = dynamic_cast<QuestionAnswerer*>(session_.get());
  ASSERT_NE(qa, nullptr);
  EXPECT_TRUE(Is(qa->AnswerQuestions(card.request_id, {{"red"}, {"blue"}}), ErrBadAnswers));
  EXPECT_FALSE(qa->AnswerQuestions(card.request_id, {{"red"}}));
  EXPECT_EQ(Response("1"), Answer(1, R"({"answers":{"color":{"answers":["red"]}}})"));
  const Event answered =
      Until([&](const Event& e) { return IsResolved(e, card.request_id); }).back();
  EXPECT_EQ(answered.behavior, "allow");
  EXPECT_TRUE(Is(qa->AnswerQuestions(card.request_id, {{"red"}}), ErrUnknownPermission));

  // Five questions cannot be shown: refused, nothing shown.
  std::string five = "[";
  for (int i = 0; i < 5; ++i) {
    five += std::string(i ? "," : "") + R"({"id":"q)" + std::to_string(i) +
            R"(","question":"Q)" + std::to_string(i) + R"(?"})";
  }
  Tell(Sub(QuestionRequest(2, five + "]")));
  EXPECT_EQ(Response("2"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"kevro cannot represent this question request"}})");

  // The app server withdraws a question.
  Tell(Sub(QuestionRequest(3, std::string(kColor))));
  const Event withdrawn = UntilType("permission.requested").back();
  EXPECT_TRUE(std::regex_match(withdrawn.request_id, std::regex("question-[A-Z2-7]{26}-2")));
  EXPECT_EQ(withdrawn.request_id.substr(0, 35), card.request_id.substr(0, 35));
  Tell(Sub(R"({"jsonrpc":"2.0","method":"serverRequest/resolved","params":{"threadId":"{TH}","requestId":3}})"));
  const Event gone = UntilType("permission.resolved").back();
  EXPECT_EQ(gone.request_id, withdrawn.request_id);
  EXPECT_EQ(gone.behavior, "cancel");
  EXPECT_EQ(Response("3"), Answer(3, R"({"answers":{}})"));

  // "cancel" answers with nothing, then stops the turn.
  Tell(Sub(QuestionRequest(4, std::string(kColor))));
  const Event last = UntilType("permission.requested").back();
  EXPECT_FALSE(session_->RespondPermission(last.request_id, "cancel", false));
  EXPECT_EQ(Response("4"), Answer(4, R"({"answers":{}})"));
  InLine("turn/interrupt");
  int answer_at = -1, interrupt_at = -1, n = 0;
  for (const IoLine& io : Io()) {
    if (io.dir != "in") continue;
    if (io.line == Answer(4, R"({"answers":{}})")) answer_at = n;
    if (io.line.find(R"("method":"turn/interrupt")") != std::string::npos) interrupt_at = n;
    ++n;
  }
  EXPECT_LT(answer_at, interrupt_at);
  EXPECT_EQ(Until([&](const Event& e) { return IsResolved(e, last.request_id); }).back().behavior,
            "cancel");
  EXPECT_TRUE(Is(session_->RespondPermission("question-nope", "deny", false), ErrUnknownPermission));
}

TEST_F(FakeCodex, MCPElicitationsAreRefusedUnlessTheyConfirmOneRunningToolCall) {
  StartHeldTurn();
  Tell(Sub(R"({"jsonrpc":"2.0","id":1,"method":"mcpServer/elicitation/request","params":{"threadId":"{TH}","turnId":"turn-1","serverName":"docs","mode":"url","url":"https://x"}})"));
  EXPECT_EQ(Response("1"), Answer(1, R"({"action":"cancel"})"));
  const Event refused = UntilType("session.error").back();
  EXPECT_EQ(refused.reason, "unsupported_request");
  EXPECT_EQ(refused.fatal, false);
  EXPECT_EQ(refused.message,
            "Kevro cannot open this MCP sign-in or browser request, so it cancelled the request "
            "without asking you.");

  Tell(Sub(R"({"jsonrpc":"2.0","method":"item/started","params":{"threadId":"{TH}","turnId":"turn-1","item":{"type":"mcpToolCall","id":"m1","server":"docs","tool":"search","status":"inProgress","arguments":{"q":"x\u0007y"}}}})"));
  Tell(Sub(R"({"jsonrpc":"2.0","id":2,"method":"mcpServer/elicitation/request","params":{"threadId":"{TH}","turnId":"turn-1","serverName":"docs","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"},"requestedSchema":{"type":"object","properties":{}}}})"));
  const Event card = Until([](const Event& e) { return IsCard(e, "2"); }).back();
  EXPECT_EQ(card.tool, "mcp__docs__search");
  EXPECT_EQ(card.summary, "search from the docs MCP server");
  EXPECT_EQ(card.decisions, (std::vector<std::string>{"allow", "deny"}));
  EXPECT_EQ(card.input.at("q").text, R"("x y")");
  EXPECT_FALSE(session_->RespondPermission("2", "allow", false));
  EXPECT_EQ(Response("2"), Answer(2, R"({"action":"accept","content":{}})"));

  // A form that asks for fields is not the tool call's confirmation.
  Tell(Sub(R"({"jsonrpc":"2.0","id":3,"method":"mcpServer/elicitation/request","params":{"threadId":"{TH}","turnId":"turn-1","serverName":"docs","mode":"form","_meta":{"codex_approval_kind":"mcp_tool_call"},"requestedSchema":{"properties":{"name":{}}}}})"));
  EXPECT_EQ(Response("3"), Answer(3, R"({"action":"cancel"})"));
  EXPECT_EQ(UntilType("session.error").back().message,
            "Kevro could not match this confirmation from the MCP server \"docs\" to a tool call, "
            "so it cancelled it without asking you.");
}

// Exactly one answer per request when two answers race.

TEST_F(FakeCodex, AnAnswerRacingTheTimerOrTheTurnsEndIsTheOnlyAnswer) {
  adapter_.approval_timeout = milliseconds(40);
  StartHeldTurn();
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = std::to_string(100 + i);
    Tell(Sub(CommandRequest(100 + i, "c" + id, "turn-1", R"(["accept","cancel"])")));
    const Event card = Until([&](const Event& e) { return IsCard(e, id); }).back();
    EXPECT_NE(card.description.find("Approval valid until "), std::string::npos);
    std::this_thread::sleep_for(milliseconds(30 + (i % 4) * 5));  // spreads the race
    const bool mine = !session_->RespondPermission(id, "allow", false);
    const std::string answer = Response(id);
    const Event resolved = Until([&](const Event& e) { return IsResolved(e, id); }).back();
    if (mine) {
      EXPECT_EQ(answer, Answer(100 + i, R"({"decision":"accept"})"));
      EXPECT_EQ(resolved.by, "client");
    } else {
      EXPECT_EQ(answer, Answer(100 + i, R"({"decision":"cancel"})"));
      EXPECT_EQ(resolved.by, "timeout");
    }
  }
  // The turn's end against an answer.
  adapter_.approval_timeout = {};
  Tell(Sub(CommandRequest(200, "c200", "turn-1", R"(["accept","cancel"])")));
  Until([](const Event& e) { return IsCard(e, "200"); });
  std::thread ender([&] { Command(R"({"complete":"turn-1"})"); });
  const Error answered = session_->RespondPermission("200", "allow", false);
  ender.join();
  std::vector<Event> tail = UntilType("turn.finished");
  const std::string answer = Response("200");
  EXPECT_EQ(answer, Answer(200, answered ? R"({"decision":"cancel"})" : R"({"decision":"accept"})"));
  (void)session_->Close();
  std::vector<Event> rest = Drain();
  tail.insert(tail.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::count_if(tail.begin(), tail.end(), [](const Event& e) { return IsResolved(e, "200"); }),
            1);
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(Responses(std::to_string(100 + i)).size(), 1u);
  EXPECT_EQ(Responses("200").size(), 1u);
}

TEST_F(FakeCodex, AWithdrawalRacingAnAnswerIsTheOnlyAnswer) {
  StartHeldTurn();
  auto* qa = dynamic_cast<QuestionAnswerer*>(session_.get());
  for (int i = 0; i < 8; ++i) {
    Tell(Sub(QuestionRequest(10 + i, std::string(kColor))));
    const Event card = UntilType("permission.requested").back();
    std::thread withdraw([&] {
      Tell(Sub(R"({"jsonrpc":"2.0","method":"serverRequest/resolved","params":{"threadId":"{TH}","requestId":)" +
               std::to_string(10 + i) + "}}"));
    });
    const Error err = qa->AnswerQuestions(card.request_id, {{"blue"}});
    withdraw.join();
    const std::string raw_id = std::to_string(10 + i);
    const Event resolved =
        Until([&](const Event& e) { return IsResolved(e, card.request_id); }).back();
    if (!err) {
      EXPECT_EQ(Response(raw_id), Answer(10 + i, R"({"answers":{"color":{"answers":["blue"]}}})"));
      EXPECT_EQ(resolved.behavior, "allow");
    } else {
      EXPECT_TRUE(Is(err, ErrUnknownPermission));
      EXPECT_EQ(Response(raw_id), Answer(10 + i, R"({"answers":{}})"));
      EXPECT_EQ(resolved.behavior, "cancel");
    }
  }
  (void)session_->Close();
  std::vector<Event> rest = Drain();
  for (const Event& e : rest) EXPECT_NE(e.type, "permission.resolved");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Responses(std::to_string(10 + i)).size(), 1u);
}

// The event reader answers inline while the queue is full: the answer never waits for room.
TEST_F(FakeCodex, AnAnswerFromTheEventReaderDoesNotWaitForAFullQueue) {
  StartHeldTurn();
  Tell(Sub(CommandRequest(7, "c2", "turn-1", R"(["accept","cancel"])")));
  Tell(Sub(QuestionRequest(8, std::string(kColor))));
  std::string flood;
  for (int i = 0; i < 400; ++i) {
    flood += Sub(R"({"send":{"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"{TH}","turnId":"turn-1","itemId":"flood","delta":"."}}})") + "\n";
  }
  // Written from a task of its own: the FIFO and the pipes fill up while nobody reads events.
  std::thread flooder([&] { Command(flood); });
  // The two cards come in either order.
  bool card = false;
  Event question;
  Until([&](const Event& e) {
    card = card || IsCard(e, "7");
    if (e.type == "permission.requested" && e.tool == "request_user_input") question = e;
    return card && !question.request_id.empty();
  });
  // Let the reader fill the queue behind us.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (Io().size() < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto answered = std::async(std::launch::async, [&] {
    Error a = session_->RespondPermission("7", "allow", false);
    Error b = dynamic_cast<QuestionAnswerer*>(session_.get())->AnswerQuestions(question.request_id, {{"red"}});
    Error c = dynamic_cast<Switcher*>(session_.get())->SetPermissionMode("read-only");
    return !a && !b && !c;
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "an answer waited for room on the event queue";
  EXPECT_TRUE(answered.get());
  Until([](const Event& e) { return IsResolved(e, "7"); });
  flooder.join();
  EXPECT_EQ(Response("7"), Answer(7, R"({"decision":"accept"})"));
  EXPECT_EQ(Response("8"), Answer(8, R"({"answers":{"color":{"answers":["red"]}}})"));
  // Closing with the queue still full does not wait for a reader either.
  auto outs = [&] {
    size_t n = 0;
    for (const IoLine& io : Io()) n += io.dir == "out";
    return n;
  };
  const size_t before = outs();
  Command(flood.substr(0, 270 * (flood.find('\n') + 1)));  // fits the FIFO unread
  deadline = std::chrono::steady_clock::now() + kWait;
  while (outs() < before + 270 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto closed = std::async(std::launch::async, [&] { return session_->Close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "Close waited for room on the event queue";
}

TEST_F(FakeCodex, ClosingAnswersEveryWaitingRequestWithCancelAndShowsNothing) {
  StartHeldTurn();
  for (int id : {1, 2, 3}) {
    Tell(Sub(CommandRequest(id, "c" + std::to_string(id), "turn-1", R"(["accept","cancel"])")));
    Until([&](const Event& e) { return IsCard(e, std::to_string(id)); });
  }
  Tell(Sub(QuestionRequest(4, std::string(kColor))));
  UntilType("permission.requested");
  (void)session_->Close();
  for (const Event& e : Drain()) EXPECT_NE(e.type, "permission.resolved");
  for (int id : {1, 2, 3}) {
    const std::vector<std::string> got = Responses(std::to_string(id));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Answer(id, R"({"decision":"cancel"})"));
  }
  EXPECT_EQ(Response("4"), Answer(4, R"({"answers":{}})"));
}

// The pure rules.

TEST(ApprovalRules, OffersNarrowingAndResults) {
  auto raw = [](std::vector<std::string> v) {
    std::vector<json::Raw> out;
    for (auto& s : v) out.push_back(json::Raw{s});
    return out;
  };
  struct Case {
    std::vector<std::string> offer;
    std::vector<std::string> words;
  } cases[] = {
      {{}, {"allow", "allow_always", "deny", "cancel"}},
      {{R"("bogus")", "7"}, {"allow", "allow_always", "deny", "cancel"}},
      {{R"("accept")", R"("cancel")"}, {"allow", "deny", "cancel"}},
      {{R"("accept")"}, {"allow", "deny"}},
      {{R"("accept")", R"("accept")", R"("acceptForSession")",
        R"({"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["x"]}})"},
       {"allow", "allow_always", "deny"}},
  };
  for (const Case& c : cases) EXPECT_EQ(commandDecisions(raw(c.offer)), c.words);

  PendingApproval cmd;
  cmd.method = std::string(kCommandApproval);
  cmd.decisions = {"allow", "allow_always", "deny"};
  cmd.network = NetworkPolicyAmendment{"allow", "example.com"};
  EXPECT_EQ(cmd.answer("allow", true).text,
            R"({"decision":{"applyNetworkPolicyAmendment":{"network_policy_amendment":{"action":"allow","host":"example.com"}}}})");
  EXPECT_EQ(cmd.answer("cancel", false).text, R"({"decision":"decline"})");
  PendingApproval perms;
  perms.method = std::string(kPermissionsApproval);
  perms.decisions = {"allow", "deny"};
  perms.scope_options = {"turn", "session"};
  perms.profile = json::Raw{R"({"network":{"enabled":true}})"};
  EXPECT_EQ(perms.answer("allow", true).text,
            R"({"permissions":{"network":{"enabled":true}},"scope":"session"})");
  EXPECT_EQ(perms.answer("cancel", false).text, R"({"permissions":{},"scope":"turn"})");
  PendingApproval change;
  change.method = std::string(kFileChangeApproval);
  change.decisions = {"allow", "allow_always", "deny", "cancel"};
  EXPECT_EQ(change.answer("allow", true).text, R"({"decision":"acceptForSession"})");

  EXPECT_EQ(profileSummary(R"({"fileSystem":{"read":["/a","/b"]},"network":{"enabled":false}})"),
            "read /a, /b");
  EXPECT_EQ(profileSummary("{}"), "additional permissions");
  EXPECT_EQ(profileSummary(R"({"fileSystem":{"write":["/w"]},"network":{}})"),
            "write /w; network access");
  EXPECT_EQ(requestIDString(R"( 42 )"), "42");
  EXPECT_EQ(requestIDString(R"("abc")"), "abc");
}

TEST(ApprovalRules, QuestionChecks) {
  auto params = [](const std::string& questions, const std::string& blocking = R"("isBlocking":true,)") {
    return R"({"threadId":"t","turnId":"u","itemId":"i",)" + blocking + R"("questions":)" + questions + "}";
  };
  const std::string refused[] = {
      params(R"([{"id":"a","question":"Q?","options":[{"label":"one"}]}])"),
      params(R"([{"id":"a","question":"Q?"},{"id":" a ","question":"R?"}])"),
      params(R"([{"id":"a","question":"Q?"},{"id":"b","question":"Q?"}])"),
      params(R"([{"id":"a","question":"Q?","options":[{"label":"x"},{"label":" "}]}])"),
      params(R"([{"id":"a","question":"Q?"}])", ""),
      params("[]"),
  };
  for (const std::string& p : refused) EXPECT_FALSE(parseQuestions(p)) << p;
  std::optional<PendingQuestions> open = parseQuestions(params(R"([{"id":"a","question":"Q?"}])", R"("isBlocking":false,)"));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->questions[0].other.has_value());
  EXPECT_TRUE(open->questions[0].options.empty());
  EXPECT_EQ(questionResult({}, {}).text, R"({"answers":{}})");
}

}  // namespace
}  // namespace rorara::agent::codex
