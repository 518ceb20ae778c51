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

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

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

// How long a terminated session gets before what is left of it is killed.
constexpr auto kKillGrace = std::chrono::milliseconds(400);

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

const std::string* FindEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env) {
    if (EnvName(e) == name) return &e;
  }
  return nullptr;
}

// The program to exec: argv[0] itself when it holds a slash, else the first executable
// regular file of that name on PATH.
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.empty()) return NewError("term: no command to start");
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (const std::string* e = FindEnv(env, "PATH")) {
    path = e->substr(5);
  } else if (const char* p = getenv("PATH")) {
    path = p;
  }
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir != ".") {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Errorf("exec: \"{}\": executable file not found in $PATH", name);
}

class LinuxPty : public PtyProcess, public BusyReporter {
 public:
  LinuxPty(int master, int pidfd, pid_t pid) : master_(master), pidfd_(pidfd), pid_(pid) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }

  ~LinuxPty() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    kill_cv_.notify_all();
    if (killer_.joinable()) killer_.join();
    if (!waited_) {
      // Never leave a zombie behind: end and reap what Close did not.
      SignalSession(pid_, SIGKILL);
      siginfo_t info;
      waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED);
    }
    close(master_);
    close(pidfd_);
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
        if (got > 0) return static_cast<size_t>(got);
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
    siginfo_t info{};
    int code = -1;
    while (true) {
      if (waitid(static_cast<idtype_t>(P_PIDFD), pidfd_, &info, WEXITED) == 0) {
        if (info.si_code == CLD_EXITED) {
          code = info.si_status;
        } else {
          code = 128 + info.si_status;
        }
        break;
      }
      if (errno != EINTR) break;
    }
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
    kill_cv_.notify_all();
    // The root has exited and been reaped; end whatever of its session is left.
    SignalSession(pid_, SIGKILL);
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
    if (!in) return PathErrno("open", path, errno);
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

  // Hangs up every process of the child's session and asks it to end; what is still there
  // after a grace period is killed.
  void Terminate() {
    SignalSession(pid_, SIGHUP);
    SignalSession(pid_, SIGTERM);
    SignalSession(pid_, SIGCONT);
    std::lock_guard lock(mu_);
    if (killer_.joinable()) return;
    killer_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (kill_cv_.wait_for(lock, kKillGrace, [this] { return closed_; })) return;
      lock.unlock();
      SignalSession(pid_, SIGKILL);
    });
  }

  const int master_;
  const int pidfd_;
  const pid_t pid_;
  int wake_ = -1;
  // Write, Resize, Busy and ConsoleMode hold life_ shared; the release holds it exclusively.
  std::shared_mutex life_;
  // mu_ guards waited_, closed_ and killer_.
  std::mutex mu_;
  std::condition_variable kill_cv_;
  bool waited_ = false;
  bool closed_ = false;
  std::thread killer_;
  // in_mu_ guards queue_: input the terminal has not taken yet.
  std::mutex in_mu_;
  std::string queue_;
};

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<int> SessionProcesses(int sid) {
  std::vector<int> out;
  if (sid <= 0) return out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(fmt::format("/proc/{}/stat", name));
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid, pgrp, session;
    if (!(rest >> state >> ppid >> pgrp >> session)) continue;
    if (state == "Z" || state == "X") continue;
    if (std::atoi(session.c_str()) == sid) out.push_back(std::atoi(name));
  }
  closedir(d);
  return out;
}

void SignalSession(int sid, int sig) {
  for (int pid : SessionProcesses(sid)) kill(pid, sig);
}

