#include "internal/term/console_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/term/pty.h"

namespace rorara::term {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleModeTest, FormatAndParse) {
  EXPECT_EQ(FormatConsoleMode(0x1f7, false), "0x1f7 ssh=0\n");
  for (const char* ok : {"0x1f7 ssh=0", "0x1f7 ssh=0\n", "0x1f7 ssh=0\r\n"}) {
    auto a = ParseConsoleModeOutput(ok);
    ASSERT_TRUE(a.ok()) << ok;
    EXPECT_EQ(a->mode, 0x1f7u);
    EXPECT_FALSE(a->ssh);
  }
  for (const char* bad : {"0x1F7 ssh=0", "0x ssh=1", "0x1f7 ssh=yes", "0x1f7 ssh=10",
                          "0x100000000 ssh=0", "1f7 ssh=0", "0x1f7"}) {
    EXPECT_TRUE(Is(ParseConsoleModeOutput(bad).error(), ErrConsoleModeOutput)) << bad;
  }
  Mode m = ModeFromAnswer({kModeLineInput, true});
  EXPECT_FALSE(m.echo);
  EXPECT_TRUE(m.canonical);
  EXPECT_FALSE(m.console);
  EXPECT_EQ(m.foreground, "ssh");
}

struct HelperRun {
  int code;
  std::string out;
  std::string err;
};

HelperRun RunHelper(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  HelperRun r;
  r.code = RunConsoleModeHelper(args, out, err);
  for (auto [f, s] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    std::fflush(f);
    std::rewind(f);
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) s->append(buf, n);
    std::fclose(f);
  }
  return r;
}

TEST(ConsoleModeHelperTest, RefusesBadArguments) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"1", "2"}}) {
    HelperRun r = RunHelper(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "rorara: usage: __console-mode <pid>\n");
  }
  for (const char* arg : {"0", "4294967295", "-5", "abc"}) {
    HelperRun r = RunHelper({arg});
    EXPECT_EQ(r.code, 2) << arg;
    EXPECT_EQ(r.err, "rorara: __console-mode: the pid must name a process\n");
  }
}

TEST(ConsoleModeHelperTest, ReadsThePaneTerminal) {
  SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", "stty -echo; echo go; sleep 30"};
  auto pty = StartPty(launch);
  ASSERT_TRUE(pty.ok()) << pty.error().text();
  std::string seen;
  char buf[256];
  while (seen.find("go") == std::string::npos) {
    auto n = (*pty)->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok());
    seen.append(buf, *n);
  }
  HelperRun r = RunHelper({std::to_string((*pty)->Pid())});
  EXPECT_EQ(r.code, 0) << r.err;
  auto answer = ParseConsoleModeOutput(r.out);
  ASSERT_TRUE(answer.ok()) << r.out;
  Mode m = ModeFromAnswer(*answer);
  EXPECT_FALSE(m.echo);
  EXPECT_TRUE(m.canonical);
  EXPECT_EQ(m.foreground, "");
  // The same state read from the master in the daemon.
  auto direct = (*pty)->ConsoleMode();
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct->echo);
  EXPECT_TRUE(direct->canonical);

  HelperRun self = RunHelper({std::to_string(getpid())});
  if (self.code != 0) {
    EXPECT_EQ(self.code, 1);  // a test runner without a terminal
  }

  (*pty)->Close();
  (*pty)->Wait();
  (*pty)->Close();
  EXPECT_TRUE(Is((*pty)->ConsoleMode().error(), ErrModeNoProcess));
}

}  // namespace
}  // namespace rorara::term
