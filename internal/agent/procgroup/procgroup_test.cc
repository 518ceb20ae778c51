#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/procgroup/group.h"
#include "internal/agent/procgroup/session.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/agent/procwait/waiter.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::procgroup {
namespace {

using namespace std::chrono_literals;
using procwait::Process;
using procwait::UniqueFd;

constexpr char kHelperVar[] = "RORARA_PROCGROUP_TEST_HELPER";

// Run as a helper process (the test binary started again): ask for a spawn from a thread
// that then ends, report whether the child outlived that thread, and live until stdin
// closes. The child must die with this process.
[[maybe_unused]] const bool kHelper = [] {
  const char* mode = std::getenv(kHelperVar);
  if (mode == nullptr || std::string(mode) != "deathsig") return false;
  std::shared_ptr<Process> child;
  std::thread([&] {
    Command cmd;
    cmd.path = "sleep";
    cmd.args = {"sleep", "1000"};
    Result<std::shared_ptr<Process>> proc = Spawn(cmd);
    if (proc.ok()) child = *proc;
  }).join();
  if (!child) ::_exit(2);
  pollfd fd = {child->pidfd(), POLLIN, 0};
  bool alive = ::poll(&fd, 1, 300) == 0;
  std::printf("%d %d\n", child->pid(), alive ? 1 : 0);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}();

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<ProcStat> Live(const std::function<bool(const ProcStat&)>& match) {
  std::vector<ProcStat> out;
  Result<std::vector<ProcStat>> procs = ScanProcesses();
  EXPECT_TRUE(procs.ok());
  if (!procs.ok()) return out;
  for (const ProcStat& p : *procs) {
    if (p.Live() && match(p)) out.push_back(p);
  }
  return out;
}

int CountLive(const std::function<bool(const ProcStat&)>& match, const std::string& comm) {
  int n = 0;
  for (const ProcStat& p : Live(match)) n += p.comm == comm;
  return n;
}

std::string ReadAll(procwait::PipeReader& reader) {
  std::string out;
  char buf[256];
  while (true) {
    Result<size_t> n = reader.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

Command Shell(const std::string& script) {
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", script};
  return cmd;
}

TEST(SpawnTest, PipedChildOutputAndExitCode) {
  Result<Piped> piped = StartPiped(Shell("echo out; echo err >&2; echo more; exit 7"), 2s);
  ASSERT_TRUE(piped.ok()) << piped.error().text();
  EXPECT_EQ(ReadAll(*piped->stdout_reader), "out\nmore\n");
  EXPECT_EQ(ReadAll(*piped->stderr_reader), "err\n");
  Result<procwait::ExitStatus> status = piped->waiter->Wait();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->code, 7);
  EXPECT_TRUE(piped->waiter->Reaped());
  EXPECT_FALSE(piped->waiter->DrainElapsed());
}

TEST(SpawnTest, EnvironmentFolderAndLookup) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("procgroup_test_dir_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Command cmd = Shell("pwd; echo \"$KEVRO_ENV:$CLAUDECODE:$A\"");
  cmd.path = "sh";  // found on the child's PATH
  cmd.env = procenv::Build({"PATH=/usr/bin:/bin", "CLAUDECODE=1"}, {"A=b c"});
  cmd.dir = dir.string();
  Result<Piped> piped = StartPiped(cmd, 2s);
  ASSERT_TRUE(piped.ok()) << piped.error().text();
  EXPECT_EQ(ReadAll(*piped->stdout_reader), dir.string() + "\n1::b c\n");
  ASSERT_TRUE(piped->waiter->Wait().ok());
  std::filesystem::remove_all(dir);
}

TEST(SpawnTest, StartFailures) {
  std::filesystem::path plain =
      std::filesystem::temp_directory_path() / ("procgroup_not_exec_" + std::to_string(::getpid()));
  std::ofstream(plain) << "#!/bin/sh\n";
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
  } cases[] = {
      {"unknown program",
       {.path = "no-such-program-here"},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"missing path",
       {.path = "/no/such/program"},
       "fork/exec /no/such/program: No such file or directory"},
      {"not executable",
       {.path = plain.string()},
       "fork/exec " + plain.string() + ": Permission denied"},
      {"missing folder",
       {.path = "/bin/true", .dir = "/no/such/dir"},
       "chdir /no/such/dir: No such file or directory"},
      {"empty", {}, "exec: no command"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Process>> proc = Spawn(c.cmd);
    ASSERT_FALSE(proc.ok()) << c.name;
    // The system's own texts vary in case between libraries; compare without it.
    std::string got = proc.error().text(), want = c.want;
    for (std::string* s : {&got, &want}) {
      for (char& ch : *s) ch = static_cast<char>(std::tolower(ch));
    }
    EXPECT_EQ(got, want) << c.name;
  }
  EXPECT_TRUE(Is(Spawn({.path = "no-such-program-here"}).error(), ErrNotFound));
  std::filesystem::remove(plain);
}

TEST(SpawnTest, ChildStartsClean) {
  // A descriptor the daemon forgot to mark close-on-exec, an ignored SIGPIPE and a
  // blocked signal: none of them may reach the child.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  struct sigaction old_pipe;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  // The child lists its own descriptors; the one ls opens to read the folder is its own.
  Result<Piped> listing = StartPiped(Shell("exec ls -l /proc/self/fd/"), 2s);
  ASSERT_TRUE(listing.ok()) << listing.error().text();
  std::istringstream lines(ReadAll(*listing->stdout_reader));
  Result<procwait::ExitStatus> listed = listing->waiter->Wait();
  ASSERT_TRUE(listed.ok() && listed->code == 0);
  const std::string own_dir = "/proc/" + std::to_string(listing->waiter->process()->pid()) + "/fd";
  std::set<std::string> fds;
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    if (line.substr(arrow + 4) != own_dir) fds.insert(line.substr(name, arrow - name));
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  Result<std::shared_ptr<Process>> proc = Spawn(Shell("exec sleep 1000"));
  ASSERT_TRUE(proc.ok()) << proc.error().text();
  const pid_t pid = (*proc)->pid();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  int checked = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      EXPECT_EQ(line.substr(line.find_first_not_of(" \t", 7)), "0000000000000000") << line;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getsid(pid), pid);

