// Bringing a stopped pane back, against the built daemon with the fake claude first on PATH:
// pane.restart of an agent pane (refused while running, one of two at once, resuming the
// conversation on a fresh stream generation, forced on a running pane) and of a terminal
// pane, a prompt that restarts an exited agent pane, a parked pane that finds no room under
// the pane limit, and the automatic restart that does not follow a clean exit.
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"

namespace rorara::cmd {
namespace {

using namespace std::chrono_literals;

constexpr char kSession[] = "5e2c1d0a-1111-4222-8333-444455556666";

class PaneRestartTest : public AgentPaneFixture {
 protected:
  size_t Spawns() {
    std::string err = d_->child().err();
    size_t n = 0;
    for (size_t at = err.find("claude session spawned"); at != std::string::npos;
         at = err.find("claude session spawned", at + 1)) {
      ++n;
    }
    return n;
  }
  std::string Restart(uint16_t port, const std::string& id, bool force = false) {
    Control c(port);
    return c.Request(R"({"type":"pane.restart","pane_id":")" + id + "\"" +
                     (force ? R"(,"force":true})" : "}"));
  }
  // Spawns stays at n for a while: a restart would be spawned well within it.
  // The spawn line reaches the daemon's standard error on its own pipe, which may be read
  // after the answer that follows it.
  void ExpectSpawnsReach(size_t n) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && Spawns() < n) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Spawns(), n) << d_->child().err();
  }
  void ExpectSpawnsStay(size_t n) {
    ExpectSpawnsReach(n);
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && Spawns() == n) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Spawns(), n) << d_->child().err();
  }
};

