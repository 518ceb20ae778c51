#include "internal/agent/procgroup/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/procwait/orphans.h"
#include "internal/base/format.h"

namespace rorara::agent::procgroup {

const Error ErrNotFound = Sentinel("executable file not found in $PATH");

namespace {

using procwait::Process;
using procwait::UniqueFd;

// Everything the child needs, laid out before the fork so the child allocates nothing.
struct Prepared {
  std::string path;
  std::vector<std::string> arg_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  int stdio[3] = {-1, -1, -1};
  bool new_session = false;  // setsid and the controlling terminal stdio[0], else setpgid
  bool own_session = false;  // setsid without a controlling terminal
  int death_signal = SIGKILL;
  int max_fd = 1024;  // for the close loop when close_range is missing
};

// Where the child's set-up failed, sent back over the status pipe.
enum Stage : int {
  kStageSetup,
  kStageSession,
  kStageTerminal,
  kStageGroup,
  kStageChdir,
  kStageExec
};

struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void Fail(int fd, int stage) {
  ChildFailure failure{stage, errno};
  (void)!::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// In the child: async-signal-safe calls only.
[[noreturn]] void ChildExec(const Prepared& p, int status_fd, pid_t parent) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.new_session) {
    if (::setsid() < 0) Fail(status_fd, kStageSession);
    if (::ioctl(p.stdio[0], TIOCSCTTY, 0) < 0) Fail(status_fd, kStageTerminal);
  } else if (p.own_session) {
    if (::setsid() < 0) Fail(status_fd, kStageSession);
  } else if (::setpgid(0, 0) < 0) {
    Fail(status_fd, kStageGroup);
  }
  if (::prctl(PR_SET_PDEATHSIG, p.death_signal) < 0) Fail(status_fd, kStageSetup);
  if (::getppid() != parent) ::_exit(127);  // the daemon is already gone

  // Move every source above 2 first, so the dup2 calls cannot clobber one another.
  if (status_fd < 3) {
    status_fd = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 3);
    if (status_fd < 0) ::_exit(127);
  }
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = p.stdio[i];
    if (src[i] < 0) {
      src[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (src[i] < 0) Fail(status_fd, kStageSetup);
    }
    if (src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) Fail(status_fd, kStageSetup);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(src[i], i) < 0) Fail(status_fd, kStageSetup);
  }
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) < 0) Fail(status_fd, kStageChdir);

  // Everything above 2 goes at exec; the status pipe stays usable until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      if (fd != status_fd) ::close(fd);
    }
  }
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  Fail(status_fd, kStageExec);
}

Error FailureError(const Prepared& p, const ChildFailure& failure) {
  switch (failure.stage) {
    case kStageExec:
      return PathErrno("fork/exec", p.path, failure.err);
    case kStageChdir:
      return PathErrno("chdir", p.dir, failure.err);
    case kStageSession:
      return Errorf("start {}: setsid: {}", p.path, Errno(failure.err));
    case kStageTerminal:
      return Errorf("start {}: set controlling terminal: {}", p.path, Errno(failure.err));
    case kStageGroup:
      return Errorf("start {}: setpgid: {}", p.path, Errno(failure.err));
    default:
      return Errorf("start {}: child set-up: {}", p.path, Errno(failure.err));
  }
}

struct ChildArgs {
  const Prepared* p;
  int status_fd;
  pid_t parent;
};

int ChildMain(void* arg) {
  const auto* a = static_cast<const ChildArgs*>(arg);
  ChildExec(*a->p, a->status_fd, a->parent);
}

// Enough for ChildExec, which calls nothing but system calls.
constexpr size_t kChildStackBytes = 64 << 10;

