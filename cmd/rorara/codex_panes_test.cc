// Codex agent panes against the built daemon, with the fake app server first on PATH as
// `codex`: pane.create starts it, the pane stream shows the session and its turns, and a
// command approval goes to the client and its answer back to the app server.
#include <sys/stat.h>

#include <algorithm>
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
  void Start(const std::string& scenario = "{}", const std::vector<std::string>& extra_env = {},
             const std::string& panes = "") {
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
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    d_.emplace(RORARA_BINARY, dir_.path(), env);
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\","
           "\"cwd\":"
        << Quoted(dir_.path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
        << "\",\"name\":\"main\",\"panes\":[" << panes << "]}]}],\"settings\":{}}";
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

  // A new Codex pane with its stream open once the session started; its id, and the thread
  // in *thread.
  std::string Opened(Control& c, Stream& s, std::string* thread = nullptr) {
    std::string id = Create(c);
    EXPECT_EQ(s.Open(d_->port(), id), 101);
    auto started = s.Type("session.started");
    EXPECT_TRUE(started) << d_->child().err();
    if (thread && started) *thread = Field(started->json, {"session_id"});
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

  // The lines the fake read, in order.
  std::vector<std::string> InLines() {
    std::vector<std::string> out;
    std::istringstream io(daemontest::ReadFile(fake_ + "/io.jsonl"));
    for (std::string l; std::getline(io, l);) {
      if (Field(l, {"dir"}) == "in") out.push_back(Field(l, {"line"}));
    }
    return out;
  }
  size_t Count(const std::string& method) {
    size_t n = 0;
    for (const std::string& l : InLines()) n += Field(l, {"method"}) == method;
    return n;
  }
  // The capacity recovery of the pane as state.get shows it.
  std::string Recovery(Control& c, const std::string& pane, const std::string& key) {
    std::string st = c.Request(R"({"type":"state.get"})");
    return Field(PaneIn(Field(st, {"result"}), pane), {"agent", "capacity_recovery", key});
  }
  std::string Continue(Control& c, const std::string& pane, const std::string& recovery) {
    std::string body = R"({"type":"agent.capacity.continue","pane_id":")" + pane + "\"";
    if (!recovery.empty()) body += R"(,"recovery_id":")" + recovery + "\"";
    return c.Request(body + "}");
  }

  // A Codex home of saved conversations: u1 (named "My chat" in the index) and u2 (a newer
  // day, prompt "second try") recorded in the workspace folder, u3 in "/other".
  std::string SavedHome() {
    const std::string home = dir_.path() + "/codex-home";
    auto rollout = [&](const std::string& day, const std::string& id, const std::string& cwd,
                       const std::string& prompt) {
      const std::string folder = home + "/sessions/2025/01/" + day;
      fs::create_directories(folder);
      std::ofstream(folder + "/rollout-2025-01-" + day + "T10-00-00-" + id + ".jsonl")
          << R"({"timestamp":"t","type":"session_meta","payload":{"id":")" << id
          << R"(","cwd":)" << Quoted(cwd) << R"(,"cli_version":"0.162.0"}})" << "\n"
          << R"({"timestamp":"t","type":"event_msg","payload":{"type":"task_started","turn_id":"t1"}})" << "\n"
          << R"({"timestamp":"t","type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","id":"u1","content":[{"type":"text","text":")"
          << prompt << R"("}]}}})" << "\n"
          << R"({"timestamp":"t","type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","id":"a1","content":[{"type":"text","text":"hi there"}]}}})" << "\n"
          << R"({"timestamp":"t","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1"}})" << "\n";
    };
    rollout("02", kU1, dir_.path() + "/work", "hello");
    rollout("03", kU2, dir_.path() + "/work", "second try");
    rollout("01", kU3, "/other", "elsewhere");
    std::ofstream(home + "/session_index.jsonl")
        << R"({"id":")" << kU1 << R"(","thread_name":"My chat","updated_at":"2025-01-02T10:05:00Z"})" << "\n";
    return home;
  }
  std::string Rollout(const std::string& day, const std::string& id) {
    return dir_.path() + "/codex-home/sessions/2025/01/" + day + "/rollout-2025-01-" + day +
           "T10-00-00-" + id + ".jsonl";
  }
  static constexpr char kU1[] = "11111111-1111-4111-8111-111111111111";
  static constexpr char kU2[] = "22222222-2222-4222-8222-222222222222";
  static constexpr char kU3[] = "33333333-3333-4333-8333-333333333333";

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

