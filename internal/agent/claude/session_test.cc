// The adapter against a fake CLI (testdata/fake_claude.py) that speaks the stream-JSON
// protocol and records what it was given.
#include "internal/agent/claude/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/event.h"
#include "internal/agent/procgroup/session.h"
#include "internal/agent/support.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace rorara::agent::claude {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr auto kWait = seconds(30);  // generous: CI is a loaded 2-core machine

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FakeClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fake-claude-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    adapter_.binary = std::string(RORARA_CLAUDE_TESTDATA) + "/fake_claude.py";
    adapter_.environ = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                        "HOME=" + dir_.string(),
                        "FAKE_CLAUDE_DIR=" + dir_.string(),
                        "FAKE_CLAUDE_SCRIPT=" + (dir_ / "script.json").string(),
                        "CLAUDECODE=1",
                        "AI_AGENT=outer",
                        "ZORVI_SESSION=7",
                        "KEVRO_PANE_ID=p_outer"};
    adapter_.debugf = [this](std::string_view line) {
      std::lock_guard lock(debug_mu_);
      debug_.emplace_back(line);
    };
    Script("{}");
    spec_.cwd = (dir_ / "work").string();
    spec_.pane_id = "p_1";
  }
  void TearDown() override {
    if (session_) (void)session_->Close();
    Drain();
    fs::remove_all(dir_);
  }

  void Script(const std::string& json) { std::ofstream(dir_ / "script.json") << json; }

  void Start() {
    Result<std::shared_ptr<Session>> s = adapter_.Start(Context::Background(), spec_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    session_ = *s;
    claude_ = dynamic_cast<ClaudeSession*>(session_.get());
    ASSERT_NE(claude_, nullptr);
  }

  // Events up to and including the first one pred accepts.
  std::vector<Event> Until(const std::function<bool(const Event&)>& pred) {
    std::vector<Event> got;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Event> ev = session_->Events().RecvFor(std::chrono::milliseconds(200));
      if (!ev) {
        if (session_->Events().drained()) break;
        continue;
      }
      got.push_back(*ev);
      all_.push_back(*ev);
      if (pred(*ev)) return got;
    }
    ADD_FAILURE() << "no such event; got " << got.size() << " events";
    return got;
  }
  std::vector<Event> UntilType(const std::string& type) {
    return Until([&](const Event& e) { return e.type == type; });
  }
  // Every event until the queue closes.
  std::vector<Event> Drain() {
    std::vector<Event> got;
    if (!session_) return got;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Event> ev = session_->Events().RecvFor(std::chrono::milliseconds(200));
      if (ev) {
        got.push_back(*ev);
        all_.push_back(*ev);
      } else if (session_->Events().drained()) {
        break;
      }
    }
    return got;
  }

  // The fake's recorded stdin lines, waiting until at least n are there.
  std::vector<std::string> StdinLines(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
      lines = Lines(dir_ / "stdin.jsonl");
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

  static std::vector<std::string> Types(const std::vector<Event>& evs) {
    std::vector<std::string> out;
    for (const Event& e : evs) out.push_back(e.type);
    return out;
  }

  fs::path dir_;
  Adapter adapter_;
  Spec spec_;
  std::shared_ptr<Session> session_;
  ClaudeSession* claude_ = nullptr;
  std::vector<Event> all_;
  std::mutex debug_mu_;
  std::vector<std::string> debug_;
};