  ASSERT_FALSE((*proc)->Signal(SIGKILL));
  ASSERT_TRUE((*proc)->Wait().ok());
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(SpawnTest, DeathSignalOutlivesTheAskingThread) {
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  Result<std::pair<UniqueFd, UniqueFd>> in = procwait::Pipe(), out = procwait::Pipe();
  ASSERT_TRUE(in.ok() && out.ok());
  Command cmd;
  cmd.path = self;
  cmd.env = procenv::Build(procenv::Environ(), {std::string(kHelperVar) + "=deathsig"});
  cmd.stdin_fd = in->first.get();
  cmd.stdout_fd = out->second.get();
  Result<std::shared_ptr<Process>> helper = Spawn(cmd);
  ASSERT_TRUE(helper.ok()) << helper.error().text();
  in->first.reset();
  out->second.reset();

  std::string line;
  char c;
  while (::read(out->first.get(), &c, 1) == 1 && c != '\n') line += c;
  std::istringstream fields(line);
  pid_t grandchild = 0;
  int alive = 0;
  fields >> grandchild >> alive;
  ASSERT_GT(grandchild, 1) << "helper said: " << line;
  EXPECT_EQ(alive, 1) << "the child died with the thread that asked for it";
  Result<std::shared_ptr<Process>> child = Process::Open(grandchild);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_FALSE((*child)->Exited());

  in->second.reset();  // the helper ends
  Result<procwait::ExitStatus> helper_status = (*helper)->Wait();
  ASSERT_TRUE(helper_status.ok());
  EXPECT_EQ(helper_status->code, 0);
  EXPECT_TRUE(Eventually([&] { return (*child)->Exited(); }))
      << "the child outlived the process that started it";
  if (!(*child)->Exited()) ::kill(grandchild, SIGKILL);
}

TEST(GroupTest, KillEndsTheWholeGroup) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds grace;
    int want_signal;
  } cases[] = {
      {"plain", "sleep 1000 & sleep 1000", 5s, SIGTERM},
      {"ignoring SIGTERM", "trap '' TERM; sleep 1000 & sleep 1000", 100ms, SIGKILL},
  };
  for (const Case& c : cases) {
    Group group(c.grace);
    EXPECT_FALSE(group.Armed());
    Result<std::shared_ptr<Process>> proc = group.Start(Shell(c.script));
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    EXPECT_TRUE(group.Armed());
    const pid_t pgid = (*proc)->pid();
    auto in_group = [pgid](const ProcStat& p) { return p.pgrp == pgid; };
    ASSERT_TRUE(Eventually([&] { return CountLive(in_group, "sleep") == 2; })) << c.name;

    Result<std::shared_ptr<Process>> again = group.Start(Shell("true"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "process group is already used or closed");

    std::thread other([&] { group.Kill(); });
    group.Kill();
    other.join();
    EXPECT_FALSE(group.Armed());
    EXPECT_TRUE(WaitNoneLive(in_group, 1s)) << c.name << ": processes left in the group";
    Result<procwait::ExitStatus> status = (*proc)->Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, c.want_signal) << c.name;
    group.Kill();
    EXPECT_FALSE(group.Start(Shell("true")).ok());
  }
}