const std::vector<std::string> kE2E = {"KEVRO_E2E=1", "KEVRO_E2E_CAPACITY_WAIT_MS=100"};

// A turn whose compaction fails at capacity is retried five times by the daemon without the
// prompt, and then the person's Continue starts a new turn in the same conversation.
TEST_F(CodexPaneTest, CapacityRetriesThenContinue) {
  Start(R"({"capacity":{"failTurns":1}})", kE2E);
  Control c(d_->port());
  Stream s;
  std::string id = Opened(c, s);
  // The MCP observer of the spawn has the configuration read between the handshake and the
  // thread.
  std::vector<std::string> methods;
  std::string config_read;
  for (const std::string& l : InLines()) {
    methods.push_back(Field(l, {"method"}));
    if (methods.back() == "config/read") config_read = l;
  }
  auto at = [&](const std::string& m) {
    return std::find(methods.begin(), methods.end(), m) - methods.begin();
  };
  EXPECT_LT(at("initialized"), at("config/read"));
  EXPECT_LT(at("config/read"), at("thread/start"));
  EXPECT_EQ(Field(config_read, {"params", "includeLayers"}), "true") << config_read;
  EXPECT_EQ(Field(config_read, {"params", "cwd"}), dir_.path() + "/work") << config_read;

  s.Send(R"({"type":"send","text":"compact me"})");
  auto offer = s.Until([](const Ev& e) {
    return e.type == "session.error" && !Field(e.json, {"capacity_recovery_id"}).empty();
  });
  ASSERT_TRUE(offer) << d_->child().err();
  EXPECT_EQ(Field(offer->json, {"fatal"}), "false");
  EXPECT_EQ(Field(offer->json, {"message"}),
            "Context compaction is still at capacity after 5/5 retries. The failed turn was not "
            "resumed. Continue starts a new turn in this conversation.");
  std::vector<std::string> reports;
  for (const Ev& e : s.events) {
    if (e.type != "session.error") continue;
    EXPECT_NE(Field(e.json, {"fatal"}), "true") << e.json;
    const std::string m = Field(e.json, {"message"});
    if (m.find("ompaction") != std::string::npos) reports.push_back(m);
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) {
    want.push_back("Codex compaction is at capacity. Waiting 60 seconds before retry " +
                   std::to_string(i) + "/5.");
    want.push_back("Retrying Codex compaction " + std::to_string(i) + "/5.");
  }
  want.push_back(Field(offer->json, {"message"}));
  EXPECT_EQ(reports, want);
  const std::string rid = Field(offer->json, {"capacity_recovery_id"});
  EXPECT_TRUE(WaitFor([&] { return Recovery(c, id, "state") == "eligible"; }))
      << c.Request(R"({"type":"state.get"})");
  EXPECT_EQ(Recovery(c, id, "id"), rid);
  EXPECT_EQ(Count("turn/start"), 1u);
  // Each compaction request follows a live-state read of the thread, without its turns.
  std::string last;
  for (const std::string& l : InLines()) {
    const std::string m = Field(l, {"method"});
    if (m == "thread/compact/start") {
      EXPECT_EQ(Field(last, {"method"}), "thread/read") << last;
      EXPECT_EQ(Field(last, {"params", "includeTurns"}), "false") << last;
    }
    if (!m.empty()) last = l;
  }

  std::string r = Continue(c, id, "");
  EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "recovery_id is required") << r;
  r = Continue(c, id, "cr_000000000000000000000000");
  EXPECT_EQ(Field(r, {"error", "code"}), "invalid_state") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "Continue is not available: this recovery is no longer the session's current one");
  EXPECT_EQ(Field(r, {"error", "data", "reason"}), "stale") << r;
  Control old(d_->port(), 1);
  r = Continue(old, id, rid);
  EXPECT_EQ(Field(r, {"error", "message"}), "agent.capacity.continue requires protocol 2") << r;
  std::string term = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                               R"(","kind":"terminal","command":["/bin/sleep","600"]})");
  r = Continue(c, Field(term, {"result", "pane", "id"}), rid);
  EXPECT_EQ(Field(r, {"error", "message"}), "agent.capacity.continue requires an agent pane") << r;

  r = Continue(c, id, rid);
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  EXPECT_TRUE(FakeRead(R"("text":"Continue")")) << daemontest::ReadFile(fake_ + "/io.jsonl");
  EXPECT_TRUE(WaitFor([&] { return Recovery(c, id, "state") == "consumed"; }));
  r = Continue(c, id, rid);
  EXPECT_EQ(Field(r, {"error", "message"}), "Continue is not available: it was already used") << r;
  EXPECT_EQ(Field(r, {"error", "data", "reason"}), "consumed") << r;
  EXPECT_EQ(Count("turn/start"), 2u);
}

