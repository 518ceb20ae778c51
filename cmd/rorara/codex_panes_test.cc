// Codex agent panes against the built daemon, with the fake app server first on PATH as
// `codex`: pane.create starts it, the pane stream shows the session and its turns, and a
// command approval goes to the client and its answer back to the app server.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::TempDir;

constexpr char kTab[] = "t_000000000001";

class CodexPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    fake_ = dir_.path() + "/fake";
    fifo_ = dir_.path() + "/commands";
    fs::create_directories(bin_);
    fs::create_directories(fake_);
    fs::create_directories(dir_.path() + "/work");
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  // The fake app server first on PATH as codex; scenario (JSON) changes what it does.
  void Start(const std::string& scenario = "{}") {
    std::ofstream(dir_.path() + "/scenario.json") << scenario;
    std::string wrapper = bin_ + "/codex";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CODEX_DIR=" << fake_
                           << " FAKE_CODEX_SCENARIO=" << dir_.path() << "/scenario.json"
                           << " FAKE_CODEX_FIFO=" << fifo_ << " exec python3 "
                           << RORARA_SOURCE_DIR
                           << "/internal/agent/codex/testdata/fake_codex.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    std::vector<std::string> env = daemontest::DaemonEnv(dir_.path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    d_.emplace(RORARA_BINARY, dir_.path(), env);
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\","
           "\"cwd\":"
        << Quoted(dir_.path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
        << "\",\"name\":\"main\",\"panes\":[]}]}],\"settings\":{}}";
    ASSERT_TRUE(d_->Start()) << d_->child().err();
  }

  // A Codex pane with no first message; its id.
  std::string Create(Control& c) {
    std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                              R"(","kind":"agent","agent":{"vendor":"codex","permission_mode":"manual"}})");
    std::string id = Field(r, {"result", "pane", "id"});
    EXPECT_FALSE(id.empty()) << r << d_->child().err();
    return id;
  }

  // Tells the fake to write line to the daemon as the app server.
  void Tell(const std::string& line) { std::ofstream(fifo_) << R"({"send":)" << line << "}\n"; }

  // Waits until a line the fake read holds part.
  bool FakeRead(const std::string& part, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream io(daemontest::ReadFile(fake_ + "/io.jsonl"));
      for (std::string l; std::getline(io, l);) {
        if (Field(l, {"dir"}) == "in" && Field(l, {"line"}).find(part) != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // How many answers to its request with this raw id the fake read.
  size_t AnswersRead(const std::string& raw_id) {
    const std::string head = R"({"jsonrpc":"2.0","id":)" + raw_id + ",";
    size_t n = 0;
    std::istringstream io(daemontest::ReadFile(fake_ + "/io.jsonl"));
    for (std::string l; std::getline(io, l);) {
      if (Field(l, {"dir"}) == "in" && Field(l, {"line"}).starts_with(head)) ++n;
    }
    return n;
  }

  TempDir dir_;
  std::string bin_, fake_, fifo_;
  std::optional<daemontest::Daemon> d_;
};

TEST_F(CodexPaneTest, CreateStartsTheAppServerAndASendFinishesATurn) {
  Start(R"({"turn":{"text":["Hel","lo"]}})");
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto started = s.Type("session.started");
  ASSERT_TRUE(started) << d_->child().err();
  EXPECT_FALSE(Field(started->json, {"session_id"}).empty()) << started->json;
  std::string runs = daemontest::ReadFile(fake_ + "/runs.jsonl");
  EXPECT_NE(runs.find(R"("app-server")"), std::string::npos) << runs;

  s.Send(R"({"type":"send","text":"say hello"})");
  auto user = s.Type("message.user");
  ASSERT_TRUE(user) << d_->child().err();
  EXPECT_EQ(Field(user->json, {"text"}), "say hello");
  auto finished = s.Type("turn.finished");
  ASSERT_TRUE(finished) << d_->child().err();
  EXPECT_TRUE(FakeRead(R"("method":"turn/start")"));
  EXPECT_TRUE(FakeRead("say hello"));
  bool replied = false;
  for (auto m = s.Type("message.assistant", 0s); m; m = s.Type("message.assistant", 0s)) {
    if (Field(m->json, {"streaming"}) == "false" && m->json.find(R"("text":"Hello")") != std::string::npos) {
      replied = true;
    }
  }
  EXPECT_TRUE(replied) << "no final assistant message \"Hello\" before turn.finished";
}

TEST_F(CodexPaneTest, CommandApprovalGoesToTheClientAndItsAnswerBack) {
  Start(R"({"turn":{"hold":true}})");
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto started = s.Type("session.started");
  ASSERT_TRUE(started) << d_->child().err();
  const std::string th = Field(started->json, {"session_id"});
  s.Send(R"({"type":"send","text":"clean up"})");
  ASSERT_TRUE(s.Type("usage")) << d_->child().err();  // the held turn's last output

  Tell(R"({"jsonrpc":"2.0","id":7,"method":"item/commandExecution/requestApproval","params":{"threadId":")" +
       th + R"(","turnId":"turn-1","itemId":"c2","command":"rm -rf build","cwd":)" +
       Quoted(dir_.path() + "/work") +
       R"(,"reason":"clean","availableDecisions":["accept","cancel"],"proposedExecpolicyAmendment":["rm","-rf"]}})");
  auto asked = s.Type("permission.requested");
  ASSERT_TRUE(asked) << d_->child().err();
  EXPECT_EQ(Field(asked->json, {"request_id"}), "7") << asked->json;
  EXPECT_EQ(Field(asked->json, {"tool"}), "Bash") << asked->json;
  EXPECT_EQ(Field(asked->json, {"summary"}), "rm -rf build") << asked->json;

  const std::string answer = R"({"type":"permission","request_id":"7","behavior":"allow","always":true})";
  s.Send(answer);
  EXPECT_TRUE(FakeRead(R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})"))
      << daemontest::ReadFile(fake_ + "/io.jsonl");
  auto resolved = s.Type("permission.resolved");
  ASSERT_TRUE(resolved) << d_->child().err();
  EXPECT_EQ(Field(resolved->json, {"request_id"}), "7");
  EXPECT_EQ(Field(resolved->json, {"behavior"}), "allow");
  EXPECT_EQ(Field(resolved->json, {"by"}), "client");

  // A second answer finds nothing pending: the daemon logs it, and the app server reads no
  // second answer nor the stream a second resolution.
  s.frames.clear();
  s.Send(answer);
  EXPECT_TRUE(d_->child().WaitForErr("kevro: agent pane " + id +
                                     R"(: permission answer: codex: no pending permission request "7")"))
      << d_->child().err();
  std::ofstream(fifo_) << R"({"complete":"turn-1"})" << "\n";
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  EXPECT_FALSE(s.Type("permission.resolved", 0s));
  for (const auto& f : s.frames) EXPECT_EQ(f.find("no pending"), std::string::npos) << f;
  EXPECT_EQ(AnswersRead("7"), 1u) << daemontest::ReadFile(fake_ + "/io.jsonl");
}

