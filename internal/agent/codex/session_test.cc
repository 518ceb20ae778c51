// The adapter against a fake app server (testdata/fake_codex.py), installed as `codex`
// first on the child's PATH. The fake records its argv, folder and environment and every
// line in and out, so these tests read what went over the wire as the other side saw it.
#include "internal/agent/codex/session.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/app_server.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(FakeCodex, StartSendsTheHandshakeAndReportsTheSession) {
  spec_.effort = "high";
  spec_.permission_mode = "manual";
  const std::string fake = (dir_ / "bin/codex").string();
  adapter_.resolve = [&] { return fake; };
  Start();
  std::vector<Event> evs = UntilType("session.started");
  const Event& started = evs.back();

  json::Document run = Run();
  std::vector<std::string> argv;
  for (json::Value v : run.root().Find("argv")->items()) argv.emplace_back(v.String());
  EXPECT_EQ(argv,
            (std::vector<std::string>{fake, "app-server", "-c", "model_reasoning_effort=high"}));
  EXPECT_EQ(Str(run.root(), "cwd"), spec_.cwd);
  json::Value env = *run.root().Find("env");
  EXPECT_EQ(Str(env, "KEVRO_ENV"), "1");
  EXPECT_EQ(Str(env, "KEVRO_PANE_ID"), "p_1");
  for (json::Member m : env.members()) {
    std::string upper(m.key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(upper, "RUST_LOG") << m.key;
    EXPECT_NE(m.key, "CLAUDECODE");
  }

  const std::string init = InLine("initialize");
  EXPECT_NE(
      init.find(
          R"("params":{"clientInfo":{"name":"kevro","title":"Kevro","version":"1.2.3"},"capabilities":null})"),
      std::string::npos)
      << init;
  EXPECT_NE(init.find(R"("id":1,)"), std::string::npos) << init;
  const std::string ts = InLine("thread/start");
  EXPECT_NE(
      ts.find(
          R"("params":{"cwd":")" + spec_.cwd +
          R"(","model":"gpt-5-codex","sandbox":"workspace-write","approvalPolicy":"on-request"})"),
      std::string::npos)
      << ts;
  InLine("model/list");
  std::vector<std::string> methods = InMethods();
  ASSERT_GE(methods.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 3),
            (std::vector<std::string>{"initialize", "initialized", "thread/start"}));
  EXPECT_EQ(std::vector<std::string>(methods.begin() + 3, methods.begin() + 5),
            (std::vector<std::string>{"account/rateLimits/read", "model/list"}));
  EXPECT_NE(InLine("account/rateLimits/read").find(R"("params":{})"), std::string::npos);
  EXPECT_NE(InLine("model/list").find(R"("params":{"includeHidden":false})"), std::string::npos);

  EXPECT_TRUE(ValidSessionID(started.session_id)) << started.session_id;
  EXPECT_EQ(session_->SessionID(), started.session_id);
  EXPECT_EQ(started.cli_version, "0.162.0");
  EXPECT_EQ(started.model, "gpt-5-codex");
  EXPECT_EQ(started.cwd, spec_.cwd);
  EXPECT_TRUE(started.warnings.empty());
  EXPECT_EQ(started.capabilities, (std::vector<std::string>{"usage", "limits", "resume", "context",
                                                            "plugin_calls", "restart", "steer"}));
  Result<std::string> wire = EncodeEvent(started);
  ASSERT_TRUE(wire.ok());
  EXPECT_NE(wire->find(R"("cli_version":"0.162.0")"), std::string::npos) << *wire;
  EXPECT_TRUE(codex_->steerSupported());
  EXPECT_TRUE(codex_->capacitySupported());

  // The account: first no credits at all, then the limits read after the handshake.
  auto* acct = dynamic_cast<AccountReporter*>(session_.get());
  ASSERT_NE(acct, nullptr);
  std::optional<AccountUpdate> first = acct->AccountUpdates().RecvFor(kWait);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->credits_only);
  EXPECT_EQ(first->credits, ClearedCredits());
  std::optional<AccountUpdate> limits = acct->AccountUpdates().RecvFor(kWait);
  ASSERT_TRUE(limits);
  ASSERT_EQ(limits->windows.size(), 2u);
  EXPECT_EQ(limits->windows[0].label, "5 hours");
  EXPECT_EQ(limits->windows[1].label, "7 days");
  EXPECT_EQ(limits->plan, "plus");
  auto* cat = dynamic_cast<CatalogReporter*>(session_.get());
  ASSERT_NE(cat, nullptr);
  std::optional<CatalogUpdate> models = cat->CatalogUpdates().RecvFor(kWait);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->models.size(), 1u);  // the hidden model is left out
  EXPECT_EQ(models->models[0].value, "gpt-5-codex");
  EXPECT_EQ(adapter_.catalog()->contextWindowFor("gpt-5-codex", adapter_.home(), nullptr), 272000);
}

