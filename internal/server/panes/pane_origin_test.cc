#include "internal/server/panes/pane_origin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace rorara::server {
namespace {

uint64_t InodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// A child that holds one end of a socket pair and waits; this process closes its copy.
struct HoldingChild {
  pid_t pid = -1;
  uint64_t inode = 0;

  HoldingChild() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    inode = InodeOf(sv[0]);
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    ::close(sv[0]);
    ::close(sv[1]);
  }
  ~HoldingChild() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(DescendantSocketsTest, OneLookAnswersABurstAndALaterSocketGetsAFreshOne) {
  HoldingChild child;
  DescendantSockets d(::getpid());
  auto accepted = std::chrono::steady_clock::now();

  constexpr int kTraces = 32;
  std::vector<std::thread> threads;
  std::vector<pid_t> found(kTraces, -1);
  for (int i = 0; i < kTraces; ++i) {
    threads.emplace_back([&, i] {
      auto r = d.Find(child.inode, accepted);
      found[i] = r.ok() ? r->pid : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t p : found) EXPECT_EQ(p, child.pid);
  EXPECT_LT(d.scans(), static_cast<uint64_t>(kTraces));

  // A socket made after the last look must not be judged from it.
  uint64_t before = d.scans();
  HoldingChild later;
  auto r = d.Find(later.inode, std::chrono::steady_clock::now());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pid, later.pid);
  EXPECT_EQ(d.scans(), before + 1);
}

// A grandchild holds the socket; its parent, between it and the root, does not.
TEST(FindDescendantHoldingTest, FindsAGrandchildAndItsAncestors) {
  int sv[2], pipefd[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::pipe(pipefd), 0);
  uint64_t inode = InodeOf(sv[0]);
  pid_t child = ::fork();
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    ::close(sv[0]);
    ::close(sv[1]);
    (void)!::write(pipefd[1], &grandchild, sizeof grandchild);
    for (;;) ::pause();
  }
  ::close(sv[0]);
  ::close(sv[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(pipefd[0], &grandchild, sizeof grandchild),
            static_cast<ssize_t>(sizeof grandchild));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  auto r = FindDescendantHolding(::getpid(), inode);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->pid, grandchild);
  EXPECT_EQ(r->ancestors, std::vector<pid_t>{child});
  EXPECT_TRUE(r->DescendsFrom(child));
  ::kill(grandchild, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Looks keep the process table between them: a holder whose parent ends is handed to the
// reaper (the root here, as the daemon is) and must still be found by the next look. Runs in
// a child process that makes itself a reaper; its exit code tells what failed.
TEST(DescendantSocketsTest, AHolderHandedToTheReaperIsStillFound) {
  pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    auto run = [] {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 10;
      int sv[2], pipefd[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || ::pipe(pipefd) != 0) {
        return 11;
      }
      uint64_t inode = InodeOf(sv[0]);
      pid_t parent = ::fork();
      if (parent == 0) {
        pid_t holder = ::fork();
        if (holder == 0) {
          for (;;) ::pause();
        }
        ::close(sv[0]);
        ::close(sv[1]);
        (void)!::write(pipefd[1], &holder, sizeof holder);
        for (;;) ::pause();
      }
      ::close(sv[0]);
      ::close(sv[1]);
      pid_t holder = 0;
      if (::read(pipefd[0], &holder, sizeof holder) != static_cast<ssize_t>(sizeof holder)) {
        return 12;
      }
      DescendantSockets d(::getpid());
      auto first = d.Find(inode, std::chrono::steady_clock::now());
      int code = 0;
      if (!first.ok() || first->pid != holder || first->ancestors != std::vector<pid_t>{parent}) {
        code = 13;
      }
      // The parent ends: the holder is now this process's child, and the table kept from the
      // first look still names the parent.
      ::kill(parent, SIGKILL);
      ::waitpid(parent, nullptr, 0);
      for (int i = 0; i < 200; ++i) {
        pid_t ppid = 0;
        FILE* f = std::fopen(("/proc/" + std::to_string(holder) + "/stat").c_str(), "r");
        if (f) {
          (void)!std::fscanf(f, "%*d %*s %*c %d", &ppid);
          std::fclose(f);
        }
        if (ppid == ::getpid()) break;
        ::usleep(5000);
      }
      // No process has begun since: the table kept from the first look still answers.
      auto second = d.Find(inode, std::chrono::steady_clock::now());
      if (code == 0 && (!second.ok() || second->pid != holder)) code = 14;
      // A new process makes the next look list the table again, and read the holder anew.
      pid_t brief = ::fork();
      if (brief == 0) ::_exit(0);
      ::waitpid(brief, nullptr, 0);
      auto third = d.Find(inode, std::chrono::steady_clock::now());
      if (code == 0 && (!third.ok() || third->pid != holder || !third->ancestors.empty())) {
        code = 15;
      }
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      return code;
    };
    ::_exit(run());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: not a reaper; 11-12: setup; 13: the first look; 14-15: the looks after the handover";
}

TEST(DescendantSocketsTest, ASocketNoDescendantHoldsHasNoHolder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  DescendantSockets d(::getpid());
  // This process is the root, not one of its own descendants.
  auto r = d.Find(InodeOf(sv[0]), std::chrono::steady_clock::now());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pid, 0);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace rorara::server