TEST_F(FakeClaude, StartWritesArgvEnvironmentAndInitialize) {
  Start();
  std::vector<Event> evs = UntilType("session.started");
  const Event& started = evs.back();
  EXPECT_EQ(started.cli_version, "9.9.9");
  EXPECT_EQ(started.session_id, "9c8b7a65-4321-4fed-8cba-0123456789ab");
  EXPECT_EQ(session_->SessionID(), started.session_id);
  EXPECT_EQ(started.cwd, spec_.cwd);

  std::vector<std::string> want = {adapter_.binary,
                                   "-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--replay-user-messages",
                                   "--permission-prompt-tool",
                                   "stdio",
                                   "--permission-mode",
                                   "manual",
                                   "--settings",
                                   R"({"fastMode":false})"};
  std::vector<std::string> argv;
  ASSERT_FALSE(json::Decode(Slurp(dir_ / "argv.json"), argv));
  EXPECT_EQ(argv, want);
  EXPECT_EQ(Slurp(dir_ / "cwd"), spec_.cwd);

  std::map<std::string, std::string> env;
  ASSERT_FALSE(json::Decode(Slurp(dir_ / "env.json"), env));
  EXPECT_EQ(env["KEVRO_ENV"], "1");
  EXPECT_EQ(env["KEVRO_PANE_ID"], "p_1");
  EXPECT_FALSE(env.count("CLAUDECODE"));
  EXPECT_FALSE(env.count("AI_AGENT"));
  for (const auto& [name, value] : env) EXPECT_FALSE(name.starts_with("ZORVI")) << name;

  std::vector<std::string> in = StdinLines(1);
  ASSERT_GE(in.size(), 1u);
  EXPECT_EQ(
      in[0],
      R"({"type":"control_request","request_id":"kevro-init-1","request":{"subtype":"initialize","hooks":null}})");
  // The initialize answer's models become a catalog.
  std::optional<CatalogUpdate> cat = claude_->CatalogUpdates().RecvFor(std::chrono::seconds(10));
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->models.size(), 2u);
  EXPECT_EQ(cat->models[1].speeds, (std::vector<std::string>{"normal", "fast"}));
  // The session's own commands follow the built-in ones.
  ASSERT_FALSE(started.commands.empty());
  EXPECT_EQ(started.commands.back().name, "review");
  EXPECT_EQ(started.commands.back().group, "user");
}

TEST_F(FakeClaude, OneTurn) {
  Start();
  UntilType("session.started");
  Result<std::string> id = claude_->NewMessageID();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  UserMessage msg;
  msg.text = "hello";
  msg.id = *id;
  ASSERT_FALSE(session_->Send(msg));
  std::vector<Event> evs = UntilType("turn.finished");
  // The echo of a plain send gives no event.
  EXPECT_EQ(Types(evs),
            (std::vector<std::string>{"turn.started", "message.assistant", "message.assistant",
                                      "message.assistant", "usage", "usage", "turn.finished"}));
  EXPECT_EQ(evs[0].turn, 1);
  EXPECT_EQ(evs[1].blocks[0].text, "Hel");
  EXPECT_EQ(evs[1].streaming, std::optional<bool>(true));
  EXPECT_EQ(evs[3].streaming, std::optional<bool>(false));
  EXPECT_EQ(evs[3].message_id, "msg-1");
  EXPECT_EQ(evs[4].context_used, 30);
  EXPECT_EQ(evs[5].cost_usd, std::optional<double>(0.01));
  Result<std::string> finished = EncodeEvent(evs[6]);
  ASSERT_TRUE(finished.ok());
  std::string text = *finished;
  EXPECT_NE(text.find(R"("turn":1,"cost_usd":0.01,"stop_reason":"end_turn","usage":)"
                      R"({"input_tokens":10,"output_tokens":5},"model_usage":[{"model":)"
                      R"("claude-fake-1","input_tokens":10,"output_tokens":5,"cost_usd":0.01}],)"
                      R"("is_error":false)"),
            std::string::npos)
      << text;

  std::vector<std::string> in = StdinLines(2);
  ASSERT_GE(in.size(), 2u);
  EXPECT_EQ(in[1],
            R"({"type":"user","message":{"role":"user","content":[{"type":"text",)"
            R"("text":"hello"}]},"parent_tool_use_id":null,"session_id":"default","uuid":")" +
                *id + R"("})");

  // A second turn is charged only what the session total grew by.
  ASSERT_FALSE(session_->Send(UserMessage{.text = "again"}));
  std::vector<Event> second = UntilType("turn.finished");
  EXPECT_EQ(second.back().turn, 2);
  ASSERT_TRUE(second.back().cost_usd.has_value());
  EXPECT_NEAR(*second.back().cost_usd, 0.01, 1e-9);
  ASSERT_EQ(second.back().model_usage.size(), 1u);
  EXPECT_EQ(second.back().model_usage[0].input_tokens, 10);
}

