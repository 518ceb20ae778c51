#include "internal/term/pty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/agent/procwait/orphans.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::term {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(PtyProcess& p) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = p.Read(buf, sizeof(buf));
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(PtyTest, SizesAreClamped) {
  struct Case {
    uint16_t cols, rows;
    std::string want;
  };
  for (const Case& c : {Case{0, 0, "1 1"}, Case{40000, 30, "30 32767"}, Case{100, 20, "20 100"}}) {
    SpawnSpec launch;
    launch.argv = {"/bin/sh", "-c", "stty size"};
    launch.cols = c.cols;
    launch.rows = c.rows;
    auto p = StartPty(launch);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_THAT(ReadAll(**p), testing::HasSubstr(c.want));
    EXPECT_EQ((*p)->Wait(), 0);
  }
  EXPECT_EQ(ClampDimension(32768), 32767);
}

TEST(PtyTest, ExitCodesEnvironmentAndRelease) {
  SpawnSpec launch;
  launch.argv = {"sh", "-c",
                 "printf '%s|%s|%s' \"$KEVRO_PANE_ID\" \"$KEVRO_ENV\" \"$TERM\"; exit 7"};
  launch.pane_id = "p_1";
  auto p = StartPty(launch);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_THAT(ReadAll(**p), testing::HasSubstr("p_1|1|"));
  EXPECT_EQ((*p)->Wait(), 7);
  EXPECT_TRUE((*p)->Close().ok());
  EXPECT_TRUE((*p)->Close().ok());
  EXPECT_EQ((*p)->Write("x").error(), ErrPTYClosed);
  EXPECT_EQ((*p)->Write("x").error().text(), "the pane's pseudo console is closed");
  EXPECT_EQ((*p)->Resize(10, 10), ErrPTYClosed);
  auto busy = dynamic_cast<BusyReporter&>(**p).Busy();
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(*busy);

  SpawnSpec killed;
  killed.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  auto k = StartPty(killed);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ((*k)->Wait(), 128 + 15);
}

// A terminal's close ends what left its session (setsid, double forks, nohup) with it, and
// nothing of another terminal.
TEST(PtyTest, CloseEndsWhatLeftTheSession) {
  // Orphans come to this process, as they come to the daemon.
  ASSERT_FALSE(agent::procwait::BecomeSubreaper());
  daemontest::TempDir dir;
  std::unique_ptr<PtyProcess> ptys[2];
  daemontest::Procs named[2];
  for (int i = 0; i < 2; ++i) {
    SpawnSpec launch;
    launch.argv = {"/bin/sh", RORARA_SOURCE_DIR "/internal/agent/procgroup/testdata/escapes.sh",
                   dir.path()};
    launch.pane_id = i == 0 ? "p_t1" : "p_t2";
    auto p = StartPty(launch);
    ASSERT_TRUE(p.ok()) << p.error().text();
    ptys[i] = std::move(*p);
    named[i] = daemontest::WaitNamed(dir.path() + "/" + launch.pane_id, 8);
    ASSERT_EQ(named[i].size(), 8u);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(ptys[i]->Close());
    ptys[i]->Wait();
    std::vector<pid_t> left = daemontest::WaitGone(named[i], 20s);
    EXPECT_TRUE(left.empty()) << "alive after the close: " << daemontest::PidList(left);
    if (i == 0) {
      EXPECT_EQ(daemontest::WaitGone(named[1], 0ms).size(), 8u)
          << "another terminal's processes were ended";
    }
  }
}

TEST(PtyTest, StartCommandAndResolve) {
  EXPECT_EQ(StartCommand({}, "", std::nullopt).error().text(), "term: no command to start");
  // The given environment is the whole environment.
  auto p = StartCommand({"/bin/sh", "-c", "printf 'env=%s' \"$HOME\""}, "/tmp",
                        std::vector<std::string>{"HOME=/nowhere"});
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_THAT(ReadAll(**p), testing::HasSubstr("env=/nowhere"));
  EXPECT_EQ(ResolveCommand({"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ResolveCommand({}).size(), 1u);
  auto bad_dir = StartCommand({"/bin/sh"}, "/nonexistent", std::nullopt);
  EXPECT_EQ(bad_dir.error().text(), "chdir /nonexistent: no such file or directory");

  for (const char* yes : {"C:\\x\\RUN.CMD", "a/b.bat.", "b.bat "})
    EXPECT_TRUE(IsBatchScript(yes)) << yes;
  for (const char* no : {"b.bat.exe", "dir.bat/prog", "prog"})
    EXPECT_FALSE(IsBatchScript(no)) << no;
}

TEST(PtyTest, InputLargerThanTheTerminalTakesIsQueued) {
  SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", "stty raw -echo; echo ready; sleep 0.3; head -c 300000 | wc -c"};
  auto p = StartPty(launch);
  ASSERT_TRUE(p.ok());
  std::string seen;
  char buf[256];
  while (seen.find("ready") == std::string::npos) {
    auto n = (*p)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok());
    seen.append(buf, *n);
  }
  std::string input(300000, 'a');
  auto w = (*p)->Write(input);  // returns at once though the program is not reading yet
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, input.size());
  EXPECT_THAT(ReadAll(**p), testing::HasSubstr("300000"));

  // Beyond the queue's bound input is refused rather than held without limit.
  SpawnSpec idle;
  idle.argv = {"/bin/sh", "-c", "sleep 30"};
  auto q = StartPty(idle);
  ASSERT_TRUE(q.ok());
  std::string flood(2 * kInputQueueBytes, 'b');
  auto first = (*q)->Write(flood);
  ASSERT_TRUE(first.ok());
  EXPECT_LT(*first, flood.size());
  EXPECT_EQ((*q)->Write(flood).error(), ErrInputQueueFull);
  EXPECT_TRUE((*q)->Write("small").ok());
}

}  // namespace
}  // namespace rorara::term
