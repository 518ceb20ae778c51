#include "internal/gitexec/gitexec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace rorara::gitexec {
namespace {

using namespace std::chrono_literals;

TEST(ChildEnv, OnlyTheAllowListThenTheForcedEntries) {
  const Env fixed = {"LC_ALL=C", "GIT_TERMINAL_PROMPT=0",
                     "GIT_ASKPASS=", "SSH_ASKPASS=", "SSH_ASKPASS_REQUIRE=never"};
  Env env = {"GIT_DIR=/evil",        "Path=C:\\bin", "PATH=/usr/bin",
             "KEVRO_ENV=1",          "HOME=/h",      "noequals",
             "LANG=C.UTF-8",         "PATH=/second", "SystemRoot=C:\\Windows",
             "GIT_CONFIG_GLOBAL=/x", "TMPDIR=/t",    "appdata=/a",
             "SSH_AUTH_SOCK=/s"};

  Env want = {"PATH=/usr/bin", "HOME=/h", "LANG=C.UTF-8", "TMPDIR=/t", "SSH_AUTH_SOCK=/s"};
  want.insert(want.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(ChildEnv(env, "linux"), want);

  // Windows: names in any case, the first entry of a name wins, the Windows names join.
  Env want_win = {"Path=C:\\bin", "HOME=/h",    "LANG=C.UTF-8",    "SystemRoot=C:\\Windows",
                  "TMPDIR=/t",    "appdata=/a", "SSH_AUTH_SOCK=/s"};
  want_win.insert(want_win.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(ChildEnv(env, "windows"), want_win);

  EXPECT_EQ(ChildEnv({}, "linux"), fixed);
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(Detached, ReleaseEndsWhatTheChildLeftInItsGroup) {
  char tmpl[] = "/tmp/gitexec_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pidfile = dir + "/pid";
  agent::procgroup::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "sleep 300 & echo $! > " + pidfile + "; exit 0"};
  auto child = StartDetached(cmd);
  ASSERT_TRUE(child.ok()) << child.error().text();
  // The leader has exited but is not reaped: its group id is still ours.
  pid_t sleeper = 0;
  for (int i = 0; i < 200 && sleeper == 0; ++i) {
    std::ifstream in(pidfile);
    in >> sleeper;
    if (sleeper == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sleeper, 0);
  while (!(*child)->process().Exited()) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Alive(sleeper));
  (*child)->Release();
  auto status = (*child)->Reap();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  for (int i = 0; i < 100 && Alive(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(sleeper));
  std::filesystem::remove_all(dir);
}

TEST(Detached, MissingProgramIsNotFound) {
  agent::procgroup::Command cmd;
  cmd.path = "rorara-no-such-program";
  auto child = StartDetached(cmd);
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(Is(child.error(), agent::procgroup::ErrNotFound));
}

}  // namespace
}  // namespace rorara::gitexec
