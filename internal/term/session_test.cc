#include "internal/term/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/agent/procgroup/session.h"
#include "internal/vtscreen/vtscreen.h"

namespace rorara::term {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for cond, checking every 10 ms.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::unique_ptr<Session> MustSpawn(Config cfg) {
  auto s = Session::Spawn(std::move(cfg));
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

Config Sh(std::string script) {
  Config cfg;
  cfg.command = {"/bin/sh", "-c", std::move(script)};
  return cfg;
}

// Collects events until the exit event or the queue closes.
struct Drained {
  std::string output;
  std::vector<EventKind> kinds;
  int exit_code = -999;
  bool closed = false;
};
Drained Drain(const Sub& sub, std::chrono::milliseconds limit = 10s) {
  Drained d;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto ev = sub.C->RecvFor(100ms);
    if (!ev) {
      if (sub.C->closed()) {
        d.closed = true;
        break;
      }
      continue;
    }
    d.kinds.push_back(ev->kind);
    if (ev->kind == EventKind::kOutput) d.output.append(ev->chunk.bytes());
    if (ev->kind == EventKind::kExit) {
      d.exit_code = ev->exit_code;
      break;
    }
  }
  return d;
}

TEST(SessionTest, OutputReachesRingAndRendersOnScreen) {
  Config cfg = Sh("printf abc; sleep 30");
  cfg.cols = 80;
  cfg.rows = 24;
  auto s = MustSpawn(std::move(cfg));
  ASSERT_TRUE(Eventually([&] { return s->ring().Snap().data == "abc"; }));
  Snapshot snap = s->ring().Snap();
  EXPECT_GE(snap.last_seq, 1u);
  vtscreen::Screen screen = vtscreen::Render(snap.data, 80, 24);
  EXPECT_EQ(screen.lines[0], "abc");
  EXPECT_EQ(screen.cursor_x, 3);
  EXPECT_EQ(screen.cursor_y, 0);
  EXPECT_TRUE(s->Running());
  EXPECT_GT(s->Pid(), 0);
}

TEST(SessionTest, ExitDeliversAllOutputThenOneExitEvent) {
  std::atomic<int> exit_hook{-1};
  std::atomic<uint64_t> exit_gen{0};
  Config cfg;
  cfg.command = {"/bin/sh"};
  cfg.hooks.on_exit = [&](int code) { exit_hook = code; };
  cfg.hooks.on_exit_generation = [&](int, uint64_t gen, Session*) { exit_gen = gen; };
  auto s = MustSpawn(std::move(cfg));
  Sub sub = s->Subscribe();
  ASSERT_TRUE(s->Write("for i in 1 2 3; do echo line$i; done; exit 7\r").ok());
  Drained d = Drain(sub);
  EXPECT_EQ(d.exit_code, 7);
  ASSERT_FALSE(d.kinds.empty());
  EXPECT_EQ(d.kinds.back(), EventKind::kExit);
  EXPECT_EQ(std::count(d.kinds.begin(), d.kinds.end(), EventKind::kExit), 1);
  EXPECT_THAT(d.output, testing::HasSubstr("line3"));
  // Nothing follows the exit event.
  EXPECT_FALSE(sub.C->RecvFor(200ms).has_value());
  EXPECT_TRUE(Eventually([&] { return exit_hook.load() == 7; }));
  EXPECT_EQ(exit_gen.load(), 1u);
  EXPECT_EQ(s->ExitCode(), std::make_pair(7, true));
  EXPECT_EQ(s->Pid(), 0);
  EXPECT_FALSE(s->Running());
}

TEST(SessionTest, RestartRefusedWhileRunningThenStartsNewGeneration) {
  auto s = MustSpawn(Sh("read x; printf 'got %s' \"$x\"; exit 3"));
  Error err = s->Restart();
  EXPECT_TRUE(Is(err, ErrRunning));
  EXPECT_EQ(err.text(), "session is running");

  Sub old = s->Subscribe();
  s->SetHistory(std::make_shared<const std::string>("saved"));
  ASSERT_TRUE(s->Write("one\r").ok());
  EXPECT_EQ(Drain(old).exit_code, 3);
  ASSERT_TRUE(Eventually([&] { return s->ExitCode().second; }));
  // An exited session keeps its history and accepts subscribers that get nothing.
  EXPECT_EQ(*s->History(), "saved");
  Sub late = s->Subscribe();
  EXPECT_FALSE(late.C->closed());

  ASSERT_TRUE(s->Restart().ok());
  EXPECT_EQ(s->Generation(), 2u);
  EXPECT_TRUE(old.C->closed());
  EXPECT_TRUE(late.C->closed());
  EXPECT_EQ(s->History(), nullptr);
  ASSERT_TRUE(s->Write("two\r").ok());
  ASSERT_TRUE(Eventually([&] { return s->ExitCode().second; }));
  std::vector<Chunk> chunks;
  ASSERT_TRUE(s->ring().Since(0, &chunks));
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front().seq, 1u);
  std::string all;
  for (const Chunk& c : chunks) all.append(c.bytes());
  EXPECT_THAT(all, testing::HasSubstr("got two"));
  EXPECT_THAT(all, testing::Not(testing::HasSubstr("got one")));
}