TEST_F(PaneRestartTest, RestartRefusedWhileRunningThenResumesOnce) {
  InstallFake(R"({"session_id":")" + std::string(kSession) + R"(","turns":[[{"result":{}}],[{"exit":0}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  std::string r = c.Request(R"({"type":"pane.restart","pane_id":")" + id + "\"}");
  EXPECT_EQ(Field(r, {"error", "code"}), "invalid_state") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "pane " + id + " is still running: invalid state");

  s.Send(R"({"type":"send","text":"bye"})");
  ASSERT_TRUE(s.Frame(R"({"type":"exit","code":0})")) << d_->child().err();
  ASSERT_TRUE(WaitPane(c, id, [](const std::string& p) { return Field(p, {"status"}) == "exited"; }));
  s.Forget();

  // Two at once: one starts the pane, the other finds the start claimed or the pane running.
  std::string a, b;
  std::thread ta([&] { a = Restart(d_->port(), id); });
  std::thread tb([&] { b = Restart(d_->port(), id); });
  ta.join();
  tb.join();
  const std::string& ok = Field(a, {"error"}).empty() ? a : b;
  const std::string& refused = Field(a, {"error"}).empty() ? b : a;
  EXPECT_EQ(Field(ok, {"result", "pane", "status"}), "running") << ok;
  std::string why = Field(refused, {"error", "message"});
  EXPECT_TRUE(why == "pane " + id + " is already starting: invalid state" ||
              why == "pane " + id + " is still running: invalid state")
      << a << "\n" << b;
  EXPECT_EQ(Field(refused, {"error", "code"}), "invalid_state");

  // The saved conversation is seeded first, led by its own session.started; the CLI's
  // start follows it.
  auto started = s.Until([](const Ev& e) {
    return e.type == "session.started" && Field(e.json, {"resumed"}) == "true";
  });
  ASSERT_TRUE(started) << d_->child().err();
  EXPECT_EQ(Field(started->json, {"resumed"}), "true") << started->json;
  ASSERT_FALSE(s.frames.empty());
  EXPECT_EQ(s.frames[0], R"({"type":"snapshot","seq":0,"truncated":false,"events":[]})");
  for (const auto& f : s.frames) EXPECT_NE(Field(f, {"type"}), "exit") << f;
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_NE(argv.find("\"--resume\", \"" + std::string(kSession) + "\""), std::string::npos)
      << argv;
  EXPECT_EQ(Spawns(), 2u);
}

TEST_F(PaneRestartTest, APromptRestartsAnExitedPane) {
  InstallFake(R"({"session_id":")" + std::string(kSession) + R"(","turns":[[{"exit":0}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Frame(R"({"type":"exit","code":0})")) << d_->child().err();
  ASSERT_TRUE(WaitPane(c, id, [](const std::string& p) { return Field(p, {"status"}) == "exited"; }));
  s.Send(R"({"type":"send","text":"are you there"})");
  ASSERT_TRUE(FakeRead("are you there")) << d_->child().err();
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_NE(argv.find("\"--resume\", \"" + std::string(kSession) + "\""), std::string::npos)
      << argv;
  EXPECT_TRUE(s.Until([](const Ev& e) {
    return e.type == "message.user" && Field(e.json, {"text"}) == "are you there";
  }));
}

TEST_F(PaneRestartTest, AParkedPaneNeedsRoomUnderThePaneLimit) {
  InstallFake();
  // Eight stopped terminal panes fill a limit of eight; the parked agent pane counts as none.
  std::string panes;
  for (int i = 1; i <= 8; ++i) {
    panes += R"({"id":"p_00000000010)" + std::to_string(i) +
             R"(","kind":"terminal","title":"t","cwd":"/","cols":80,"rows":24},)";
  }
  const std::string parked = "p_00000000000a";
  panes += R"({"id":")" + parked + R"(","kind":"agent","title":"","cwd":)" +
           Quoted(dir_.path()) + R"(,"cols":0,"rows":0,"parked":true,"agent":{"vendor":"claude","session_id":")" +
           kSession + R"("}})";
  Start(R"({"max_panes":8})", panes);
  Control c(d_->port());
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), parked), 101);
  s.Send(R"({"type":"send","text":"wake up"})");
  auto note = s.Until([](const Ev& e) { return e.type == "session.error"; });
  ASSERT_TRUE(note) << d_->child().err();
  EXPECT_EQ(Field(note->json, {"message"}),
            "Message not sent: this machine is at its pane limit (8 of 8 in use). Close a "
            "session or raise the limit in Settings, then send it again.");
  EXPECT_EQ(Spawns(), 0u);
  // Still parked: the machine counts it apart from the panes in use.
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_NE(st.find(R"("panes":{"used":8,"parked":1,"max":8})"), std::string::npos) << st;
}

