#include "internal/term/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "internal/agent/procgroup/session.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procgroup/tree.h"
#include "internal/agent/procwait/process.h"
#include "internal/procenv/procenv.h"

namespace rorara::term {

const Error ErrPTYClosed = Sentinel("the pane's pseudo console is closed");
const Error ErrBatchScript = Sentinel(
    "term: a .cmd or .bat script cannot be run under a pseudo terminal; run the program it "
    "starts instead");
const Error ErrOutputEnded = Sentinel("the pane's output ended");
const Error ErrInputQueueFull = Sentinel("the pane's input queue is full");

uint16_t ClampDimension(uint32_t v) {
  if (v == 0) return 1;
  if (v >= 32768) return 32767;
  return static_cast<uint16_t>(v);
}

namespace {

namespace procgroup = ::rorara::agent::procgroup;
namespace procwait = ::rorara::agent::procwait;

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool HasEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (EnvName(e) == name) return true;
  }
  return false;
}

class LinuxPty : public PtyProcess, public BusyReporter {
 public:
  LinuxPty(procgroup::PtyChild child, const std::vector<std::string>& env)
      : process_(std::move(child.process)),
        master_fd_(std::move(child.master)),
        master_(master_fd_.get()),
        pid_(process_->pid()),
        wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    procgroup::FollowTree(pid_, &env);
  }

  ~LinuxPty() override {
    if (killer_.joinable()) killer_.join();
    if (!process_->Status()) {
      // Never leave a zombie behind: end and reap what Close did not.
      (void)procgroup::KillSession(pid_);
      (void)process_->Wait();
    }
    procgroup::EndTree(pid_);
    if (wake_ >= 0) close(wake_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      bool want_out;
      {
        std::lock_guard lock(in_mu_);
        want_out = !queue_.empty();
      }
      pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                       {wake_, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errorf("poll pty: {}", Errno(errno));
      }
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_, &v, sizeof(v));
      }
      if (Released()) return ErrPTYClosed;
      if (fds[0].revents & POLLOUT) Flush();
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = read(master_, buf, n);
        if (got > 0) {
          // The terminal hands over a few KiB per read: gather what is already there, so
          // that a burst of output makes one chunk rather than many small ones.
          size_t total = static_cast<size_t>(got);
          while (total < n) {
            ssize_t more = read(master_, buf + total, n - total);
            if (more <= 0) break;
            total += static_cast<size_t>(more);
          }
          return total;
        }
        if (got == 0 || errno == EIO) return ErrOutputEnded;
        if (errno != EAGAIN && errno != EINTR) return Errorf("read pty: {}", Errno(errno));
      }
    }
  }

  Result<size_t> Write(std::string_view data) override {
    std::shared_lock life(life_);
    if (Released()) return ErrPTYClosed;
    std::lock_guard lock(in_mu_);
    size_t done = 0;
    if (queue_.empty()) {
      while (done < data.size()) {
        ssize_t w = write(master_, data.data() + done, data.size() - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        return Errno(w < 0 ? errno : EIO);
      }
    }
    if (done == data.size()) return data.size();
    if (queue_.size() + (data.size() - done) > kInputQueueBytes) {
      if (done > 0) return done;
      return ErrInputQueueFull;
    }
    queue_.append(data.substr(done));
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    return data.size();
  }

  Error Resize(uint16_t cols, uint16_t rows) override {
    std::shared_lock life(life_);
    if (Released()) return ErrPTYClosed;
    winsize ws{};
    ws.ws_col = ClampDimension(cols);
    ws.ws_row = ClampDimension(rows);
    if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return Errno(errno);
    return {};
  }

  int Pid() override { return pid_; }

  int Wait() override {
    auto status = process_->Wait();
    int code = -1;
    if (status.ok()) code = status->signal != 0 ? 128 + status->signal : status->code;
    std::lock_guard lock(mu_);
    waited_ = true;
    return code;
  }

  Error Close() override {
    bool waited;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      waited = waited_;
    }
    if (!waited) {
      Terminate();
      return {};
    }
    std::unique_lock life(life_);
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    // The root has exited and been reaped; end whatever of its session is left, and what
    // left the session.
    (void)procgroup::KillSession(pid_);
    procgroup::EndTree(pid_);
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    return {};
  }

  Result<Mode> ConsoleMode() override {
    std::shared_lock life(life_);
    {
      std::lock_guard lock(mu_);
      if (waited_ || closed_ || pid_ <= 0) return ErrModeNoProcess;
    }
    ASSIGN_OR_RETURN(ConsoleModeAnswer answer, ReadTerminalMode(master_));
    return ModeFromAnswer(answer);
  }

  Result<bool> Busy() override {
    std::shared_lock life(life_);
    if (Released() || pid_ <= 0) return false;
    std::string path = fmt::format("/proc/{}/task/{}/children", pid_, pid_);
    std::ifstream in(path);
    if (!in) {
      if (errno == ENOENT || errno == ESRCH) return false;  // gone, not yet reaped
      return PathErrno("open", path, errno);
    }
    std::string word;
    return static_cast<bool>(in >> word);
  }

 private:
  bool Released() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void Flush() {
    std::lock_guard lock(in_mu_);
    size_t done = 0;
    while (done < queue_.size()) {
      ssize_t w = write(master_, queue_.data() + done, queue_.size() - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      queue_.clear();  // the terminal refuses input for good
      return;
    }
    queue_.erase(0, done);
  }

  // Ends every process of the child's session (hang-up, then terminate, then kill) on a
  // task of its own, so that Close never waits for it.
  void Terminate() {
    std::lock_guard lock(mu_);
    if (killer_.joinable()) return;
    killer_ = std::thread([this] {
      (void)procgroup::KillSession(pid_);
      procgroup::EndTree(pid_);
    });
  }

  const std::shared_ptr<procwait::Process> process_;
  const procwait::UniqueFd master_fd_;
  const int master_;
  const pid_t pid_;
  const int wake_;
  // Write, Resize, Busy and ConsoleMode hold life_ shared; the release holds it exclusively.
  std::shared_mutex life_;
  // mu_ guards waited_, closed_ and killer_.
  std::mutex mu_;
  bool waited_ = false;
  bool closed_ = false;
  std::thread killer_;
  // in_mu_ guards queue_: input the terminal has not taken yet.
  std::mutex in_mu_;
  std::string queue_;
};

}  // namespace