// A steer into a running Codex turn goes out as turn/steer, in the background of the stream,
// and the session's own echo settles it; the interrupt ends the turn stopped by the person.
TEST_F(CodexPaneTest, ASteerJoinsTheRunningTurn) {
  Start(R"({"turn":{"hold":true}})");
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("session.started")) << d_->child().err();
  s.Send(R"({"type":"send","text":"work"})");
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  s.Send(R"({"type":"steer","text":"also X","ref":"r1"})");
  EXPECT_TRUE(FakeRead(R"("method":"turn/steer")"));
  std::optional<Ev> joined;
  for (auto m = s.Type("message.user"); m; m = s.Type("message.user")) {
    if (Field(m->json, {"text"}) == "also X") {
      joined = m;
      break;
    }
  }
  ASSERT_TRUE(joined) << d_->child().err();
  EXPECT_EQ(Field(joined->json, {"steered"}), "true") << joined->json;
  EXPECT_EQ(Field(joined->json, {"ref"}), "r1");
  EXPECT_TRUE(d_->child().WaitForErr("steer accepted by CLI"));
  s.Send(R"({"type":"interrupt"})");
  auto stopped = s.Type("turn.finished");
  ASSERT_TRUE(stopped) << d_->child().err();
  EXPECT_EQ(Field(stopped->json, {"interrupted_by"}), "user") << stopped->json;
}

}  // namespace
}  // namespace rorara::cmd