// A CLI that is not qualified for recovery only records the failure; Continue says why not.
TEST_F(CodexPaneTest, CapacityOnAnUnqualifiedCLI) {
  Start(R"({"version":"0.163.0","capacity":{"failTurns":1}})", kE2E);
  Control c(d_->port());
  Stream s;
  std::string id = Opened(c, s);
  s.Send(R"({"type":"send","text":"compact me"})");
  ASSERT_TRUE(WaitFor([&] { return Recovery(c, id, "state") == "unsupported"; }))
      << c.Request(R"({"type":"state.get"})");
  std::string r = Continue(c, id, Recovery(c, id, "id"));
  EXPECT_EQ(Field(r, {"error", "message"}),
            "Continue is not available: this Codex CLI is not qualified for it")
      << r;
  EXPECT_EQ(Count("thread/compact/start"), 0u);
}

// A send while a retry compaction runs cancels the retries but is not sent: the compaction
// may still be running.
TEST_F(CodexPaneTest, ASendDuringARetryIsRefused) {
  Start(R"({"capacity":{"failTurns":1,"retries":["hold"]}})", kE2E);
  Control c(d_->port());
  Stream s;
  std::string id = Opened(c, s);
  s.Send(R"({"type":"send","text":"compact me"})");
  auto message = [](const std::string& text) {
    return [text](const Ev& e) {
      return e.type == "session.error" && Field(e.json, {"message"}).find(text) != std::string::npos;
    };
  };
  ASSERT_TRUE(s.Until(message("Retrying Codex compaction 1/5."))) << d_->child().err();
  ASSERT_TRUE(FakeRead(R"("method":"thread/compact/start")"));
  s.Send(R"({"type":"send","text":"too early"})");
  EXPECT_TRUE(s.Until(message("Automatic compaction retries cancelled. Waiting for Codex to "
                              "confirm that compaction ended.")))
      << d_->child().err();
  EXPECT_TRUE(s.Until(message("Codex compaction may still be running; the prompt was not sent. "
                              "Wait for Codex to finish before sending it again")))
      << d_->child().err();
  EXPECT_EQ(Count("turn/start"), 1u);
}