TEST_F(FakeClaude, PermissionAllowAlwaysAndDeny) {
  Script(R"({"turns": [
    [{"permission": {"id": "req-a", "tool": "Bash", "input": {"command": "ls"},
      "suggestions": [{"type": "setMode", "mode": "acceptEdits", "destination": "session"},
                      {"type": "addRules", "rules": [{"toolName": "Bash", "ruleContent": "ls"}],
                       "behavior": "allow", "destination": "session"}]}},
     {"permission": {"id": "req-b", "tool": "Bash", "input": {"command": "rm -rf x"},
      "suggestions": [{"type": "addRules", "rules": [{"toolName": "Bash", "ruleContent": "rm"}],
                       "destination": "session"}]}},
     {"result": {}}]]})");
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "list"}));
  std::vector<Event> evs = UntilType("permission.requested");
  const Event& req = evs.back();
  EXPECT_EQ(req.tool, "Bash");
  EXPECT_EQ(req.summary, "ls");
  ASSERT_EQ(req.suggestions.size(), 2u);
  EXPECT_EQ(req.suggestions[1], (Suggestion{"Always allow: Bash(ls)", "session"}));
  ASSERT_FALSE(session_->RespondPermission("req-a", "allow", true));
  Event resolved = UntilType("permission.resolved").back();
  EXPECT_EQ(resolved.behavior, "allow");
  EXPECT_EQ(resolved.always, std::optional<bool>(true));
  EXPECT_EQ(resolved.by, "client");
  // An answer for an id already answered is refused and writes nothing.
  EXPECT_EQ(session_->RespondPermission("req-a", "allow", false).text(),
            R"(claude: no pending permission request "req-a")");

  UntilType("permission.requested");
  // An "always" deny never forwards a rule that would mean "allow".
  ASSERT_FALSE(session_->RespondPermission("req-b", "deny", true));
  UntilType("turn.finished");
  std::vector<std::string> in = StdinLines(4);
  ASSERT_GE(in.size(), 4u);
  EXPECT_EQ(in[2],
            R"({"type":"control_response","response":{"subtype":"success","request_id":"req-a",)"
            R"("response":{"behavior":"allow","updatedInput":{"command":"ls"},)"
            R"("updatedPermissions":[{"behavior":"allow","destination":"localSettings",)"
            R"("rules":[{"ruleContent":"ls","toolName":"Bash"}],"type":"addRules"}]}}})");
  EXPECT_EQ(in[3],
            R"({"type":"control_response","response":{"subtype":"success","request_id":"req-b",)"
            R"("response":{"behavior":"deny","message":"The user declined this tool call.",)"
            R"("updatedPermissions":[{"behavior":"deny","destination":"localSettings",)"
            R"("rules":[{"ruleContent":"rm","toolName":"Bash"}],"type":"addRules"}]}}})");
}

TEST_F(FakeClaude, PlainDenyAndCancel) {
  Script(R"({"turns": [[{"permission": {"id": "r1", "input": {"command": "ls"}}},
                         {"permission": {"id": "r2", "input": {"command": "ls"}}},
                         {"result": {}}]]})");
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "x"}));
  UntilType("permission.requested");
  ASSERT_FALSE(session_->RespondPermission("r1", "deny", false));
  UntilType("permission.requested");
  ASSERT_FALSE(session_->RespondPermission("r2", "cancel", false));
  // The first answer's resolution may arrive after the second request: wait for r2's.
  Event resolved = Until([](const Event& e) {
                     return e.type == "permission.resolved" && e.request_id == "r2";
                   }).back();
  EXPECT_EQ(resolved.behavior, "cancel");
  EXPECT_EQ(resolved.always, std::optional<bool>(false));
  std::vector<std::string> in = StdinLines(4);
  const std::string deny =
      R"("response":{"behavior":"deny","message":"The user declined this tool call."}}})";
  ASSERT_GE(in.size(), 4u);
  EXPECT_NE(in[2].find(deny), std::string::npos) << in[2];
  EXPECT_NE(in[3].find(deny), std::string::npos) << in[3];
}

