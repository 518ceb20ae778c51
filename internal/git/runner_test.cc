#include "internal/git/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "internal/agent/procgroup/spawn.h"
#include "internal/git/git_testing.h"

namespace rorara::git {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateGit(dir_.path());
    repo_ = dir_.path() + "/repo";
    ASSERT_EQ(Sh("git init -q -b main " + repo_), 0);
    bin_ = dir_.path() + "/bin";
    std::filesystem::create_directory(bin_);
  }
  // A blob of exactly n bytes; its id.
  std::string Blob(size_t n) {
    std::string file = dir_.path() + "/blob";
    WriteFile(file, std::string(n, 'x'));
    auto id = runGitTimeout(Context::Background(), 10s, repo_, {"hash-object", "-w", file});
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? std::string(id->substr(0, 40)) : "";
  }
  // A wrapper git that runs script.
  void Wrapper(const std::string& script) {
    WriteFile(bin_ + "/git", "#!/bin/sh\n" + script, true);
  }
  pid_t WaitPid(const std::string& file) {
    for (int i = 0; i < 500; ++i) {
      pid_t pid = std::atoi(ReadFile(file).c_str());
      if (pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  TempDir dir_;
  std::string repo_, bin_;
};

TEST_F(Runner, PlainOutputCapIsExactAndNamesTheArguments) {
  std::string at = Blob(kStdoutCap), over = Blob(kStdoutCap + 1);
  auto ok = runGitTimeout(Context::Background(), 10s, repo_, {"cat-file", "blob", at});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->size(), kStdoutCap);
  auto capped = runGitTimeout(Context::Background(), 10s, repo_, {"cat-file", "blob", over});
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().text(),
            "git cat-file blob " + over + " in " + repo_ + ": output exceeded 4194304 bytes");

  NetResult net = runNet(Context::Background(), 10s, repo_, {"cat-file", "blob", over});
  EXPECT_TRUE(Is(net.error, errOutputCap));
  EXPECT_EQ(net.error.text(), "git cat-file blob " + over + " in " + repo_ +
                                  ": output exceeded 4194304 bytes: git output too large");
  EXPECT_EQ(net.out.size(), kStdoutCap);
  EXPECT_EQ(net.exit_code, 0);
}