TEST_F(PaneRestartTest, ACleanExitIsNotRestarted) {
  InstallFake(R"({"on_start":[{"exit":0}]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  auto ev = c.WaitEvent("pane.exited");
  ASSERT_TRUE(ev) << d_->child().err();
  EXPECT_EQ(Field(*ev, {"exit_code"}), "0");
  // A restart would be spawned well within this time; none comes.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until && Spawns() == 1) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Spawns(), 1u) << d_->child().err();
}

TEST_F(PaneRestartTest, AForcedRestartStopsTheCLIAndResumesOnce) {
  // The CLI ends with a failure status when its input is closed: an exit that would restart
  // the pane on its own, were it not the daemon's kill.
  InstallFake(R"({"session_id":")" + std::string(kSession) + R"(","eof_exit":3})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  s.Forget();

  std::string r = Restart(d_->port(), id, true);
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  EXPECT_EQ(Field(r, {"result", "pane", "id"}), id) << r;
  EXPECT_EQ(Field(r, {"result", "pane", "status"}), "running") << r;
  // The saved conversation is seeded first, led by its own session.started; the CLI's
  // start follows it.
  auto started = s.Until([](const Ev& e) {
    return e.type == "session.started" && Field(e.json, {"resumed"}) == "true";
  });
  ASSERT_TRUE(started) << d_->child().err();
  EXPECT_EQ(Field(started->json, {"resumed"}), "true") << started->json;
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_NE(argv.find("\"--resume\", \"" + std::string(kSession) + "\""), std::string::npos)
      << argv;
  ExpectSpawnsStay(2);
}

TEST_F(PaneRestartTest, AForcedRestartWhileOneWaitsIsRefused) {
  // The CLI stops reading in its first turn, so it ignores the close and is only killed
  // after the close's own grace; the first forced restart waits that long.
  InstallFake(R"({"session_id":")" + std::string(kSession) +
              R"(","turns":[[{"stop_reading":true},{"assistant":"deaf"}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("message.assistant")) << d_->child().err();

  std::string first;
  std::thread waiting([&] { first = Restart(d_->port(), id, true); });
  std::this_thread::sleep_for(300ms);
  std::string second = Restart(d_->port(), id, true);
  // The next CLI of the pane reads its input again.
  std::ofstream(dir_.path() + "/script.json") << "{}";
  waiting.join();
  // On a slow machine the second may be the one that kills: one waits, the other is refused.
  const std::string& ok = Field(first, {"error"}).empty() ? first : second;
  const std::string& refused = Field(first, {"error"}).empty() ? second : first;
  EXPECT_EQ(Field(refused, {"error", "code"}), "invalid_state") << refused;
  EXPECT_EQ(Field(refused, {"error", "message"}),
            "pane " + id + ": a forced restart is already running: invalid state");
  EXPECT_EQ(Field(ok, {"result", "pane", "status"}), "running") << ok;
  ExpectSpawnsStay(2);
}

TEST_F(PaneRestartTest, ForceOnAStoppedPaneIsAPlainRestart) {
  InstallFake(R"({"on_start":[{"exit":0}]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  ASSERT_TRUE(c.WaitEvent("pane.exited")) << d_->child().err();
  std::ofstream(dir_.path() + "/script.json") << "{}";
  std::string r = Restart(d_->port(), id, true);
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  EXPECT_EQ(Field(r, {"result", "pane", "status"}), "running") << r;
  ExpectSpawnsReach(2);
}

TEST_F(PaneRestartTest, ATerminalPaneRestartsItsShell) {
  Start();
  Control c(d_->port());
  auto create = [&](const std::string& script) {
    std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                              R"(","kind":"terminal","command":["sh","-c",)" + Quoted(script) +
                              "]}");
    return Field(r, {"result", "pane", "id"});
  };
  std::string busy = create("sleep 60");
  ASSERT_FALSE(busy.empty());
  std::string r = c.Request(R"({"type":"pane.restart","pane_id":")" + busy + "\"}");
  EXPECT_EQ(Field(r, {"error", "message"}), "pane " + busy + " is still running: invalid state");

  const std::string runs = dir_.path() + "/runs";
  std::string id = create("echo run >> " + runs + "; exit 3");
  ASSERT_FALSE(id.empty());
  // The shell may exit before pane.create is answered: its broadcast is then among the events
  // the client kept.
  auto exited = [](const std::string& p) { return Field(p, {"exit_code"}) == "3"; };
  bool seen = std::any_of(c.events().begin(), c.events().end(), [&](const std::string& e) {
    return Field(e, {"event"}) == "state.changed" && exited(PaneIn(e, id));
  });
  ASSERT_TRUE(seen || WaitPane(c, id, exited));
  r = c.Request(R"({"type":"pane.restart","pane_id":")" + id + "\"}");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  EXPECT_EQ(Field(r, {"result", "pane", "status"}), "running") << r;
  // The new shell runs.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (daemontest::ReadFile(runs) != "run\nrun\n" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(daemontest::ReadFile(runs), "run\nrun\n");
  r = c.Request(R"({"type":"pane.restart","pane_id":"p_999999999999"})");
  EXPECT_EQ(Field(r, {"error", "code"}), "not_found") << r;
}

}  // namespace
}  // namespace rorara::cmd
