// Settling and snoozing agent panes from a client, black-box: the marks in state.get and
// the state file, the settle notes on the pane's stream, the refusals, a snooze that wakes by
// itself on a short attention period, a pane waiting for permission, and automatic settling
// once the daemon's wall clock (moved with libfaketime) passes the idle limit.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/rorara/agent_testing.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The state file is indented; its values here hold no blanks.
std::string Compact(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

size_t Notes(const std::string& pane) {
  std::string notes = Field(pane, {"settle_notes"});
  size_t n = 0;
  for (size_t at = notes.find("\"origin\""); at != std::string::npos;
       at = notes.find("\"origin\"", at + 1)) {
    ++n;
  }
  return n;
}

class SettleTest : public AgentPaneFixture {
 protected:
  std::string PaneOf(Control& c, const std::string& id) {
    std::string r = c.Request(R"({"type":"state.get"})");
    return PaneIn(Field(r, {"result"}), id);
  }
  std::string FilePane(const std::string& id) {
    return PaneIn("{\"state\":" + daemontest::ReadFile(d_->StatePath()) + "}", id);
  }
};

TEST_F(SettleTest, SettleUnsettleAndSnooze) {
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}]]})");
  extra_env_ = {"KEVRO_E2E=1", "KEVRO_E2E_ATTENTION_INTERVAL_MS=300"};
  Start();
  Control c(d_->port());
  std::string p = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), p), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();

  const int64_t before = NowMs();
  std::string r = c.Request(R"({"type":"pane.settle","pane_id":")" + p + R"(","settled":true})");
  const int64_t after = NowMs();
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  std::string pane = PaneOf(c, p);
  EXPECT_EQ(Field(pane, {"settled"}), "true") << pane;
  EXPECT_EQ(Field(pane, {"snoozed_until"}), "0") << pane;
  int64_t at = std::stoll(Field(pane, {"settled_at"}));
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  std::string file = FilePane(p);
  EXPECT_EQ(Compact(Field(file, {"settle_notes"})),
            R"([{"settled":true,"at":)" + std::to_string(at) + R"(,"origin":"person"}])")
      << file;
  EXPECT_EQ(Field(file, {"last_viewed_at"}).size(), 10u) << file;
  auto ev = s.Type("session.settled");
  ASSERT_TRUE(ev);
  EXPECT_EQ(Field(ev->json, {"reason"}), "person") << ev->json;
  EXPECT_EQ(Field(ev->json, {"at"}), std::to_string(at)) << ev->json;

  // Again: no note and no event.
  c.Request(R"({"type":"pane.settle","pane_id":")" + p + R"(","settled":true})");
  EXPECT_EQ(Notes(FilePane(p)), 1u);

  r = c.Request(R"({"type":"pane.settle","pane_id":")" + p + R"(","settled":false})");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  ASSERT_TRUE(s.Type("session.unsettled"));
  pane = PaneOf(c, p);
  EXPECT_EQ(Field(pane, {"settled"}), "false") << pane;
  EXPECT_EQ(pane.find("\"settled_at\""), std::string::npos) << pane;
  for (const Ev& e : s.events) {
    if (e.type == "session.settled") EXPECT_EQ(Field(e.json, {"at"}), std::to_string(at));
  }

  // A snooze of 1.5 s wakes by itself.
  const int64_t until = NowMs() + 1500;
  r = c.Request(R"({"type":"pane.snooze","pane_id":")" + p + R"(","until":)" +
                std::to_string(until) + "}");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  pane = PaneOf(c, p);
  EXPECT_EQ(Field(pane, {"settled"}), "true") << pane;
  EXPECT_EQ(Field(pane, {"snoozed_until"}), std::to_string(until)) << pane;
  EXPECT_EQ(pane.find("\"settled_at\""), std::string::npos) << pane;
  // The settle and the unsettle left two notes; the snooze adds none.
  EXPECT_EQ(Notes(FilePane(p)), 2u);
  bool woke = false;
  while (NowMs() < until + 1000) {
    if (Field(PaneOf(c, p), {"settled"}) == "false") {
      woke = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(woke);
  EXPECT_GE(NowMs(), until);
}

TEST_F(SettleTest, RefusalsChangeNothing) {
  InstallFake(R"({"turns":[[{"permission":{"tool":"Bash","input":{"command":"ls"},"id":"req-1"}}]]})");
  Start();
  Control c(d_->port());
  std::string p = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), p), 101);
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"agent", "turn"}) == "awaiting_permission";
  })) << d_->child().err();
  const std::string before = FilePane(p);
  const std::string now = std::to_string(NowMs());
  struct Case {
    std::string body;
    std::string code, message;
  } cases[] = {
      {R"({"type":"pane.settle","pane_id":")" + p + R"(","settled":null})", "bad_request",
       "settled must be a boolean"},
      {R"({"type":"pane.settle","settled":true})", "bad_request", "pane_id is required"},
      {R"({"type":"pane.snooze","pane_id":")" + p + R"(","until":"5"})", "bad_request",
       "until must be an integer (unix milliseconds)"},
      {R"({"type":"pane.snooze","pane_id":")" + p + R"(","until":)" + now + "}", "bad_request",
       "until must be after now and within 366 days: bad request"},
      {R"({"type":"pane.settle","pane_id":"p_000000000000","settled":true})", "not_found",
       "no pane p_000000000000: not found"},
      {R"({"type":"pane.settle","pane_id":")" + p + R"(","settled":true})", "invalid_state",
       "session is waiting for you: invalid state"},
  };
  for (const auto& tc : cases) {
    std::string r = c.Request(tc.body);
    EXPECT_EQ(Field(r, {"error", "code"}), tc.code) << tc.body << " " << r;
    EXPECT_EQ(Field(r, {"error", "message"}), tc.message) << tc.body << " " << r;
  }
  EXPECT_EQ(Field(FilePane(p), {"settled"}), Field(before, {"settled"}));
  Control old(d_->port(), 1);
  std::string r = old.Request(R"({"type":"pane.settle","pane_id":")" + p + R"("})");
  EXPECT_EQ(Field(r, {"error", "message"}), "pane.settle requires protocol 2") << r;
}