TEST(GroupTest, KillEndsDescendantsThatLeftTheGroup) {
  // One grandchild starts its own session; Kill still finds it by its parent link, and
  // AdoptDescendants keeps it after the child has exited and orphaned it.
  const std::string pid_file =
      (std::filesystem::temp_directory_path() / ("escaped-" + std::to_string(::getpid()))).string();
  for (bool child_exits_first : {false, true}) {
    std::remove(pid_file.c_str());
    Group group(500ms);
    const std::string script = "setsid sleep 1001 & echo $! > " + pid_file + "; sleep " +
                               (child_exits_first ? "1" : "1000");
    Result<std::shared_ptr<Process>> proc = group.Start(Shell(script));
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    pid_t escaped = 0;
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(pid_file);
      if (!(in >> escaped)) return false;
      Result<ProcStat> st = ReadProcStat(escaped);
      return st.ok() && st->comm == "sleep" && st->session == escaped;
    }));
    group.AdoptDescendants();
    if (child_exits_first) {
      ASSERT_TRUE((*proc)->Wait().ok());
    }
    group.Kill();
    auto is_escaped = [escaped](const ProcStat& p) { return p.pid == escaped; };
    EXPECT_TRUE(WaitNoneLive(is_escaped, 5s)) << "child exits first: " << child_exits_first;
  }
  std::remove(pid_file.c_str());
}

TEST(GroupTest, TrackedProcesses) {
  // A group leader started elsewhere: its whole group goes.
  Result<std::shared_ptr<Process>> leader = Spawn(Shell("sleep 1000 & sleep 1000"));
  ASSERT_TRUE(leader.ok());
  const pid_t pgid = (*leader)->pid();
  auto in_group = [pgid](const ProcStat& p) { return p.pgrp == pgid; };
  ASSERT_TRUE(Eventually([&] { return CountLive(in_group, "sleep") == 2; }));
  Group group(2s);
  group.Track(pgid);
  EXPECT_TRUE(group.Armed());
  group.Track(1);  // already holds one: ignored
  group.Kill();
  EXPECT_TRUE(WaitNoneLive(in_group, 1s));
  ASSERT_TRUE((*leader)->Wait().ok());

  // A process that leads no group: it alone goes, not its group.
  Result<Piped> piped = StartPiped(Shell("sleep 1000 & echo $!; exec sleep 1000"), 0s);
  ASSERT_TRUE(piped.ok());
  std::string line;
  char buf[32];
  while (line.find('\n') == std::string::npos) {
    Result<size_t> n = piped->stdout_reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    line.append(buf, *n);
  }
  pid_t member = std::stoi(line);
  Result<std::shared_ptr<Process>> member_proc = Process::Open(member);
  ASSERT_TRUE(member_proc.ok());
  Group single(2s);
  single.Track(member);
  single.Kill();
  EXPECT_TRUE(Eventually([&] { return (*member_proc)->Exited(); }));
  EXPECT_FALSE(piped->waiter->process()->Exited()) << "the member's group leader was hit";
  ASSERT_FALSE(piped->waiter->process()->Signal(SIGKILL));
  ASSERT_TRUE(piped->waiter->Wait().ok());

  Group none;
  none.Track(0);
  none.Track(-3);
  none.Track(::getpid());
  EXPECT_FALSE(none.Armed());
  none.Kill();
}