TEST(SessionTest, ClosedSessionRefusesEverything) {
  auto s = MustSpawn(Sh("sleep 30"));
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_FALSE(s->Running());
  for (Error err : {s->Write("x").error(), s->Resize(10, 10), s->Restart()}) {
    EXPECT_TRUE(Is(err, ErrClosed)) << err.text();
    EXPECT_EQ(err.text(), "session is closed");
  }
  EXPECT_TRUE(s->Subscribe().C->closed());
  // The exit steps still run after a close.
  EXPECT_TRUE(Eventually([&] { return s->ExitCode().second; }));
}

TEST(SessionTest, StartFailureNamesTheProgram) {
  Config cfg;
  cfg.command = {"/nonexistent/prog"};
  auto s = Session::Spawn(std::move(cfg));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), testing::StartsWith("start pty for /nonexistent/prog: "));
  EXPECT_EQ(ErrnoOf(s.error()), ENOENT);
}

// Processes of sid left alive (not zombies).
size_t Alive(int sid) {
  auto all = agent::procgroup::ScanProcesses();
  EXPECT_TRUE(all.ok());
  return std::count_if(all->begin(), all->end(), [sid](const agent::procgroup::ProcStat& p) {
    return p.session == sid && p.Live();
  });
}

TEST(SessionTest, CloseEndsEveryProcessOfTheSession) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string input;
  };
  const Case cases[] = {
      {"background children", {"/bin/sh", "-c", "sleep 1000 & sleep 1000"}, ""},
      {"job-control shell", {"/bin/sh", "-i"}, "sleep 1000 &\rtrap '' HUP TERM; sleep 1001\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.command = c.command;
    auto s = MustSpawn(std::move(cfg));
    int sid = s->Pid();
    if (!c.input.empty()) {
      ASSERT_TRUE(s->Write(c.input).ok());
    }
    ASSERT_TRUE(Eventually([&] { return Alive(sid) >= 3; })) << Alive(sid);
    auto start = std::chrono::steady_clock::now();
    s->Close();
    EXPECT_TRUE(Eventually([&] { return Alive(sid) == 0; }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(SessionTest, LastLineIsProgramOutputNotTheEcho) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"carriage return redraws the line",
       {"/bin/sh", "-c", "printf 'abc\\rxyz\\n'; sleep 30"},
       "",
       {"xyz"}},
      // The echoed command line is never taken (at 80 columns the filter also expects one
      // more line of echo, which swallows the first line of output); the hook hears the
      // last line of each chunk.
      {"typed command", {"/bin/sh"}, "echo one; echo two; echo three\r", {"two", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> lines;
    Config cfg;
    cfg.command = c.command;
    cfg.hooks.on_last_line = [&](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
    auto s = MustSpawn(std::move(cfg));
    auto got = [&] {
      std::lock_guard lock(mu);
      return lines;
    };
    if (!c.input.empty()) {
      ASSERT_TRUE(s->Write(c.input).ok());
    }
    ASSERT_TRUE(Eventually([&] {
      auto g = got();
      return !g.empty() && g.back() == c.want.back();
    })) << testing::PrintToString(got())
        << s->ring().Snap().data;
    std::this_thread::sleep_for(100ms);
    for (const std::string& line : got()) {
      EXPECT_THAT(c.want, testing::Contains(line));
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("echo")));
    }
  }
}

TEST(SessionTest, ProgramStatusReportsAndQueries) {
  std::mutex mu;
  std::vector<std::vector<ProgramStatus>> published;
  Config cfg;
  cfg.command = {"/bin/sh"};
  std::atomic<int64_t> fake_secs{0};
  auto base = std::chrono::steady_clock::now();
  cfg.steady_now = [&] { return base + std::chrono::seconds(fake_secs.load()); };
  cfg.hooks.on_program_status = [&](const std::vector<ProgramStatus>& st) {
    std::lock_guard lock(mu);
    published.push_back(st);
  };
  auto s = MustSpawn(std::move(cfg));
  auto count = [&] {
    std::lock_guard lock(mu);
    return published.size();
  };
  auto shows = [&](const std::string& text) {
    return Eventually([&] { return s->ring().Snap().data.find(text) != std::string::npos; });
  };
  // No echo, so typed sequences stay out of the output; byte-wise input so that the
  // answers can be read without a line end.
  ASSERT_TRUE(s->Write("stty -echo -icanon min 1; echo ready\r").ok());
  ASSERT_TRUE(shows("ready\r\n"));
  const std::string report =
      "printf '\\033]7501;state=working:progress=40:id=build\\007'; echo r1\r";
  ASSERT_TRUE(s->Write(report).ok());
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(published[0].size(), 1u);
    EXPECT_EQ(published[0][0].id, "build");
    EXPECT_EQ(published[0][0].state, "working");
    EXPECT_EQ(published[0][0].progress, 40);
  }
  ASSERT_TRUE(s->Write(report + "echo second\r").ok());
  ASSERT_TRUE(shows("second"));
  EXPECT_EQ(count(), 1u);

  // Queries, each in a chunk of its own; the shell counts the answer bytes it can read
  // within a second (10 per answer).
  auto ask = [&](int queries, const std::string& tag) {
    std::string cmd;
    for (int i = 0; i < queries; ++i) cmd += "printf '\\033]7501;?\\007'; sleep 0.2; ";
    cmd +=
        "timeout --foreground 1 dd bs=1 count=100 2>/dev/null | od -An -c | tr -d ' \\n'; echo :" +
        tag + "\r";
    ASSERT_TRUE(s->Write(cmd).ok());
  };
  const std::string answer = "\a033]7501;?033\\";
  ask(1, "q1");
  EXPECT_TRUE(shows(answer + ":q1")) << s->ring().Snap().data;
  // One token is left: of three more queries within the same second one is answered.
  ask(3, "burst");
  EXPECT_TRUE(shows(answer + ":burst")) << s->ring().Snap().data;
  ask(1, "dry");
  EXPECT_TRUE(shows("\a:dry")) << s->ring().Snap().data;
  fake_secs = 5;
  ask(1, "q2");
  EXPECT_TRUE(shows(answer + ":q2")) << s->ring().Snap().data;
}

TEST(SessionTest, SnapshotReentersAlternateScreenAfterEviction) {
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "left" : "still on");
    std::string script =
        "printf '\\033[?1049h'; head -c 600000 /dev/zero | tr '\\0' x; printf 'END1'; ";
    if (leave) script += "printf '\\033[?1049l'; head -c 600000 /dev/zero | tr '\\0' y; ";
    script += "printf DONE; sleep 30";
    auto s = MustSpawn(Sh(script));
    ASSERT_TRUE(Eventually([&] { return s->ring().Tail(4).find("DONE") != std::string::npos; }));
    Snapshot snap = s->ring().Snap();
    EXPECT_LE(snap.data.size(), kDefaultRingBytes + 32768 + 16);
    bool starts = snap.data.rfind("\x1b[?1049h", 0) == 0;
    EXPECT_EQ(starts, !leave);
    EXPECT_EQ(s->ring().AltScreen(), !leave);
  }
}

