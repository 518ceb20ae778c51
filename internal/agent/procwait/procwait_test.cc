#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/agent/procwait/waiter.h"
#include "internal/base/context.h"

namespace rorara::agent::procwait {
namespace {

std::shared_ptr<Process> StartShell(const std::string& script, int stdout_fd = -1) {
  procgroup::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", script};
  cmd.stdout_fd = stdout_fd;
  Result<std::shared_ptr<Process>> proc = procgroup::Spawn(cmd);
  EXPECT_TRUE(proc.ok()) << proc.error().text();
  return proc.ok() ? *proc : nullptr;
}

TEST(ProcessTest, ExitStatusThroughPidfd) {
  struct Case {
    const char* script;
    ExitStatus want;
    const char* text;
  } cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 7", {7, 0}, "exit status 7"},
      {"exit 255", {255, 0}, "exit status 255"},
      {"kill -TERM $$", {-1, SIGTERM}, "signal: terminated"},
      {"kill -KILL $$", {-1, SIGKILL}, "signal: killed"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Process> proc = StartShell(c.script);
    ASSERT_TRUE(proc);
    Result<ExitStatus> status = proc->Wait();
    ASSERT_TRUE(status.ok()) << c.script << ": " << status.error().text();
    EXPECT_EQ(*status, c.want) << c.script;
    EXPECT_EQ(status->String(), c.text);
    EXPECT_TRUE(proc->Exited());
    EXPECT_EQ(proc->Status(), c.want);
    // A second wait gets the same answer instead of ECHILD.
    Result<ExitStatus> again = proc->Wait();
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, c.want);
    // Signalling a reaped child is no error and hits nothing.
    EXPECT_FALSE(proc->Signal(SIGTERM));
  }
}

TEST(ProcessTest, CancelledWaitReturnsTheContextError) {
  std::shared_ptr<Process> proc = StartShell("exec sleep 1000");
  ASSERT_TRUE(proc);
  {
    Context ctx = Context::Background().WithCancel();
    Result<ExitStatus> got = NewError("unset");
    std::thread waiter([&] { got = proc->Wait(ctx); });
    ctx.Cancel();
    waiter.join();
    EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().text();
  }
  {
    Result<ExitStatus> got =
        proc->Wait(Context::Background().WithTimeout(std::chrono::milliseconds(20)));
    EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().text();
  }
  EXPECT_FALSE(proc->Exited());
  EXPECT_FALSE(proc->Status().has_value());

  // Two waiters at once both get the one status.
  Result<ExitStatus> first = NewError("unset"), second = NewError("unset");
  std::thread a([&] { first = proc->Wait(); });
  std::thread b([&] { second = proc->Wait(); });
  ASSERT_FALSE(proc->Signal(SIGKILL));
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(first->signal, SIGKILL);
  EXPECT_EQ(*first, *second);
}

TEST(ProcessTest, OpenRefusesGoneAndInvalidPids) {
  EXPECT_FALSE(Process::Open(0).ok());
  EXPECT_FALSE(Process::Open(-5).ok());
  std::shared_ptr<Process> proc = StartShell("exit 0");
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->Wait().ok());
  Result<std::shared_ptr<Process>> gone = Process::Open(proc->pid());
  // The pid is free now (barring reuse by an unrelated process).
  if (!gone.ok()) {
    EXPECT_EQ(ErrnoOf(gone.error()), ESRCH) << gone.error().text();
  }
}

TEST(PipeReaderTest, CloseWakesABlockedRead) {
  Result<std::pair<UniqueFd, UniqueFd>> pipe = Pipe();
  ASSERT_TRUE(pipe.ok());
  Result<std::shared_ptr<PipeReader>> reader = PipeReader::Make(std::move(pipe->first));
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(::write(pipe->second.get(), "ab", 2), 2);
  char buf[16];
  Result<size_t> n = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ab");

  Result<size_t> blocked = NewError("unset");
  std::thread t([&] { blocked = (*reader)->Read(buf, sizeof buf); });
  (*reader)->Close();
  t.join();
  EXPECT_TRUE(Is(blocked.error(), ErrClosed)) << blocked.error().text();
  EXPECT_TRUE(Is((*reader)->Read(buf, sizeof buf).error(), ErrClosed));
  // The read end is really gone: the writer sees a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(pipe->second.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(WaiterTest, DrainReleasesAReaderHeldByAGrandchild) {
  Result<std::pair<UniqueFd, UniqueFd>> pipe = Pipe();
  ASSERT_TRUE(pipe.ok());
  // The grandchild keeps the pipe's write end open long after its parent exits.
  std::shared_ptr<Process> proc = StartShell("sleep 1000 & echo $! ; exit 3", pipe->second.get());
  ASSERT_TRUE(proc);
  pipe->second.reset();
  Result<std::shared_ptr<PipeReader>> reader = PipeReader::Make(std::move(pipe->first));
  ASSERT_TRUE(reader.ok());
  std::shared_ptr<Waiter> waiter =
      Waiter::Start(proc, std::chrono::milliseconds(50), {*reader, nullptr});

  std::string out;
  char buf[64];
  Result<size_t> n = 0;
  while ((n = (*reader)->Read(buf, sizeof buf)).ok() && *n > 0) out.append(buf, *n);
  EXPECT_TRUE(Is(n.error(), ErrClosed)) << (n.ok() ? "end of file" : n.error().text());
  EXPECT_TRUE(waiter->DrainElapsed());
  EXPECT_TRUE(waiter->Reaped());
  Result<ExitStatus> status = waiter->Wait();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->code, 3);

  pid_t grandchild = std::stoi(out);
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

TEST(WaiterTest, WaitHonoursTheContext) {
  std::shared_ptr<Process> proc = StartShell("exec sleep 1000");
  ASSERT_TRUE(proc);
  std::shared_ptr<Waiter> waiter = Waiter::Start(proc, std::chrono::milliseconds(0), {});
  Result<ExitStatus> got =
      waiter->Wait(Context::Background().WithTimeout(std::chrono::milliseconds(20)));
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().text();
  EXPECT_FALSE(waiter->Reaped());
  ASSERT_FALSE(proc->Signal(SIGKILL));
  got = waiter->Wait();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->signal, SIGKILL);
  EXPECT_TRUE(waiter->Reaped());
}

}  // namespace
}  // namespace rorara::agent::procwait