// A denial of Codex's own reviewer, approved once from the pane stream after the turn: the
// approval goes to the app server and the agent is asked to retry; a stale review says so.
TEST_F(CodexPaneTest, ReviewApproveAndDismissOnThePaneStream) {
  Start(R"({"turn":{"hold":true},"methods":{"thread/approveGuardianDeniedAction":{"result":{}}}})");
  Control c(d_->port());
  Stream s;
  std::string th;
  std::string id = Opened(c, s, &th);
  s.Send(R"({"type":"send","text":"clean up"})");
  ASSERT_TRUE(s.Type("usage")) << d_->child().err();
  Tell(R"({"jsonrpc":"2.0","method":"item/autoApprovalReview/completed","params":{"threadId":")" +
       th +
       R"(","turnId":"turn-1","startedAtMs":100,"completedAtMs":200,"reviewId":"r1","targetItemId":"c7","decisionSource":"agentReviewer","review":{"status":"denied","riskLevel":"high","userAuthorization":"low","rationale":"risky"},"action":{"type":"execve","source":"shell","program":"/bin/rm","argv":["rm","-rf","build"],"cwd":"/w"}}})");
  auto denied = s.Until([](const Ev& e) {
    return e.type == "review.updated" && Field(e.json, {"status"}) == "denied";
  });
  ASSERT_TRUE(denied) << d_->child().err();
  EXPECT_EQ(Field(denied->json, {"approvable"}), "true") << denied->json;
  const std::string rid = Field(denied->json, {"review_id"});
  EXPECT_TRUE(rid.starts_with("review-") && rid.size() == 7 + 26 + 2) << rid;
  std::ofstream(fifo_) << R"({"complete":"turn-1"})" << "\n";
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();

  s.Send(R"({"type":"review_approve","review_id":")" + rid + "\"}");
  ASSERT_TRUE(FakeRead(R"("method":"thread/approveGuardianDeniedAction")"));
  for (const std::string& l : InLines()) {
    if (Field(l, {"method"}) != "thread/approveGuardianDeniedAction") continue;
    EXPECT_EQ(Field(l, {"params", "threadId"}), th) << l;
    const std::string event = Field(l, {"params", "event"});
    EXPECT_LT(event.find(R"("action")"), event.find(R"("reviewId")")) << event;  // keys sorted
  }
  auto approved = s.Until([](const Ev& e) {
    return e.type == "review.updated" && Field(e.json, {"person_approved"}) == "true";
  });
  EXPECT_TRUE(approved) << d_->child().err();
  auto retry = s.Until([](const Ev& e) {
    return e.type == "message.user" &&
           Field(e.json, {"text"}) == "Approved the denied action once. Retry it.";
  });
  EXPECT_TRUE(retry) << d_->child().err();
  EXPECT_TRUE(FakeRead("Approved the denied action once. Retry it."));
  s.Send(R"({"type":"review_approve","review_id":")" + rid + "\"}");
  EXPECT_TRUE(s.Until([](const Ev& e) {
    return e.type == "review.updated" &&
           Field(e.json, {"approve_error"}) == "This action was already approved once.";
  })) << d_->child().err();

  s.Send(R"({"type":"review_approve","review_id":"review-unknown"})");
  auto stale = s.Until([](const Ev& e) {
    return e.type == "review.updated" && Field(e.json, {"review_id"}) == "review-unknown";
  });
  ASSERT_TRUE(stale) << d_->child().err();
  EXPECT_EQ(Field(stale->json, {"approvable"}), "false");
  EXPECT_EQ(Field(stale->json, {"status"}), "denied");
  EXPECT_EQ(Field(stale->json, {"approve_error"}),
            "This denial is no longer current, so it cannot be approved.");
  EXPECT_EQ(Field(stale->json, {"dismissed"}), "");
  s.Send(R"({"type":"review_dismiss","review_id":"review-unknown"})");
  auto gone = s.Until([](const Ev& e) {
    return e.type == "review.updated" && Field(e.json, {"review_id"}) == "review-unknown" &&
           Field(e.json, {"dismissed"}) == "true";
  });
  EXPECT_TRUE(gone) << d_->child().err();
}

// Sends and steers to a Codex pane pass one ordered queue: a stop drops what still waits.
TEST_F(CodexPaneTest, AStopDropsTheSteersStillQueued) {
  Start(R"({"turn":{"hold":true},"methods":{"turn/steer":{"delayMs":2000}}})");
  Control c(d_->port());
  Stream s;
  std::string id = Opened(c, s);
  s.Send(R"({"type":"send","text":"work"})");
  ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
  s.Send(R"({"type":"steer","text":"first steer"})");
  ASSERT_TRUE(FakeRead("first steer"));
  s.Send(R"({"type":"steer","text":"second steer"})");
  s.Send(R"({"type":"interrupt"})");
  auto dropped = s.Until([](const Ev& e) {
    return e.type == "session.error" &&
           Field(e.json, {"message"}) ==
               "a prompt you sent was never delivered: the turn was stopped before it was sent";
  });
  ASSERT_TRUE(dropped) << d_->child().err();
  EXPECT_EQ(Field(dropped->json, {"fatal"}), "false");
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  EXPECT_FALSE(FakeRead("second steer", 1s)) << daemontest::ReadFile(fake_ + "/io.jsonl");
}