TEST_F(FakeClaude, ControlRequestsAndInterrupt) {
  Script(R"({"controls": {"set_permission_mode": {"error": "mode not allowed"},
                          "stop_task": "silent"},
             "turns": [[{"text": ["working"]}, {"sleep": 60}]]})");
  adapter_.control_timeout = std::chrono::milliseconds(500);
  Start();
  UntilType("session.started");
  EXPECT_FALSE(claude_->SetModel("opus"));
  EXPECT_FALSE(claude_->SetEffort(""));
  EXPECT_EQ(claude_->SetPermissionMode("plan").text(), "claude: mode not allowed");
  EXPECT_EQ(claude_->StopSubagent("t1").text(),
            "claude: no answer to kevro-stoptask-4 within 500ms");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "go"}));
  UntilType("message.assistant");
  ASSERT_FALSE(session_->Interrupt());
  ASSERT_FALSE(session_->Interrupt());
  Event finished = UntilType("turn.finished").back();
  EXPECT_EQ(finished.stop_reason, "interrupted");
  std::vector<std::string> in = StdinLines(8);
  ASSERT_GE(in.size(), 8u);
  EXPECT_EQ(
      in[1],
      R"({"type":"control_request","request_id":"kevro-model-1","request":{"subtype":"set_model","model":"opus"}})");
  EXPECT_EQ(
      in[2],
      R"({"type":"control_request","request_id":"kevro-effort-2","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":null}}})");
  EXPECT_EQ(
      in[6],
      R"({"type":"control_request","request_id":"kevro-interrupt-1","request":{"subtype":"interrupt"}})");
  EXPECT_EQ(
      in[7],
      R"({"type":"control_request","request_id":"kevro-interrupt-2","request":{"subtype":"interrupt"}})");
}

TEST_F(FakeClaude, ExitBeforeStartReportsTheStderrTail) {
  Script(R"({"on_start": [{"stderr": ["l1", "\u001b[31ml2 token=abc123secret\u001b[0m"]},
                          {"exit": 2}]})");
  Start();
  std::vector<Event> evs = Drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "session.error");
  EXPECT_EQ(evs[0].message, "claude exited with status 2 before it started: l1; l2 token=•••");
  EXPECT_EQ(evs[0].fatal, std::optional<bool>(true));
  EXPECT_EQ(claude_->ExitCode(), std::optional<int>(2));
  EXPECT_EQ(session_->Send(UserMessage{.text = "late"}), ErrSessionClosed);
}

TEST_F(FakeClaude, TenJunkLinesGiveOneNote) {
  std::string ten, nine;
  for (int i = 0; i < 10; ++i) ten += R"({"raw": "junk line\n"},)";
  for (int i = 0; i < 9; ++i) nine += R"({"raw": "junk line\n"},)";
  Script(R"({"on_start": [)" + ten + nine + R"({"emit": {"type": "command_lifecycle"}}]})");
  Start();
  std::vector<Event> evs = UntilType("session.started");
  // Ten in a row: one note; nine more then a line of a type this adapter does not know: none.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].type, "session.error");
  EXPECT_EQ(evs[0].message, "10 consecutive unparseable CLI lines");
  EXPECT_EQ(evs[0].fatal, std::optional<bool>(false));
}

bool Running(pid_t pid) {
  Result<procgroup::ProcStat> st = procgroup::ReadProcStat(pid);
  return st.ok() && st->Live();
}

TEST_F(FakeClaude, CloseEndsGrandchildrenEvenAfterSetsid) {
  Script(R"({"on_start": [{"spawn": "sleep 300"}, {"spawn": "sleep 300", "setsid": true}]})");
  Start();
  UntilType("session.started");
  std::vector<std::string> pids = Lines(dir_ / "pids");
  ASSERT_EQ(pids.size(), 2u);
  const pid_t cli = claude_->pid();
  ASSERT_FALSE(session_->Close());
  Drain();
  std::this_thread::sleep_for(seconds(3));
  for (const std::string& p : pids) EXPECT_FALSE(Running(std::stoi(p))) << "grandchild " << p;
  EXPECT_FALSE(Running(cli));
  EXPECT_FALSE(session_->Close());  // a second Close does nothing
}

