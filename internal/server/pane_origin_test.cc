#include "internal/server/pane_origin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