TEST_F(CodexPaneTest, SavedConversationsAreListedInventoriedAndDeletedWithProof) {
  const std::string home = SavedHome();
  // A stopped pane holds u2.
  Start("{}", {"CODEX_HOME=" + home},
        R"({"id":"p_000000000009","kind":"agent","cwd":)" + Quoted(dir_.path() + "/work") +
            R"(,"status":"exited","exit_code":0,"agent":{"vendor":"codex","session_id":")" + kU2 +
            R"("}})");
  Control c(d_->port());
  const std::string list =
      R"({"type":"agent.sessions","workspace_id":"w_000000000001","vendor":"codex"})";
  std::string r = c.Request(list);
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "session_id"}), kU2) << r;
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "title"}), "second try") << r;
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "pane_id"}), "p_000000000009") << r;
  EXPECT_NE(r.find(std::string(R"({"session_id":")") + kU1 +
                   R"(","title":"My chat","updated_at":1735812300000,"turns":1,"capabilities":["delete_saved"]})"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find(kU3), std::string::npos) << r;

  r = c.Request(R"({"type":"codex.conversations"})");
  EXPECT_EQ(Field(r, {"result", "truncated"}), "false") << r;
  EXPECT_EQ(Field(r, {"result", "incomplete"}), "false") << r;
  EXPECT_EQ(Field(r, {"result", "source"}), "codex_home_sessions") << r;
  std::string other;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Field(r, {"result", "conversations", std::to_string(i), "live_elsewhere"}), "unknown") << r;
    if (Field(r, {"result", "conversations", std::to_string(i), "session_id"}) == kU3) {
      other = Field(r, {"result", "conversations", std::to_string(i), "folder"});
    }
    const bool held = Field(r, {"result", "conversations", std::to_string(i), "session_id"}) == kU2;
    EXPECT_EQ(Field(r, {"result", "conversations", std::to_string(i), "tracked"}), held ? "true" : "false") << r;
  }
  EXPECT_EQ(other, "/other") << r;
  std::ofstream(home + "/sessions/2025/01/02/notes.txt") << "x";
  EXPECT_EQ(Field(c.Request(R"({"type":"codex.conversations"})"), {"result", "incomplete"}), "true");

  struct Refusal {
    std::string body, code, message;
  };
  const std::string del = R"({"type":"agent.session.delete","workspace_id":"w_000000000001","vendor":"codex","session_id":")";
  const Refusal refusals[] = {
      {del + kU1 + R"(","confirm":false})", "bad_request",
       "workspace_id, vendor, valid session_id and confirm: true are required"},
      {del + kU3 + R"(","confirm":true})", "not_found", "saved conversation not found in this workspace"},
      {del + kU2 + R"(","confirm":true})", "conflict",
       "archive the session before deleting its saved conversation"},
      {R"({"type":"codex.conversations","vendor":"codex"})", "bad_request",
       "codex.conversations takes no workspace or vendor parameter"},
  };
  for (const Refusal& f : refusals) {
    std::string got = c.Request(f.body);
    EXPECT_EQ(Field(got, {"error", "code"}), f.code) << f.body << " " << got;
    EXPECT_EQ(Field(got, {"error", "message"}), f.message) << f.body << " " << got;
  }
  EXPECT_EQ(daemontest::ReadFile(fake_ + "/runs.jsonl"), "");  // no app server for a refusal

  r = c.Request(del + kU1 + R"(","confirm":true})");
  EXPECT_EQ(Field(r, {"result"}), R"({"deleted":true})") << r << d_->child().err();
  EXPECT_FALSE(fs::exists(Rollout("02", kU1)));
  std::vector<std::string> methods;
  for (const std::string& l : InLines()) methods.push_back(Field(l, {"method"}));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/delete"}));
  EXPECT_EQ(c.Request(list).find(kU1), std::string::npos);

  // An app server that acknowledges but keeps the file: not verified, and logged.
  std::ofstream(dir_.path() + "/scenario.json") << R"({"keepRollout":true})";
  r = c.Request(R"({"type":"agent.session.delete","workspace_id":"w_000000000001","vendor":"codex","session_id":"44444444-4444-4444-8444-444444444444","confirm":true})");
  EXPECT_EQ(Field(r, {"error", "code"}), "not_found") << r;
  fs::copy_file(Rollout("03", kU2), Rollout("03", "55555555-5555-4555-8555-555555555555"));
  r = c.Request(del + "55555555-5555-4555-8555-555555555555" + R"(","confirm":true})");
  EXPECT_EQ(Field(r, {"error", "code"}), "internal") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "saved conversation deletion was not verified; the conversation may still exist");
  EXPECT_TRUE(WaitFor([&] {
    return d_->child().err().find(
               "deletion was acknowledged but saved conversation remains; deletion not verified") !=
           std::string::npos;
  })) << d_->child().err();
}