TEST_F(FakeClaude, CLIThatStopsReadingNeverBlocksTheAdapter) {
  Script(R"({"on_start": [{"stop_reading": true},
      {"flood": {"count": 20000, "line": {"type": "stream_event", "event": {
        "type": "content_block_delta", "delta": {"type": "text_delta", "text": "x"}}}}},
      {"sleep": 120}]})");
  adapter_.write_timeout = std::chrono::milliseconds(300);
  Start();
  std::thread reader([this] { Until([](const Event& e) { return e.type == "session.error"; }); });
  // Each line is larger than the pipe holds, so the first write cannot finish.
  Error err;
  for (int i = 0; i < 3 && !err; ++i)
    err = session_->Send(UserMessage{.text = std::string(256 * 1024, 'y')});
  reader.join();
  EXPECT_NE(err.text().find("claude: write stdin: the CLI has not read its input for 300ms"),
            std::string::npos)
      << err.text();
  bool noted = false;
  for (const Event& e : all_) {
    noted |= e.type == "session.error" && e.fatal == std::optional<bool>(false) &&
             e.message.find("has not read its input") != std::string::npos;
  }
  EXPECT_TRUE(noted);
  // Half a line went out, so nothing more is written; Close still ends it all.
  EXPECT_EQ(session_->Send(UserMessage{.text = "more"}), ErrSessionClosed);
  // The consumer keeps reading while Close runs, as the server's event pump does.
  auto start = std::chrono::steady_clock::now();
  std::thread drain([this] { Drain(); });
  EXPECT_FALSE(session_->Close());
  drain.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWait);
}

TEST_F(FakeClaude, OverlongLineEndsTheSessionAndTheChild) {
  Script(R"({"on_start": [{"raw": ")" + std::string(9 * 1024 * 1024, 'a') +
         R"(\n"}, {"sleep": 120}]})");
  Start();
  std::vector<Event> evs = Drain();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs[0].type, "session.error");
  EXPECT_EQ(evs[0].message, "reading CLI output: a line is longer than 8 MiB");
  EXPECT_EQ(evs[0].fatal, std::optional<bool>(true));
  EXPECT_TRUE(session_->Events().drained());  // done without a Close
}

TEST_F(FakeClaude, SteerEchoJoinsTheRunningTurn) {
  Script(R"({"turns": [[{"text": ["a"]}, {"await": "user"}, {"sleep": 0.2}, {"result": {}}]]})");
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "first"}));
  UntilType("message.assistant");
  UserMessage steer;
  steer.text = "also this";
  steer.ref = "ref-1";
  steer.origin = "user";
  ASSERT_FALSE(claude_->Steer(steer));
  Event user = UntilType("message.user").back();
  EXPECT_EQ(user.text, "also this");
  EXPECT_EQ(user.ref, "ref-1");
  EXPECT_EQ(user.steered, std::optional<bool>(true));
  EXPECT_EQ(user.message_id, "");
  UntilType("turn.finished");
}

TEST_F(FakeClaude, SilentCLIGetsOneNote) {
  Script(R"({"turns": [[{"sleep": 120}]]})");
  adapter_.silence_timeout = std::chrono::milliseconds(300);
  Start();
  UntilType("session.started");
  ASSERT_FALSE(session_->Send(UserMessage{.text = "hello?"}));
  Event note = UntilType("session.error").back();
  EXPECT_EQ(note.reason, "cli_silent");
  EXPECT_EQ(note.fatal, std::optional<bool>(false));
}

TEST_F(FakeClaude, StartFailure) {
  adapter_.binary = (dir_ / "no-such-claude").string();
  Result<std::shared_ptr<Session>> s = adapter_.Start(Context::Background(), spec_);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with("claude: start " + adapter_.binary + ": "))
      << s.error().text();
}

}  // namespace
}  // namespace rorara::agent::claude