TEST(SessionTest, RepaintNudgesTheSizeAndPutsItBack) {
  // The program prints its size at every size change, and enters the alternate screen only
  // once told to, so the first repaint surely finds the main screen.
  Config cfg = Sh(
      "trap 'stty size' WINCH; read go; printf '\\033[?1049h'; while :; do sleep 0.02; done");
  cfg.cols = 50;
  cfg.rows = 1;
  auto s = MustSpawn(std::move(cfg));
  EXPECT_FALSE(s->Repaint());  // not on the alternate screen yet
  ASSERT_TRUE(s->Write("go\r").ok());
  ASSERT_TRUE(Eventually([&] { return s->ring().AltScreen(); }));
  EXPECT_TRUE(s->Repaint());
  EXPECT_FALSE(s->Repaint());  // cool-down
  // One row: the width shrinks instead, then the stored size comes back. Two size changes
  // reach the program; on a loaded machine its shell may read the size only after both.
  EXPECT_TRUE(Eventually([&] {
    std::string out = s->ring().Snap().data;
    size_t alt = out.find("\x1b[?1049h");
    if (alt == std::string::npos) return false;
    std::string after = out.substr(alt);
    size_t reports = 0;
    for (size_t at = 0; (at = after.find("1 5", at)) != std::string::npos; ++at) ++reports;
    for (size_t at = 0; (at = after.find("1 49", at)) != std::string::npos; ++at) ++reports;
    size_t last = after.rfind("1 ");
    return reports >= 2 && last != std::string::npos && after.compare(last, 4, "1 50") == 0;
  })) << s->ring().Snap().data;

  auto mode = s->ConsoleMode();
  ASSERT_TRUE(mode.ok()) << mode.error().text();
  EXPECT_FALSE(mode->console);
  EXPECT_TRUE(mode->echo);
  EXPECT_TRUE(mode->canonical);
}

