#include "internal/agent/procwait/process.h"

#include "internal/agent/procwait/orphans.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stop_token>

namespace rorara::agent::procwait {
namespace {

// Go-style lower-case signal names for exit texts.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGTERM:
      return "terminated";
    default: {
      const char* text = sigdescr_np(sig);
      if (text == nullptr) return "signal " + std::to_string(sig);
      std::string out(text);
      if (!out.empty()) out[0] = static_cast<char>(tolower(out[0]));
      return out;
    }
  }
}

}  // namespace

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno(errno);
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

std::string ExitStatus::String() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(code);
}

Result<std::shared_ptr<Process>> Process::Open(pid_t pid) {
  if (pid < 1) return Errorf("open process {}: invalid process id", pid);
  int fd = PidfdOpen(pid);
  if (fd < 0) return Errorf("open process {}: {}", pid, Errno(errno));
  return std::shared_ptr<Process>(new Process(pid, UniqueFd(fd)));
}

Process::~Process() = default;

Result<ExitStatus> Process::Wait(const Context& ctx) {
  std::stop_token token = ctx.token();
  UniqueFd wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (token.stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return Errorf("wait for process {}: {}", pid_, Errno(errno));
    int wake_fd = wake.get();
    on_stop.emplace(token, std::function<void()>([wake_fd] {
                      uint64_t one = 1;
                      (void)!::write(wake_fd, &one, sizeof one);
                    }));
  }
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (status_) return *status_;
    }
    if (ctx.Done()) return ctx.Err();
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, wake.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("wait for process {}: {}", pid_, Errno(errno));
    }
    if (fds[0].revents == 0) continue;  // woken by the context: checked above
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return *status_;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return Errorf("wait for process {}: {}", pid_, Errno(errno));
    }
    if (info.si_pid == 0) continue;  // readable but not yet waitable: poll again
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    status_ = status;
    ForgetOwnChild(pid_);
    return status;
  }
}

std::optional<ExitStatus> Process::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool Process::Exited() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_) return true;
  }
  pollfd fd = {pidfd_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

Error Process::Signal(int sig) const {
  if (Status()) return {};
  if (PidfdSendSignal(pidfd_.get(), sig) == 0 || errno == ESRCH) return {};
  return Errorf("signal process {}: {}", pid_, Errno(errno));
}

}  // namespace rorara::agent::procwait