TEST_F(FakeCodex, ResumeWithoutRolloutWarnsAndAFailedResumeStartsANewThread) {
  const std::string id = "0199aaaa-bbbb-4ccc-8ddd-eeeeffff0001";
  spec_.resume_id = id;
  Start();
  Event started = UntilType("session.started").back();
  EXPECT_EQ(started.session_id, id);
  EXPECT_EQ(started.warnings,
            std::vector<std::string>{"codex thread " + id +
                                     " has no rollout on disk, so its history cannot be shown; "
                                     "the thread may have been ephemeral"});
  const std::string resume = InLine("thread/resume");
  EXPECT_NE(resume.find(R"("params":{"threadId":")" + id + R"(","cwd":")"), std::string::npos)
      << resume;
  EXPECT_NE(resume.find(R"("excludeTurns":true)"), std::string::npos) << resume;
  ASSERT_FALSE(session_->Close());
  Drain();
  session_.reset();

  // With its rollout on disk, the resumed thread carries no warning.
  fs::create_directories(dir_ / "codex-home/sessions/2026/01/02");
  std::ofstream(dir_ /
                ("codex-home/sessions/2026/01/02/rollout-2026-01-02T10-00-00-" + id + ".jsonl"))
      << "{}\n";
  Start();
  EXPECT_TRUE(UntilType("session.started").back().warnings.empty());
  ASSERT_FALSE(session_->Close());
  Drain();
  session_.reset();

  Scenario(
      R"({"methods":{"thread/resume":{"error":{"code":-32600,"message":"no rollout found"}}}})");
  Start();
  started = UntilType("session.started").back();
  EXPECT_NE(started.session_id, id);
  EXPECT_EQ(started.warnings,
            std::vector<std::string>{"codex could not resume thread " + id +
                                     ", so a new thread was started and its history is not shown"});
  std::vector<std::string> methods = InMethods();
  auto resume_at = std::find(methods.rbegin(), methods.rend(), "thread/resume");
  ASSERT_NE(resume_at, methods.rend());
  EXPECT_EQ(*(resume_at - 1), "thread/start");
}

TEST_F(FakeCodex, OneTurnStreamsTextACommandAndUsage) {
  Scenario(R"({"turn":{"repeatCompletion":true,"lateDelta":true}})");
  Start();
  UntilType("session.started");
  auto* ids = dynamic_cast<MessageIDs*>(session_.get());
  ASSERT_NE(ids, nullptr);
  Result<std::string> id = ids->NewMessageID();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("kevro-codex-message-[0-9a-f]{32}"))) << *id;
  UserMessage msg;
  msg.text = "hello";
  msg.id = *id;
  ASSERT_FALSE(session_->Send(msg));
  std::vector<Event> evs = UntilType("turn.finished");

  const std::string start = InLine("turn/start");
  EXPECT_NE(start.find(R"("input":[{"type":"text","text":"hello"}])"), std::string::npos) << start;
  EXPECT_NE(start.find(R"("clientUserMessageId":")" + *id + "\""), std::string::npos) << start;

  std::vector<std::string> types;
  for (const Event& e : evs) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"turn.started", "message.assistant",
                                             "message.assistant", "message.assistant", "tool.call",
                                             "tool.result", "usage", "turn.finished"}))
      << Types(evs);
  ASSERT_EQ(evs.size(), 8u);
  EXPECT_EQ(evs[0].turn, 1);
  EXPECT_EQ(evs[1].streaming, std::optional<bool>(true));
  EXPECT_EQ(evs[1].blocks, (std::vector<Block>{{"text", "Hi", 0}}));
  const Event& final_msg = evs[3];
  EXPECT_EQ(final_msg.streaming, std::optional<bool>(false));
  EXPECT_EQ(final_msg.blocks, (std::vector<Block>{{"text", "Hi there", 0}}));
  ThreadItem item;
  item.type = "agentMessage";
  item.id = "m-turn-1";
  EXPECT_EQ(final_msg.message_id, codexMessageID(session_->SessionID(), "turn-1", item));
  EXPECT_TRUE(std::regex_match(final_msg.message_id, std::regex("codex-[0-9a-f]{64}")));
  EXPECT_EQ(evs[4].name, "Bash");
  EXPECT_EQ(evs[4].summary, "ls");
  EXPECT_EQ(evs[5].output, "a\nb");
  EXPECT_EQ(evs[5].ok, std::optional<bool>(true));
  EXPECT_EQ(evs[6].context_used, 1040);
  EXPECT_EQ(evs[6].context_size, 272000);
  ASSERT_TRUE(evs[6].cache_hit_ratio);
  EXPECT_DOUBLE_EQ(*evs[6].cache_hit_ratio, 0.25);
  EXPECT_EQ(evs[7].stop_reason, "end_turn");
  ASSERT_TRUE(evs[7].usage);
  EXPECT_EQ(*evs[7].usage, (TurnUsage{750, 50, 0, 250, 10}));
  EXPECT_EQ(codex_->currentTurn(), "");

  // The repeated completion and the late delta came before turn.finished and added nothing.
  ASSERT_FALSE(session_->Close());
  EXPECT_TRUE(Types(Drain()).empty());
}

