// Test support for running the built daemon (or any program) as a child process: its
// standard output and error collected while it runs, a wait for its listening line, raw
// loopback exchanges, and forked children that drop to another account. Linked only into
// tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rorara::daemontest {

using namespace std::chrono_literals;

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rorara_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// A program run as a child with exactly argv and env. Standard input is /dev/null; standard
// output and error are collected by reader threads. A child still running when this is
// destroyed is killed.
class Child {
 public:
  // piped_stdin: the child reads what WriteIn writes; else it reads /dev/null.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        bool piped_stdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (128 + the signal for a child killed by one), once the child has ended
  // and all its output is read.
  int Wait();
  // The same, or nothing when the child is still running after limit.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  void Signal(int sig);
  pid_t pid() const { return pid_; }
  bool exited() const { return waited_; }

  std::string out();
  std::string err();
  // Waits until standard error holds part; false after limit or once the child closed its
  // standard error without writing it.
  bool WaitForErr(const std::string& part, std::chrono::milliseconds limit = 15s);
  // The same for standard output.
  bool WaitForOut(const std::string& part, std::chrono::milliseconds limit = 15s);
  // Writes to the child's piped standard input; false when the write failed.
  bool WriteIn(std::string_view text);
  void CloseIn();

 private:
  void Drain(int fd, std::string& into, bool& eof);
  int Reap(int status);

  pid_t pid_ = -1;
  int in_ = -1;
  bool waited_ = false;
  std::mutex mu_;  // guards out_, err_ and the end flags
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_eof_ = false, err_eof_ = false;
  std::thread out_reader_, err_reader_;
};

// The environment the daemon tests give it: HOME, XDG_STATE_HOME under home, a short PATH,
// /bin/sh as SHELL and no checks of the agent CLIs' newest versions.
std::vector<std::string> DaemonEnv(const std::string& home);

// The first line of the daemon's log that tells it serves.
inline constexpr char kListeningLine[] = "rorara listening on";

// The daemon binary on its own loopback port with its own state path. The port is chosen
// once, so a restart listens where the last run did.
class Daemon {
 public:
  // env: the whole environment; empty means DaemonEnv(home).
  Daemon(std::string binary, std::string home, std::vector<std::string> env = {});
  ~Daemon();

  // Runs -addr and -state, then extra; true once the listening line is logged. A daemon
  // from an earlier start must have been stopped.
  bool Start(const std::vector<std::string>& extra = {}, std::chrono::milliseconds limit = 15s);
  // Sends sig and returns the exit status.
  int Stop(int sig = SIGINT);

  void set_state_path(std::string path) { state_path_ = std::move(path); }
  const std::string& StatePath() const { return state_path_; }
  const std::string& home() const { return home_; }
  const std::vector<std::string>& Env() const { return env_; }
  std::string Addr() const;
  uint16_t port() const { return port_; }
  bool started() const { return child_.has_value(); }
  Child& child() { return *child_; }
  const Child& child() const { return *child_; }

 private:
  std::string binary_, home_, state_path_;
  std::vector<std::string> env_;
  uint16_t port_;
  std::optional<Child> child_;
};

// A loopback connection to port, or -1. read_timeout, when not zero, bounds each read.
int Dial(uint16_t port, std::chrono::seconds read_timeout = 0s);
// Everything fd receives until the peer closes (or a read times out or fails).
std::string ReadUntilClose(int fd);
// One request on its own connection; the whole answer ("" when the connection failed).
// The request is sent whole unless an answer comes first, then the sending side is shut;
// the answer is read until the daemon closes, a reset, or 5 s of silence.
std::string Exchange(uint16_t port, const std::string& request);

// An account a forked child can drop to.
struct Account {
  uid_t uid;
  gid_t gid;
};
// The nobody account, when this process can drop to it: it runs as root and the account
// exists.
std::optional<Account> Nobody();
// Runs fn in a forked child that first drops to account (no supplementary groups, then its
// group, then its user); fn's result is
// the child's exit status, 3 when the drop failed. -1 when the child did not exit normally.
int RunAs(const Account& account, const std::function<int()>& fn);

// Processes that a test's child programs name with files "<what>.<pid>" in a folder, each
// kept with its start time from /proc/<pid>/stat, so a pid handed out again later is never
// taken for it.
using Procs = std::map<pid_t, unsigned long long>;
// The start time of a live process; 0 for one that is gone or a zombie.
unsigned long long ProcStart(pid_t pid);
// The live processes named in dir.
Procs NamedIn(const std::string& dir);
// Waits until dir names at least count live processes; what it names then.
Procs WaitNamed(const std::string& dir, size_t count, std::chrono::milliseconds limit = 60s);
// Waits until none of procs lives; those still alive after the limit.
std::vector<pid_t> WaitGone(const Procs& procs, std::chrono::milliseconds limit = 60s);
// "12 34 56".
std::string PidList(const std::vector<pid_t>& pids);

}  // namespace rorara::daemontest
