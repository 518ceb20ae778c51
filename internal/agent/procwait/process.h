// Waiting for children by pidfd: a Process holds a pidfd opened while the child could not
// yet have been reaped, so its pid can never name another process. Exits are reaped with
// waitid(P_PIDFD), never waitpid(-1), so no other owner's child is ever taken.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::agent::procwait {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> Pipe();

// pidfd_open(2) and pidfd_send_signal(2), as -1 with errno on failure. (The C library's
// own declarations lack C linkage in this version.)
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int sig);

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the ending signal; 0 when the child exited
  bool Success() const { return code == 0; }
  // "exit status 7", "signal: killed".
  std::string String() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One process by pidfd. Shared by everyone who follows the child; any number of them may
// Wait at once and all get the same status. A child that is never waited for stays a
// zombie until the daemon exits.
class Process {
 public:
  // Opens a pidfd for pid. Any process can be followed; only the daemon's own children
  // can be waited for (Wait of another process fails with ECHILD once it has ended).
  static Result<std::shared_ptr<Process>> Open(pid_t pid);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The pidfd (owned by this object), for polling.
  int pidfd() const { return pidfd_.get(); }

  // Blocks until the child has exited and is reaped, or ctx is done (its error). For a
  // loop's stop_token: Wait(Context::Background().WithStopToken(token)).
  Result<ExitStatus> Wait(const Context& ctx = Context::Background());
  // The status once a Wait has reaped the child.
  std::optional<ExitStatus> Status() const;
  // Whether the process has ended (reaped or not); never blocks, never reaps.
  bool Exited() const;
  // Sends sig to this very process; an ended process is no error.
  Error Signal(int sig) const;

 private:
  Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  const pid_t pid_;
  const UniqueFd pidfd_;
  // mu_ guards status_ and serialises the reaping waitid.
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;
};

}  // namespace rorara::agent::procwait