std::vector<std::string> PaneEnvironment(const std::string& pane_id,
                                         const std::string& shim_bin_dir) {
  std::vector<std::string> env = procenv::ForTerminalPane(pane_id, shim_bin_dir);
  // Programs on a terminal need to know what it understands; the daemon itself may have
  // been started without one.
  if (!HasEnv(env, "TERM")) env.push_back("TERM=xterm-256color");
  return env;
}

Result<std::unique_ptr<PtyProcess>> StartPty(const SpawnSpec& launch) {
  if (launch.argv.empty()) return NewError("term: no command to start");
  std::vector<std::string> env =
      launch.env ? *launch.env : PaneEnvironment(launch.pane_id, launch.shim_bin_dir);
  procgroup::PtySize size{.rows = ClampDimension(launch.rows), .cols = ClampDimension(launch.cols)};
  ASSIGN_OR_RETURN(procgroup::PtyChild child,
                   procgroup::SpawnOnPty(launch.argv, env, launch.cwd, size));
  return std::unique_ptr<PtyProcess>(new LinuxPty(std::move(child), env));
}

std::vector<std::string> ResolveCommand(const std::vector<std::string>& argv) {
  if (!argv.empty()) return argv;
  const char* shell = getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return {shell};
  return {"/bin/sh"};
}

bool IsBatchScript(std::string_view path) {
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cmd" || ext == ".bat";
}

Result<std::unique_ptr<PtyProcess>> StartCommand(
    const std::vector<std::string>& argv, const std::string& cwd,
    const std::optional<std::vector<std::string>>& env) {
  if (argv.empty()) return NewError("term: no command to start");
  if (kWindowsRules && IsBatchScript(argv[0])) return ErrBatchScript;
  SpawnSpec launch;
  launch.argv = argv;
  launch.cwd = cwd;
  launch.cols = 4000;
  launch.rows = 24;
  // The caller supplies the whole environment; the pane environment is never used.
  launch.env = env ? *env : std::vector<std::string>{};
  return StartPty(launch);
}

}  // namespace rorara::term