TEST_F(CodexPaneTest, ARenameNamesTheThreadAndAnEmptyRolloutIsNamedLater) {
  Start();
  Control c(d_->port());
  Stream s;
  std::string th;
  std::string id = Opened(c, s, &th);
  std::string r = c.Request(R"({"type":"pane.rename","pane_id":")" + id + R"(","title":"Fix login"})");
  EXPECT_EQ(Field(r, {"error", "message"}), "") << r;
  EXPECT_TRUE(FakeRead(R"("params":{"threadId":")" + th + R"(","name":"Fix login"})"));
  r = c.Request(R"({"type":"pane.rename","pane_id":")" + id + R"(","title":""})");
  EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "Codex cannot clear a session title through its current app-server API");
}

TEST_F(CodexPaneTest, ATitleTheRolloutCannotTakeYetIsPushedSixTimesMoreThenReported) {
  Start(R"({"methods":{"thread/name/set":{"error":{"code":-32603,"message":"Rollout for thread TH is empty"}}}})");
  Control c(d_->port());
  Stream s;
  std::string id = Opened(c, s);
  std::string r = c.Request(R"({"type":"pane.rename","pane_id":")" + id + R"(","title":"Fix login"})");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_EQ(Field(PaneIn(Field(st, {"result"}), id), {"title"}), "Fix login");
  auto err = s.Type("session.error");
  ASSERT_TRUE(err) << d_->child().err();
  EXPECT_EQ(Field(err->json, {"fatal"}), "false") << err->json;
  EXPECT_EQ(Field(err->json, {"message"})
                .rfind("The title is saved in Kevro, but Codex could not save it yet. Rename the "
                       "session to retry. ",
                       0),
            0u)
      << err->json;
  EXPECT_EQ(Count("thread/name/set"), 7u);
}

TEST_F(CodexPaneTest, ATitledPaneGivesItsTitleToTheThreadItStarts) {
  Start("{}", {},
        R"({"id":"p_000000000009","kind":"agent","title":"Fix login","title_set":true,"cwd":)" +
            Quoted(dir_.path() + "/work") +
            R"(,"status":"exited","exit_code":0,"agent":{"vendor":"codex","session_id":"c1"}})");
  Control c(d_->port());
  std::string r = c.Request(R"({"type":"pane.restart","pane_id":"p_000000000009"})");
  ASSERT_EQ(Field(r, {"error", "message"}), "") << r;
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), "p_000000000009"), 101);
  auto started = s.Type("session.started");
  ASSERT_TRUE(started) << d_->child().err();
  const std::string th = Field(started->json, {"session_id"});
  EXPECT_TRUE(FakeRead(R"("params":{"threadId":")" + th + R"(","name":"Fix login"})"))
      << daemontest::ReadFile(fake_ + "/io.jsonl");
}

}  // namespace
}  // namespace rorara::cmd