TEST(SessionTest, ResizeOfExitedSessionAppliesAtRestart) {
  auto s = MustSpawn(Sh("stty size"));
  ASSERT_TRUE(Eventually([&] { return s->ExitCode().second; }));
  Error err = s->Resize(33, 11);
  EXPECT_TRUE(Is(err, ErrPTYClosed)) << err.text();
  EXPECT_THAT(err.text(), testing::StartsWith("resize pty: "));
  ASSERT_TRUE(s->Restart().ok());
  EXPECT_TRUE(Eventually([&] { return s->ring().Snap().data.find("11 33") != std::string::npos; }));
}

TEST(SessionTest, CommandMarksReportStartAndEnd) {
  std::mutex mu;
  std::vector<std::tuple<int, int64_t, int64_t>> ends;
  Config cfg =
      Sh("printf '\\033]133;D;3\\007'; printf '\\033]133;C\\007'; sleep 0.1; "
         "printf '\\033]133;D;0\\007'; sleep 30");
  std::atomic<int64_t> now{1000};
  cfg.unix_ms = [&] { return now.fetch_add(1); };
  cfg.hooks.on_command_end = [&](int status, int64_t start, int64_t end) {
    std::lock_guard lock(mu);
    ends.emplace_back(status, start, end);
  };
  auto s = MustSpawn(std::move(cfg));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return ends.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ends[0], std::make_tuple(3, int64_t{0}, int64_t{1000}));
  EXPECT_EQ(ends[1], std::make_tuple(0, int64_t{1001}, int64_t{1002}));
}

TEST(SessionTest, BusyWhileShellRunsACommand) {
  auto s = MustSpawn(Config{.command = {"/bin/sh"}});
  ASSERT_TRUE(Eventually([&] {
    auto b = s->Busy();
    return b.ok() && !*b;
  }));
  ASSERT_TRUE(s->Write("sleep 30\r").ok());
  EXPECT_TRUE(Eventually([&] {
    auto b = s->Busy();
    return b.ok() && *b;
  }));
  s->Close();
  ASSERT_TRUE(Eventually([&] { return s->ExitCode().second; }));
  auto b = s->Busy();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(*b);
}

TEST(SessionTest, SlowSubscriberIsDroppedOthersContinue) {
  auto s = MustSpawn(
      Sh("read x; i=0; while [ $i -lt 40 ]; do echo $i; sleep 0.01; i=$((i+1)); done; exit 0"));
  Sub slow = s->Subscribe(2);
  Sub fast = s->Subscribe();
  ASSERT_TRUE(s->Write("\r").ok());
  Drained d = Drain(fast);
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_TRUE(slow.C->closed());
}

}  // namespace
}  // namespace rorara::term