TEST_F(Runner, ExitStatusIsAnErrorOnlyForThePlainRunner) {
  auto plain = runGitTimeout(Context::Background(), 10s, repo_, {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(exitedWithStatus(plain.error()));
  EXPECT_EQ(plain.error().text(), "git rev-parse --verify nope in " + repo_ +
                                      ": Needed a single revision: exit status 128");

  NetResult net = runNet(Context::Background(), 10s, repo_, {"rev-parse", "--verify", "nope"});
  EXPECT_FALSE(net.error) << net.error.text();
  EXPECT_EQ(net.exit_code, 128);
  EXPECT_EQ(gitMessage(net.err), "Needed a single revision");
}

TEST_F(Runner, InputReachesGit) {
  std::string input = "some content\n";
  NetResult net = runNetLimit(Context::Background(), 10s, repo_, actionEnv(), kStdoutCap, &input,
                              {"hash-object", "--stdin"});
  ASSERT_FALSE(net.error) << net.error.text();
  WriteFile(dir_.path() + "/in", input);
  auto want =
      runGitTimeout(Context::Background(), 10s, repo_, {"hash-object", dir_.path() + "/in"});
  EXPECT_EQ(net.out, *want);
}

TEST_F(Runner, TimeLimitEndsTheWholeGroup) {
  PathFirst path(bin_);
  std::string pidfile = dir_.path() + "/sleep.pid";
  Wrapper("echo partial\nsleep 300 &\necho $! > " + pidfile + "\nwait\n");

  auto start = std::chrono::steady_clock::now();
  auto plain = runGitTimeout(Context::Background(), 500ms, repo_, {"status"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(stoppedByContext(plain.error())) << plain.error().text();
  EXPECT_FALSE(exitedWithStatus(plain.error()));
  EXPECT_EQ(plain.error().text(),
            "git status in " + repo_ + ": stopped: context deadline exceeded");
  pid_t sleeper = WaitPid(pidfile);
  EXPECT_TRUE(GoneWithin(sleeper, 1s)) << "the sleep outlived the run";

  std::filesystem::remove(pidfile);
  NetResult net = runNet(Context::Background(), 500ms, repo_, {"status"});
  const CommandError* ce = As<CommandError>(net.error);
  ASSERT_NE(ce, nullptr) << net.error.text();
  EXPECT_TRUE(ce->TimedOut);
  EXPECT_EQ(ce->Message,
            "git did not finish in time and was stopped: it may have been waiting for a password "
            "or passphrase Kevro cannot type");
  EXPECT_EQ(net.out, "partial\n");
  EXPECT_EQ(net.exit_code, 0);
  EXPECT_TRUE(GoneWithin(WaitPid(pidfile), 1s));
}

TEST_F(Runner, CancelIsTheCallersOwnError) {
  PathFirst path(bin_);
  Wrapper("exec sleep 300\n");
  Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto plain = runGitTimeout(ctx, 60s, repo_, {"status"});
  cancel.join();
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(Is(plain.error(), ErrCanceled)) << plain.error().text();

  NetResult net = runNet(ctx, 60s, repo_, {"status"});
  EXPECT_EQ(net.error, ErrCanceled);
}

TEST_F(Runner, LeftoverHoldingTheOutputIsBoundedAndEnded) {
  PathFirst path(bin_);
  std::string pidfile = dir_.path() + "/sleep.pid";
  Wrapper("echo done\nsleep 300 &\necho $! > " + pidfile + "\nexit 0\n");

  auto start = std::chrono::steady_clock::now();
  NetResult net = runNet(Context::Background(), 30s, repo_, {"status"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
  // git succeeded (a push that landed, an ssh master kept): its answer stands, the rest of
  // its group is ended.
  EXPECT_FALSE(net.error) << net.error.text();
  EXPECT_EQ(net.exit_code, 0);
  EXPECT_EQ(net.out, "done\n");
  EXPECT_TRUE(GoneWithin(WaitPid(pidfile), 1s));

  // The same child failing: its exit code, as usual.
  std::filesystem::remove(pidfile);
  Wrapper("echo 'fatal: no' >&2\nsleep 300 &\necho $! > " + pidfile + "\nexit 3\n");
  net = runNet(Context::Background(), 30s, repo_, {"status"});
  EXPECT_FALSE(net.error) << net.error.text();
  EXPECT_EQ(net.exit_code, 3);
  EXPECT_EQ(gitMessage(net.err), "no");
  EXPECT_TRUE(GoneWithin(WaitPid(pidfile), 1s));

  // The plain runner waits for the output until its time limit, then ends the group.
  std::filesystem::remove(pidfile);
  auto plain = runGitTimeout(Context::Background(), 1s, repo_, {"status"});
  EXPECT_TRUE(stoppedByContext(plain.error()));
  EXPECT_TRUE(GoneWithin(WaitPid(pidfile), 1s));
}

TEST_F(Runner, GitLeadsASessionWithoutTerminal) {
  // ssh below git must never find a terminal to ask a password on.
  PathFirst path(bin_);
  std::string stat = dir_.path() + "/stat";
  Wrapper("echo $$ > " + stat + ".pid\ncat /proc/$$/stat > " + stat + "\nexit 0\n");
  NetResult net = runNet(Context::Background(), 30s, repo_, {"status"});
  ASSERT_FALSE(net.error) << net.error.text();
  std::string pid = testing::ReadFile(stat + ".pid");
  pid.pop_back();
  std::string line = testing::ReadFile(stat);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(tty, "0");
}

TEST_F(Runner, MissingGit) {
  std::string old = std::getenv("PATH");
  ::setenv("PATH", bin_.c_str(), 1);  // empty
  auto plain = runGitTimeout(Context::Background(), 5s, repo_, {"status"});
  NetResult net = runNet(Context::Background(), 5s, repo_, {"status"});
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(gitNotFound(plain.error()));
  EXPECT_EQ(plain.error().text().rfind("git status in " + repo_ + ": ", 0), 0u);
  const CommandError* ce = As<CommandError>(net.error);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Message, "git was not found on this machine");
  EXPECT_TRUE(gitNotFound(net.error));
}

TEST(GitMessage, ReducesStandardErrorForPeople) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"fatal: not a git repository\n", "not a git repository"},
      {"\n\nhint: do this\nhint: or that\n  \n", "git failed without saying why"},
      {"", "git failed without saying why"},
      {"error: a\tb\x1b[31m\u202e!\nhint: x\nfatal:  c \n", "error: a b[31m!\nc"},
      {std::string(2500, 'e'), std::string(1999, 'e') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(gitMessage(c.in), c.want) << c.in;
}

TEST(FirstLine, FirstNonEmptyLineWithoutFatal) {
  EXPECT_EQ(firstLine("\n  \nfatal:  bad thing \nsecond"), "bad thing");
  EXPECT_EQ(firstLine("hint: kept\nfatal: x"), "hint: kept");
  EXPECT_EQ(firstLine(" \n"), "");
}

TEST(CapWriter, StoresUpToTheLimitAndReportsWholeWrites) {
  capWriter w{.limit = 5};
  EXPECT_EQ(w.write("abc"), 3u);
  EXPECT_FALSE(w.truncated);
  EXPECT_EQ(w.write("defg"), 4u);
  EXPECT_EQ(w.buf, "abcde");
  EXPECT_TRUE(w.truncated);
  EXPECT_EQ(w.write("h"), 1u);
  EXPECT_EQ(w.buf, "abcde");
}

}  // namespace
}  // namespace rorara::git