TEST_F(FakeCodex, InterruptStopsTheRunningTurn) {
  Scenario(R"({"turn":{"hold":true}})");
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Interrupt());  // no turn: nothing is written
  UserMessage msg;
  msg.text = "go";
  ASSERT_FALSE(session_->Send(msg));
  EXPECT_NE(InLine("turn/start").find(R"("clientUserMessageId":"kevro-1")"), std::string::npos);
  UntilType("usage");
  EXPECT_EQ(codex_->currentTurn(), "turn-1");
  ASSERT_FALSE(session_->Interrupt());
  std::vector<Event> evs = UntilType("turn.finished");
  EXPECT_EQ(evs.back().stop_reason, "interrupted");
  const std::string line = InLine("turn/interrupt");
  EXPECT_NE(
      line.find(R"("params":{"threadId":")" + session_->SessionID() + R"(","turnId":"turn-1"})"),
      std::string::npos)
      << line;
  std::vector<std::string> methods = InMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "turn/interrupt"), 1);
}

TEST_F(FakeCodex, AnInterruptDuringATurnStartWaitsForTheTurn) {
  Scenario(R"({"turn":{"hold":true},"methods":{"turn/start":{"delayMs":800}}})");
  Start();
  UntilType("session.started");
  InLine("model/list");
  std::thread sender([&] { EXPECT_FALSE(session_->Send(UserMessage{.text = "go"})); });
  InLine("turn/start");
  ASSERT_FALSE(session_->Interrupt());  // waits until the start names its turn
  sender.join();
  EXPECT_NE(InLine("turn/interrupt").find(R"("turnId":"turn-1")"), std::string::npos);
  EXPECT_EQ(UntilType("turn.finished").back().stop_reason, "interrupted");
}