std::vector<std::string> PaneEnvironment(const std::string& pane_id,
                                         const std::string& shim_bin_dir) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = EnvName(entry);
    if (name == "KEVRO_ENV" || name == "KEVRO_PANE_ID" || name == "KEVRO_SHIM_BIN") continue;
    env.emplace_back(entry);
  }
  env.push_back("KEVRO_ENV=1");
  if (!pane_id.empty()) env.push_back("KEVRO_PANE_ID=" + pane_id);
  if (!shim_bin_dir.empty()) {
    env.push_back("KEVRO_SHIM_BIN=" + shim_bin_dir);
    auto path = std::find_if(env.begin(), env.end(),
                             [](const std::string& e) { return EnvName(e) == "PATH"; });
    if (path == env.end()) {
      env.push_back("PATH=" + shim_bin_dir);
    } else {
      *path = "PATH=" + shim_bin_dir + (path->size() > 5 ? ":" + path->substr(5) : "");
    }
  }
  // Programs on a terminal need to know what it understands; the daemon itself may have
  // been started without one.
  if (FindEnv(env, "TERM") == nullptr) env.push_back("TERM=xterm-256color");
  return env;
}

Result<std::unique_ptr<PtyProcess>> StartPty(const SpawnSpec& spec) {
  if (spec.argv.empty()) return NewError("term: no command to start");
  std::vector<std::string> env =
      spec.env ? *spec.env : PaneEnvironment(spec.pane_id, spec.shim_bin_dir);
  ASSIGN_OR_RETURN(std::string program, LookPath(spec.argv[0], env));
  std::vector<std::string> argv = spec.argv;
  std::vector<char*> argv_c = CStrings(argv);
  std::vector<char*> env_c = CStrings(env);

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Errorf("open pseudo-terminal: {}", Errno(errno));
  auto fail = [&](std::string_view what, int err) -> Error {
    close(master);
    return Errorf("{}: {}", what, Errno(err));
  };
  if (grantpt(master) != 0) return fail("grant pseudo-terminal", errno);
  if (unlockpt(master) != 0) return fail("unlock pseudo-terminal", errno);
  char slave_name[128];
  if (ptsname_r(master, slave_name, sizeof(slave_name)) != 0)
    return fail("name pseudo-terminal", errno);
  int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open pseudo-terminal", errno);
  termios t;
  if (tcgetattr(slave, &t) == 0) {
    t.c_iflag |= IUTF8;
    tcsetattr(slave, TCSANOW, &t);
  }
  winsize ws{};
  ws.ws_col = ClampDimension(spec.cols);
  ws.ws_row = ClampDimension(spec.rows);
  ioctl(master, TIOCSWINSZ, &ws);
  int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(slave);
    return fail("make a pipe", errno);
  }
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  const char* program_c = program.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(slave);
    close(report[0]);
    close(report[1]);
    return fail("fork", err);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    // code[0] names the step that failed: 0 terminal set-up, 1 chdir, 2 exec.
    int32_t code[2] = {0, 0};
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 ||
        dup2(slave, 1) < 0 || dup2(slave, 2) < 0) {
      code[1] = errno;
    } else if (cwd != nullptr && chdir(cwd) != 0) {
      code[0] = 1;
      code[1] = errno;
    } else {
      int keep = report[1];
      // Close every inherited descriptor but the report pipe, which closes on exec.
      if (keep > 3) syscall(SYS_close_range, 3, keep - 1, 0);
      syscall(SYS_close_range, keep + 1, ~0U, 0);
      execve(program_c, argv_c.data(), env_c.data());
      code[0] = 2;
      code[1] = errno;
    }
    (void)!write(report[1], code, sizeof(code));
    _exit(127);
  }
  close(slave);
  close(report[1]);
  int32_t code[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], code, sizeof(code));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    waitpid(pid, nullptr, 0);
    close(master);
    if (code[0] == 1) return PathErrno("chdir", spec.cwd, code[1]);
    if (code[0] == 2) return PathErrno("exec", program, code[1]);
    return Errorf("set up the pseudo-terminal: {}", Errno(code[1]));
  }
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    return Errorf("pidfd_open: {}", Errno(err));
  }
  return std::unique_ptr<PtyProcess>(new LinuxPty(master, pidfd, pid));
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
  SpawnSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  spec.cols = 4000;
  spec.rows = 24;
  // The caller supplies the whole environment; the pane environment is never used.
  spec.env = env ? *env : std::vector<std::string>{};
  return StartPty(spec);
}

}  // namespace rorara::term