namespace rorara::agent::claude {
namespace {

// What a person watches during a turn, from a scripted CLI: the account's windows, the
// model catalog, per-turn cost and the pool-out of a rejected limit.
TEST_F(FakeClaude, LimitsCatalogAndTurnFigures) {
  std::string models = "[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) models += ",";
    models += "{\"value\":\"m" + std::to_string(i) + "\"";
    if (i != 3) models += ",\"displayName\":\"M" + std::to_string(i) + "\"";
    if (i == 1) models += ",\"supportsFastMode\":true";
    models += "}";
  }
  models += "]";
  Script(R"({"models": )" + models + R"(, "turns": [
    [{"emit": {"type": "rate_limit_event", "rate_limit_info": {"status": "allowed",
       "unifiedWindows": {
         "seven_day_overage_included": {"utilization": 0.3, "resetsAt": 1767830400},
         "five_hour": {"utilization": 0.125, "resetsAt": 1767225600},
         "seven_day": {"utilization": 0.1, "resetsAt": 1767830400}}}}},
     {"text": ["a"]}, {"result": {"total_cost_usd": 0.25}}],
    [{"text": ["b"]}, {"result": {"total_cost_usd": 0.75}}],
    [{"emit": {"type": "rate_limit_event", "rate_limit_info": {"status": "rejected",
       "rateLimitType": "five_hour", "resetsAt": 1767225600}}},
     {"result": {"is_error": true, "subtype": "error_during_execution", "total_cost_usd": 0.75}}]
  ]})");
  Start();
  UntilType("session.started");
  std::optional<CatalogUpdate> cat = claude_->CatalogUpdates().RecvFor(kWait);
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->models.size(), 32u);  // the nameless m3 gives none, the rest stop at 32
  EXPECT_EQ(cat->models[1].speeds, (std::vector<std::string>{"normal", "fast"}));
  EXPECT_TRUE(cat->models[0].speeds.empty());
  EXPECT_EQ(cat->models[3].value, "m4");
  EXPECT_EQ(cat->models.back().value, "m32");

  ASSERT_FALSE(session_->Send(UserMessage{.text = "one"}));
  std::optional<AccountUpdate> acct = claude_->AccountUpdates().RecvFor(kWait);
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->source, "stream");
  ASSERT_EQ(acct->windows.size(), 3u);
  EXPECT_EQ(acct->windows[0].id, "five_hour");
  EXPECT_DOUBLE_EQ(acct->windows[0].used_pct, 12.5);
  EXPECT_EQ(acct->windows[2].label, "Weekly Fable");
  EXPECT_NEAR(UntilType("turn.finished").back().cost_usd.value_or(-1), 0.25, 1e-9);

  ASSERT_FALSE(session_->Send(UserMessage{.text = "two"}));
  EXPECT_NEAR(UntilType("turn.finished").back().cost_usd.value_or(-1), 0.5, 1e-9);

  ASSERT_FALSE(session_->Send(UserMessage{.text = "three"}));
  Event out = UntilType("turn.finished").back();
  EXPECT_EQ(out.is_error, std::optional<bool>(true));
  ASSERT_TRUE(out.pool_out.has_value());
  EXPECT_EQ(out.pool_out->reason, "limit");
  EXPECT_EQ(out.pool_out->window, "five_hour");
  EXPECT_EQ(out.pool_out->resets_at, 1767225600);
}

}  // namespace
}  // namespace rorara::agent::claude

namespace rorara::agent::claude {
namespace {

// Switches count their request ids across kinds, and a CLI that never answers is given the
// full ten seconds.
TEST_F(FakeClaude, SwitchWithoutAnswerWaitsTenSeconds) {
  Script(R"({"controls": {"set_model": [{}, {}, "silent"]}})");
  Start();
  UntilType("session.started");
  EXPECT_FALSE(claude_->SetModel("sonnet"));
  EXPECT_FALSE(claude_->SetEffort("high"));
  EXPECT_FALSE(claude_->SetSpeed("fast"));
  EXPECT_FALSE(claude_->SetModel("opus"));
  EXPECT_EQ(claude_->SetModel("haiku").text(), "claude: no answer to kevro-model-5 within 10s");
  std::vector<std::string> in = StdinLines(6);
  ASSERT_GE(in.size(), 6u);
  EXPECT_EQ(
      in[2],
      R"({"type":"control_request","request_id":"kevro-effort-2","request":{"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}}})");
  EXPECT_EQ(
      in[3],
      R"({"type":"control_request","request_id":"kevro-speed-3","request":{"subtype":"apply_flag_settings","settings":{"fastMode":true}}})");
}

}  // namespace
}  // namespace rorara::agent::claude