TEST_F(FakeCodex, ATurnThatEndedBeforeItsStartAnswerStaysEnded) {
  Scenario(R"({"methods":{"turn/start":{
      "before":[{"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"$THREAD","turn":{"id":"tX","status":"inProgress"}}},
                {"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"$THREAD","turn":{"id":"tX","status":"completed"}}}],
      "result":{"turn":{"id":"tX"}}}}})");
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "quick"}));
  UntilType("turn.finished");
  EXPECT_EQ(codex_->currentTurn(), "");
  EXPECT_TRUE(codex_->turnOver("tX"));
  ASSERT_FALSE(session_->Interrupt());  // nothing to interrupt: nothing written
  std::vector<std::string> methods = InMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "turn/interrupt"), 0);
}

TEST_F(FakeCodex, AnExitEndsTheSessionWithItsStatusAndStderr) {
  Start();
  UntilType("session.started");
  Command(R"({"stderr":"boom1"})");
  Command(R"({"stderr":"<- response x"})");
  Command(R"({"stderr":"boom2"})");
  std::this_thread::sleep_for(milliseconds(300));
  Command(R"({"exit":3})");
  std::vector<Event> evs = Drain();
  int errors = 0;
  for (const Event& e : evs) {
    if (e.type != "session.error") continue;
    ++errors;
    EXPECT_EQ(e.message, "the codex app server exited with status 3: boom1; boom2");
    EXPECT_EQ(e.fatal, std::optional<bool>(true));
  }
  EXPECT_EQ(errors, 1) << Types(evs);
  auto* exit = dynamic_cast<ExitCoder*>(session_.get());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ExitCode(), std::optional<int>(3));
  std::lock_guard lock(debug_mu_);
  for (const std::string& l : debug_) EXPECT_EQ(l.find("<- response"), std::string::npos) << l;
  EXPECT_EQ(session_->Send(UserMessage{.text = "late"}), ErrSessionClosed);
}

TEST_F(FakeCodex, ASignalledAppServerReportsOneTwentyEightPlusTheSignal) {
  Start();
  UntilType("session.started");
  ASSERT_EQ(::kill(codex_->pid(), SIGKILL), 0);
  std::vector<Event> evs = Drain();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().message, "the codex app server exited with status 137");
  EXPECT_EQ(dynamic_cast<ExitCoder*>(session_.get())->ExitCode(), std::optional<int>(137));
}

TEST_F(FakeCodex, CloseKillsAnAppServerThatIgnoresEndOfInput) {
  Scenario(R"({"ignoreEOF":true})");
  Start();
  UntilType("session.started");
  const pid_t pid = codex_->pid();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(session_->Close());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, seconds(10));
  EXPECT_FALSE(Alive(pid));
  for (const Event& e : Drain()) EXPECT_NE(e.type, "session.error");  // the daemon ended it
  EXPECT_FALSE(session_->Close());                                    // a second Close: no effect
}