TEST(GroupTest, DrainReleasesReadersOfAGroupChild) {
  Group group(2s);
  Result<Piped> piped = StartPipedWith(Shell("sleep 1000 & echo hi"), 50ms,
                                       [&](const Command& cmd) { return group.Start(cmd); });
  ASSERT_TRUE(piped.ok()) << piped.error().text();
  // The grandchild holds stdout open; the read ends when the drain closes the pipe.
  EXPECT_EQ(ReadAll(*piped->stdout_reader), "hi\n");
  EXPECT_TRUE(piped->waiter->DrainElapsed());
  Result<procwait::ExitStatus> status = piped->waiter->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  const pid_t pgid = piped->waiter->process()->pid();
  auto in_group = [pgid](const ProcStat& p) { return p.pgrp == pgid; };
  // Under load the background child may still be the forked shell, not yet sleep.
  EXPECT_TRUE(Eventually([&] { return CountLive(in_group, "sleep") == 1; }));
  group.Kill();
  EXPECT_TRUE(WaitNoneLive(in_group, 1s));
}

// Reads the master until needle shows or the terminal hangs up.
std::string ReadPty(int fd, const std::string& needle, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (needle.empty() || out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;  // EIO: hung up
    }
  }
  return out;
}

TEST(PtyTest, SpawnOnPty) {
  Result<PtyChild> child =
      SpawnOnPty({"sh", "-c",
                  "stty size; stty -a | tr ' ' '\\n' | grep -x iutf8; exec </dev/tty && echo ctty; "
                  "echo $KEVRO_ENV"},
                 procenv::Build({"PATH=/usr/bin:/bin"}, {}), "/", {.rows = 30, .cols = 100});
  ASSERT_TRUE(child.ok()) << child.error().text();
  int flags = ::fcntl(child->master.get(), F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(child->master.get(), F_GETFD) & FD_CLOEXEC);
  const pid_t pid = child->pid();
  EXPECT_EQ(::getsid(pid), pid);
  std::string out = ReadPty(child->master.get(), "");
  EXPECT_EQ(out, "30 100\r\niutf8\r\nctty\r\n1\r\n");
  Result<procwait::ExitStatus> status = child->process->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);

  EXPECT_FALSE(SpawnOnPty({}, {}, "", {}).ok());
  EXPECT_TRUE(Is(SpawnOnPty({"no-such-shell"}, {"PATH=/bin"}, "", {}).error(), ErrNotFound));
}

TEST(PtyTest, KillSessionEndsAJobControlShell) {
  Result<PtyChild> shell =
      SpawnOnPty({"bash", "--norc", "--noprofile", "-i"},
                 {"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp", "PS1=$ "}, "/tmp", {});
  ASSERT_TRUE(shell.ok()) << shell.error().text();
  const pid_t sid = shell->pid();
  // A background job in its own group that shrugs off SIGHUP and SIGTERM.
  std::string input =
      "sh -c 'trap \"\" HUP TERM; exec sleep 1000' &\n"
      "echo READY$((40+2))\n";
  ASSERT_EQ(::write(shell->master.get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  ASSERT_NE(ReadPty(shell->master.get(), "READY42").find("READY42"), std::string::npos);
  auto in_session = [sid](const ProcStat& p) { return p.session == sid; };
  auto job = [sid](const ProcStat& p) { return p.session == sid && p.pgrp != sid; };
  ASSERT_TRUE(Eventually([&] { return CountLive(job, "sleep") == 1; }));

  Error err = KillSession(sid, {.hangup = 100ms, .terminate = 100ms});
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(Live(in_session).empty());
  ASSERT_TRUE(shell->process->Wait().ok());

  EXPECT_FALSE(KillSession(0).ok());
  EXPECT_FALSE(KillSession(::getsid(0)).ok());
}

TEST(PtyTest, TrackedShellIsEndedBySession) {
  Result<PtyChild> shell =
      SpawnOnPty({"sh", "-c", "sleep 1000 & sleep 1000"}, {"PATH=/usr/bin:/bin"}, "", {});
  ASSERT_TRUE(shell.ok()) << shell.error().text();
  const pid_t sid = shell->pid();
  auto in_session = [sid](const ProcStat& p) { return p.session == sid; };
  ASSERT_TRUE(Eventually([&] { return CountLive(in_session, "sleep") == 2; }));
  Group group(200ms);
  group.Track(sid);
  group.Kill();
  EXPECT_TRUE(Live(in_session).empty());
  ASSERT_TRUE(shell->process->Wait().ok());
}

}  // namespace
}  // namespace rorara::agent::procgroup