// The preloaded library of Debian's faketime, or empty when it is not installed.
std::string FaketimeLibrary() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "/usr/lib/faketime/libfaketimeMT.so.1"}) {
    if (fs::exists(p)) return p;
  }
  return "";
}

TEST_F(SettleTest, IdleSessionsSettleOnceTheClockPassesTheLimit) {
  const std::string lib = FaketimeLibrary();
  if (lib.empty()) {
    GTEST_SKIP() << "faketime (libfaketime) is not installed: the automatic-settle check moves "
                    "the daemon's wall clock with it";
  }
  const std::string stamp = dir_.path() + "/faketime";
  std::ofstream(stamp) << "+0\n";
  // The wall clock follows the file (read at most once a second); the steady clock that runs
  // the attention ticker stays real.
  extra_env_ = {"LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + stamp,
                "FAKETIME_DONT_FAKE_MONOTONIC=1", "FAKETIME_CACHE_DURATION=1", "KEVRO_E2E=1",
                "KEVRO_E2E_ATTENTION_INTERVAL_MS=300"};
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}]]})");
  Start(R"({"auto_settle":true,"auto_settle_days":1})");
  Control c(d_->port());
  std::string idle = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), idle), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  InstallFake(R"({"turns":[[{"permission":{"tool":"Bash","input":{"command":"ls"},"id":"req-1"}}]]})");
  std::string waiting = Create(c);
  ASSERT_TRUE(WaitPane(c, waiting, [](const std::string& pane) {
    return Field(pane, {"agent", "turn"}) == "awaiting_permission";
  })) << d_->child().err();
  // A few passes at the real time settle nothing.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(Field(PaneOf(c, idle), {"settled"}), "false");

  std::ofstream(stamp) << "+2d\n";
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline &&
         Field(PaneOf(c, idle), {"settled"}) != "true") {
    std::this_thread::sleep_for(100ms);
  }
  std::string pane = PaneOf(c, idle);
  ASSERT_EQ(Field(pane, {"settled"}), "true") << pane << d_->child().err();
  const std::string at = Field(pane, {"settled_at"});
  // Two days ahead of the real clock, give or take the test's own run.
  EXPECT_GT(std::stoll(at), NowMs() + 47 * 3600 * 1000LL) << pane;
  std::string file = FilePane(idle);
  EXPECT_EQ(Compact(Field(file, {"settle_notes"})),
            R"([{"settled":true,"at":)" + at + R"(,"origin":"inactivity"}])")
      << file;
  auto ev = s.Type("session.settled");
  ASSERT_TRUE(ev);
  EXPECT_EQ(Field(ev->json, {"reason"}), "inactivity") << ev->json;
  // The pane that waits for the person is left alone.
  EXPECT_EQ(Field(PaneOf(c, waiting), {"settled"}), "false");
  EXPECT_EQ(Notes(FilePane(waiting)), 0u);
}

}  // namespace
}  // namespace rorara::cmd