TEST_F(FakeCodex, CloseIsNotHeldByAWriteTheAppServerNeverReads) {
  Start();
  UntilType("session.started");
  InLine("model/list");
  Command(R"({"stopReading":true})");
  ASSERT_TRUE(WaitNote("stopped reading"));
  const pid_t pid = codex_->pid();
  std::thread sender([&] {
    UserMessage msg;
    msg.text = "look";
    msg.images.push_back(Image{"image/png", std::string(2 * 1024 * 1024, 'x'), "big.png"});
    Error err = session_->Send(msg);
    EXPECT_TRUE(err);
  });
  std::this_thread::sleep_for(milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(session_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(3) + milliseconds(500));
  sender.join();
  EXPECT_FALSE(Alive(pid));
}

TEST_F(FakeCodex, TheTransportSkipsJunkRefusesUnknownRequestsAndEndsOnAHugeLine) {
  Start();
  UntilType("session.started");
  InLine("model/list");
  Command(R"({"send":"this is not json"})");
  Command(R"({"send":"{\"id\":\"abc\",\"method\":\"foo/bar\"}"})");
  Command(R"({"send":"{\"id\":null,\"method\":\"foo/baz\",\"params\":{}}"})");
  auto deadline = std::chrono::steady_clock::now() + kWait;
  std::vector<std::string> answers;
  while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    answers.clear();
    for (const IoLine& io : Io()) {
      if (io.dir == "in" && io.line.find("kevro does not implement") != std::string::npos) {
        answers.push_back(io.line);
      }
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(answers.size(), 2u);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(
      answers[0],
      R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"kevro does not implement foo/bar"}})");
  EXPECT_EQ(
      answers[1],
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"kevro does not implement foo/baz"}})");

  Command(R"({"big":9437184})");
  std::vector<Event> evs = Drain();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().type, "session.error");
  EXPECT_EQ(evs.back().fatal, std::optional<bool>(true));
  EXPECT_TRUE(evs.back().message.starts_with("the codex app server exited with status "))
      << evs.back().message;
}

TEST_F(FakeCodex, AFailedHandshakeLeavesNoProcessAndNamesTheExit) {
  Scenario(R"({"methods":{"initialize":{"stderr":["no login here"],"exit":4}}})");
  Result<std::shared_ptr<Session>> s = adapter_.Start(Context::Background(), spec_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with(
      "codex: initialize: codex: transport closed: reading the app server"))
      << s.error().text();
  EXPECT_TRUE(
      s.error().text().ends_with(": the codex app server exited with status 4: no login here"))
      << s.error().text();
  EXPECT_TRUE(Is(s.error(), ErrTransportClosed));

  Scenario(R"({"methods":{"thread/start":{"result":{"thread":{"id":""}}}}})");
  s = adapter_.Start(Context::Background(), spec_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "codex: thread/start returned no thread id");
  json::Document run = Run();
  EXPECT_FALSE(Alive(static_cast<pid_t>(run.root().Find("pid")->Int().value_or(0))));
}

TEST_F(FakeCodex, AnUnknownPermissionModeStartsReadOnly) {
  spec_.permission_mode = "Full-Access";
  Start();
  UntilType("session.started");
  EXPECT_NE(InLine("thread/start").find(R"("sandbox":"read-only","approvalPolicy":"on-request")"),
            std::string::npos);
  std::lock_guard lock(debug_mu_);
  EXPECT_NE(std::find(debug_.begin(), debug_.end(),
                      "codex: unknown permission mode \"Full-Access\"; starting on read-only, the "
                      "strictest sandbox"),
            debug_.end());
}

TEST_F(FakeCodex, TheCatalogRefreshUsesAShortLivedAppServer) {
  adapter_.binary = (dir_ / "bin/codex").string();
  Result<CatalogUpdate> up = adapter_.RefreshCatalog(Context::Background());
  ASSERT_TRUE(up.ok()) << up.error().text();
  ASSERT_EQ(up->models.size(), 1u);
  EXPECT_EQ(up->models[0].label, "GPT-5 Codex");
  json::Document run = Run();
  std::vector<std::string> argv;
  for (json::Value v : run.root().Find("argv")->items()) argv.emplace_back(v.String());
  EXPECT_EQ(argv, (std::vector<std::string>{adapter_.binary, "app-server"}));
  EXPECT_FALSE(Alive(static_cast<pid_t>(run.root().Find("pid")->Int().value_or(0))));
  // The short-lived server keeps the daemon's environment (RUST_LOG included).
  EXPECT_EQ(Str(*run.root().Find("env"), "RUST_LOG"), "debug");

  Context done = Context::Background().WithCancel();
  done.Cancel();
  up = adapter_.RefreshCatalog(done);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().text(), "codex: catalog refresh: context canceled");
}

}  // namespace
}  // namespace rorara::agent::codex