// Runs on the spawner thread. The child shares the daemon's memory on a stack of its own
// until it execs, while this thread waits: a fork would copy the page tables of a daemon
// holding hundreds of megabytes and make every one of its threads fault on its next write
// to each page, a cost paid again at every git read of every workspace tick.
Result<std::shared_ptr<Process>> ForkExec(const Prepared& p) {
  ASSIGN_OR_RETURN(auto status_pipe, procwait::Pipe());
  std::vector<char> stack(kChildStackBytes);
  ChildArgs args{&p, status_pipe.second.get(), ::getpid()};
  auto own = procwait::LockOwnChildren();
  pid_t pid =
      ::clone(&ChildMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (pid < 0) return Errorf("fork: {}", Errno(errno));
  procwait::AddOwnChildLocked(pid);
  own.unlock();
  status_pipe.second.reset();

  // Nobody else reaps this child, so its pid still names it until we wait.
  Result<std::shared_ptr<Process>> process = Process::Open(pid);
  if (!process.ok()) {
    ::kill(pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    procwait::ForgetOwnChild(pid);
    return process.error();
  }
  ChildFailure failure;
  ssize_t n;
  do {
    n = ::read(status_pipe.first.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return process;  // closed by exec
  Error err = n == static_cast<ssize_t>(sizeof failure)
                  ? FailureError(p, failure)
                  : Errorf("start {}: child ended during set-up", p.path);
  (void)(*process)->Wait();
  return err;
}

// The one thread every child is forked from. It lives as long as the daemon and runs
// with every signal blocked, so a child never runs a handler before its reset.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();  // never destroyed: children depend on it
    return *spawner;
  }

  Result<std::shared_ptr<Process>> Run(const Prepared& p) {
    std::packaged_task<Result<std::shared_ptr<Process>>()> task([&p] { return ForkExec(p); });
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(&task);
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    sigset_t all;
    sigfillset(&all);
    // Every child reports its exit to this thread. A SIGCHLD it blocked would stay pending
    // for the whole process and wake another thread for it, cutting a timed socket wait
    // there short with EINTR; unblocked, the ignored signal is dropped. It has no handler,
    // so a child can never run one before its reset.
    sigdelset(&all, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    while (true) {
      std::packaged_task<Result<std::shared_ptr<Process>>()>* task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        task = queue_.front();
        queue_.pop_front();
      }
      (*task)();
    }
  }

  // mu_ guards queue_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<std::shared_ptr<Process>>()>*> queue_;
};

int MaxFd() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  }
  return 1 << 16;
}

void Finish(Prepared& p) {
  for (std::string& arg : p.arg_store) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);
  for (std::string& entry : p.env_store) p.envp.push_back(entry.data());
  p.envp.push_back(nullptr);
  p.max_fd = MaxFd();
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& name, const std::vector<std::string>* env) {
  if (name.empty()) return NewError("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (env != nullptr) {
    path = EnvValue(*env, "PATH");
  } else if (const char* value = std::getenv("PATH")) {
    path = value;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Errorf("exec: {}: {}", Quote(name), ErrNotFound);
}

Result<std::shared_ptr<Process>> Spawn(const Command& cmd) {
  Prepared p;
  ASSIGN_OR_RETURN(p.path, LookPath(cmd.path, cmd.env ? &*cmd.env : nullptr));
  p.arg_store = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  if (cmd.env) {
    p.env_store = *cmd.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) p.env_store.emplace_back(*e);
  }
  p.dir = cmd.dir;
  p.stdio[0] = cmd.stdin_fd;
  p.stdio[1] = cmd.stdout_fd;
  p.stdio[2] = cmd.stderr_fd;
  p.death_signal = cmd.death_signal;
  p.own_session = cmd.own_session;
  Finish(p);
  return Spawner::Get().Run(p);
}

Result<PtyChild> SpawnOnPty(const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp, const std::string& cwd,
                            PtySize size) {
  if (argv.empty()) return NewError("exec: no command");
  Prepared p;
  ASSIGN_OR_RETURN(p.path, LookPath(argv[0], &envp));
  p.arg_store = argv;
  p.env_store = envp;
  p.dir = cwd;
  p.new_session = true;
  p.death_signal = SIGHUP;
  Finish(p);

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return Errorf("open pseudo-terminal: {}", Errno(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return Errorf("unlock pseudo-terminal: {}", Errno(errno));
  }
  char name[128];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
    return Errorf("name pseudo-terminal: {}", Errno(err));
  }
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return PathErrno("open", name, errno);

  struct termios modes;
  if (::tcgetattr(slave.get(), &modes) != 0) return PathErrno("tcgetattr", name, errno);
  modes.c_iflag |= IUTF8;
  if (::tcsetattr(slave.get(), TCSANOW, &modes) != 0) return PathErrno("tcsetattr", name, errno);
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_row = static_cast<unsigned short>(std::clamp(size.rows, 1, 65535));
  ws.ws_col = static_cast<unsigned short>(std::clamp(size.cols, 1, 65535));
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return PathErrno("set size of", name, errno);

  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Errorf("pseudo-terminal master: {}", Errno(errno));
  }
  for (int& fd : p.stdio) fd = slave.get();
  ASSIGN_OR_RETURN(auto process, Spawner::Get().Run(p));
  // The daemon keeps no slave: once the session lets go of it, the master reads EIO.
  slave.reset();
  return PtyChild{std::move(process), std::move(master)};
}

}  // namespace rorara::agent::procgroup
