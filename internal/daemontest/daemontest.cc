#include "internal/daemontest/daemontest.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace rorara::daemontest {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             bool piped_stdin) {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  if (piped_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
  // Everything the child needs is made before the fork.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : vars) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int null = piped_stdin ? in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(null);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(err[0]);
    waited_ = true;
    return;
  }
  out_reader_ = std::thread([this, fd = out[0]] { Drain(fd, out_, out_eof_); });
  err_reader_ = std::thread([this, fd = err[0]] { Drain(fd, err_, err_eof_); });
}

Child::~Child() {
  CloseIn();
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

bool Child::WriteIn(std::string_view text) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that is gone fails the write instead
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Child::CloseIn() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::Drain(int fd, std::string& into, bool& eof) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  eof = true;
  cv_.notify_all();
}

int Child::Reap(int status) {
  waited_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return Reap(status);
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) return Reap(status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

std::string Child::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool Child::WaitForErr(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return err_eof_ || err_.find(part) != std::string::npos; });
  return err_.find(part) != std::string::npos;
}

bool Child::WaitForOut(const std::string& part, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return out_eof_ || out_.find(part) != std::string::npos; });
  return out_.find(part) != std::string::npos;
}

std::vector<std::string> DaemonEnv(const std::string& home) {
  return {"HOME=" + home, "XDG_STATE_HOME=" + home + "/xdg", "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
          "KEVRO_NO_CLI_CHECK=1"};
}

Daemon::Daemon(std::string binary, std::string home, std::vector<std::string> env)
    : binary_(std::move(binary)),
      home_(std::move(home)),
      state_path_(home_ + "/state.json"),
      env_(env.empty() ? DaemonEnv(home_) : std::move(env)),
      port_(FreePort()) {}

Daemon::~Daemon() {
  // An orderly stop ends the panes' processes too; a daemon that hangs is killed.
  if (child_ && !child_->exited()) {
    child_->Signal(SIGTERM);
    (void)child_->WaitFor(30s);
  }
}

std::string Daemon::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

bool Daemon::Start(const std::vector<std::string>& extra, std::chrono::milliseconds limit) {
  // A port found free can be taken by a parallel test before the daemon binds it: the start
  // is tried again on another port.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> argv = {binary_, "-addr", Addr(), "-state", state_path_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.reset();
    child_.emplace(argv, env_);
    if (child_->WaitForErr(kListeningLine, limit)) return true;
    const std::string taken = "listen tcp " + Addr() + ": bind: address already in use";
    if (attempt == 4 || child_->err().find(taken) == std::string::npos) {
      return false;
    }
    child_->Wait();
    port_ = FreePort();
  }
}

int Daemon::Stop(int sig) {
  child_->Signal(sig);
  return child_->Wait();
}

int Dial(uint16_t port, std::chrono::seconds read_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  if (read_timeout.count() > 0) {
    timeval tv{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

std::string ReadUntilClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Dial(port);
  if (fd < 0) return "";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool sending = true;
  auto stop_sending = [&] {
    if (!sending) return;
    sending = false;
    ::shutdown(fd, SHUT_WR);
  };
  if (request.empty()) stop_sending();
  char buf[65536];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, 5000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // five seconds of silence
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        stop_sending();  // an answer before the whole request: the rest is not wanted
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == request.size()) stop_sending();
    }
  }
  ::close(fd);
  return out;
}

std::optional<Account> Nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

int RunAs(const Account& account, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
        ::setresuid(account.uid, account.uid, account.uid) != 0) {
      _exit(3);
    }
    _exit(fn());
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned long long ProcStart(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // f[0] is the state (field 3 of the line); the start time is field 22.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
  return std::stoull(f[19]);
}

Procs NamedIn(const std::string& dir) {
  Procs out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + dot + 1));
    if (unsigned long long start = pid > 0 ? ProcStart(pid) : 0) out.emplace(pid, start);
  }
  return out;
}

Procs WaitNamed(const std::string& dir, size_t count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Procs named;
  while ((named = NamedIn(dir)).size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return named;
}

std::vector<pid_t> WaitGone(const Procs& procs, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> alive;
    for (const auto& [pid, start] : procs) {
      if (ProcStart(pid) == start) alive.push_back(pid);
    }
    if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(100ms);
  }
}

std::string PidList(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out;
}

}  // namespace rorara::daemontest
