// The supervisor of one external plug-in: checks the files, starts the program from the
// very descriptor whose content was checked, passes the handshake, keeps stderr in a capped
// log and a short tail, and restarts after a growing pause until it crashes too often.
#include "internal/plugin/extproc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <strings.h>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/plugin/errors.h"
#include "internal/procenv/procenv.h"

namespace rorara::plugin::extproc {

namespace {

constexpr std::chrono::minutes kCrashWindow{10};
constexpr int kCrashesToHalt = 5;
constexpr int64_t kStderrMax = 262144;
constexpr size_t kTailLines = 20;
constexpr size_t kPartialMax = 1024;

const char* const kHiddenEnv[] = {"KEVRO_MCP_TOKEN",     "KEVRO_MCP_ADDR",   "ANTHROPIC_API_KEY",
                                  "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY",   "CODEX_API_KEY",
                                  "OPENROUTER_API_KEY",  "GEMINI_API_KEY",   "GOOGLE_API_KEY"};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// ---- stderr log -------------------------------------------------------------------------

void stderrLog::Open() {
  std::lock_guard lock(fmu_);
  if (fd_ >= 0) return;
  mkdir(dir_.c_str(), 0700);
  rorara::Result<int> fd = openRegular(path(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (!fd.ok()) return;
  fd_ = *fd;
  struct stat st;
  size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
}

void stderrLog::Close() {
  std::lock_guard lock(fmu_);
  CloseFd(fd_);
}

void stderrLog::Write(std::string_view chunk) {
  {
    std::lock_guard lock(tmu_);
    for (char c : chunk) {
      if (c == '\n') {
        std::string line = std::move(partial_);
        partial_.clear();
        if (line.ends_with('\r')) line.pop_back();
        tail_.push_back(std::move(line));
        while (tail_.size() > kTailLines) tail_.pop_front();
      } else if (partial_.size() < kPartialMax) {
        partial_.push_back(c);
      }
    }
  }
  std::lock_guard lock(fmu_);
  if (fd_ < 0) return;
  if (static_cast<int64_t>(chunk.size()) > kStderrMax) chunk = chunk.substr(chunk.size() - kStderrMax);
  if (size_ + static_cast<int64_t>(chunk.size()) > kStderrMax) {
    CloseFd(fd_);
    rename(path().c_str(), (path() + ".1").c_str());
    rorara::Result<int> fd = openRegular(path(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!fd.ok()) return;
    fd_ = *fd;
    size_ = 0;
  }
  while (!chunk.empty()) {
    ssize_t n = write(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += n;
    chunk.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string> stderrLog::Tail() const {
  std::lock_guard lock(tmu_);
  std::vector<std::string> out(tail_.begin(), tail_.end());
  if (!partial_.empty()) out.push_back(partial_);
  if (out.size() > kTailLines) out.erase(out.begin(), out.end() - kTailLines);
  return out;
}

// ---- supervisor -------------------------------------------------------------------------

process::process(const Manifest& m, Config cfg, OnStart on_start)
    : m_(m), cfg_(std::move(cfg)), on_start_(std::move(on_start)), stderr_(cfg_.log_dir) {
  if (cfg_.stop_grace <= std::chrono::nanoseconds::zero()) cfg_.stop_grace = std::chrono::seconds(3);
  if (cfg_.backoffs.empty()) {
    cfg_.backoffs = {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
                     std::chrono::seconds(8), std::chrono::seconds(30)};
  }
}

process::~process() { stop(); }

void process::begin() {
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void process::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::string process::downReasonLocked() const {
  if (state_ == "stopped") return "the plugin is stopped";
  if (state_ == "restarting") return "the plugin is restarting: " + reason_;
  if (state_ == "halted") {
    if (fatal_) return reason_;
    return fmt::format("the plugin stopped after {} crashes in {} minutes, the last with code {}",
                       crashes_.size(), kCrashWindow.count(), exit_code_);
  }
  return "the plugin is starting";
}

rorara::Result<std::shared_ptr<Client>> process::clientOrErr() const {
  std::lock_guard lock(mu_);
  if (client_) return client_;
  return Errorf("{}: {}", plugin::ErrNotReady, downReasonLocked());
}

Health process::health() const {
  Health h;
  {
    std::lock_guard lock(mu_);
    h.state = state_;
    h.exit_code = exit_code_;
    h.reason = reason_;
    h.crashes = static_cast<int>(crashes_.size());
    h.pid = cur_pid_;
  }
  h.stderr_tail = stderr_.Tail();
  return h;
}

plugin::Status process::downStatus() const {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    reason = downReasonLocked();
  }
  plugin::Status st{.state = "error", .detail = reason, .summary = reason};
  std::vector<std::string> tail = stderr_.Tail();
  if (!tail.empty()) {
    st.detail += "\n\nLast lines of stderr:\n";
    for (size_t i = 0; i < tail.size(); ++i) {
      if (i) st.detail += "\n";
      st.detail += tail[i];
    }
  }
  return st;
}

std::vector<std::string> process::pluginEnv() const {
  procenv::Env base = cfg_.base_env.empty() ? procenv::Environ() : cfg_.base_env;
  procenv::Env built = procenv::Build(base, {});
  std::vector<std::string> hidden(std::begin(kHiddenEnv), std::end(kHiddenEnv));
  if (cfg_.hide_env) hidden.insert(hidden.end(), cfg_.hide_env->begin(), cfg_.hide_env->end());
  std::vector<std::string> out;
  for (std::string& e : built) {
    std::string_view key = procenv::Key(e);
    bool hide = false;
    for (const std::string& h : hidden) {
      if (key.size() == h.size() && strncasecmp(key.data(), h.data(), h.size()) == 0) hide = true;
    }
    if (!hide) out.push_back(std::move(e));
  }
  return out;
}

// The program's descriptor, opened before the check so that what runs is what was hashed.
rorara::Result<int> process::checkedProgram() {
  RETURN_IF_ERROR(Verify(m_));
  rorara::Result<int> fd = openRegular(m_.exec_path, O_RDONLY);  // not close-on-exec: #! reads /dev/fd
  if (!fd.ok()) return fd.error();
  if (!cfg_.verify) return *fd;
  auto fail = [&](Error err) -> rorara::Result<int> {
    close(*fd);
    return err;
  };
  rorara::Result<Tree> tree = TreeDigest(m_.folder, nullptr);
  if (!tree.ok()) return fail(tree.error());
  if (Error err = cfg_.verify(*tree)) return fail(err);
  std::string rel = m_.exec_path.substr(m_.folder.size() + 1);
  auto want = tree->sums.find(rel);
  std::string got;
  {
    std::string content;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(*fd, buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buf, static_cast<size_t>(n));
      off += n;
    }
    got = Sha256Hex(content);
  }
  if (want == tree->sums.end() || want->second != got) {
    return fail(Errorf("the plugin's files changed since it was turned on"));
  }
  return *fd;
}

process::runEnd process::runOnce(std::stop_token stop) {
  rorara::Result<int> prog = checkedProgram();
  if (!prog.ok()) {
    return {-1, "the plugin's executable changed and was not started: " + prog.error().text(), true};
  }
  int exec_fd = *prog;
  stderr_.Open();
  struct Fds {
    int in_r = -1, in_w = -1, out_r = -1, out_w = -1, err_r = -1, err_w = -1, st_r = -1, st_w = -1;
    ~Fds() {
      for (int* f : {&in_r, &in_w, &out_r, &out_w, &err_r, &err_w, &st_r, &st_w}) CloseFd(*f);
    }
  } fds;
  auto pipe2fd = [](int& r, int& w) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  };
  if (!pipe2fd(fds.in_r, fds.in_w) || !pipe2fd(fds.out_r, fds.out_w) ||
      !pipe2fd(fds.err_r, fds.err_w) || !pipe2fd(fds.st_r, fds.st_w)) {
    int e = errno;
    close(exec_fd);
    stderr_.Close();
    return {-1, "could not start: " + Errno(e).text(), false};
  }
  std::vector<std::string> env = pluginEnv();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = m_.exec_path;
  char* argv[] = {arg0.data(), nullptr};
  const std::string folder = m_.folder;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(fds.in_r, 0);
    dup2(fds.out_w, 1);
    dup2(fds.err_w, 2);
    dup2(exec_fd, 3);  // dup2 leaves the copy open across exec
    dup2(fds.st_w, 4);
    fcntl(4, F_SETFD, FD_CLOEXEC);
    syscall(SYS_close_range, 5U, ~0U, 0U);
    if (chdir(folder.c_str()) == 0) {
      syscall(SYS_execveat, 3, "", argv, envp.data(), AT_EMPTY_PATH);
    }
    int e = errno;
    ssize_t ignored = write(4, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  int fork_errno = errno;
  close(exec_fd);
  CloseFd(fds.in_r);
  CloseFd(fds.out_w);
  CloseFd(fds.err_w);
  CloseFd(fds.st_w);
  if (pid < 0) {
    stderr_.Close();
    return {-1, "could not start: " + Errno(fork_errno).text(), false};
  }
  std::shared_ptr<agent::procwait::Process> child;
  if (auto opened = agent::procwait::Process::Open(pid); opened.ok()) child = *opened;
  int exec_errno = 0;
  if (read(fds.st_r, &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    if (child) (void)child->Wait();
    kill(-pid, SIGKILL);
    stderr_.Close();
    return {-1, "could not start: " + Errno(exec_errno).text(), false};
  }
  // stderr is copied until the program and its group are gone, at most 1 s after exit.
  int wake = eventfd(0, EFD_CLOEXEC);
  int err_r = std::exchange(fds.err_r, -1);
  std::atomic<bool> copier_done{false};
  std::jthread copier([this, err_r, wake, &copier_done] {
    char buf[8192];
    for (;;) {
      pollfd p[2] = {{err_r, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[0].revents) {
        ssize_t n = read(err_r, buf, sizeof buf);
        if (n > 0) {
          stderr_.Write(std::string_view(buf, static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
    }
    close(err_r);
    copier_done = true;
  });
  std::shared_ptr<Client> client =
      Client::New(std::exchange(fds.out_r, -1), std::exchange(fds.in_w, -1));
  auto exited = [&] { return !child || child->Exited(); };
  std::string reason;
  {
    Context start = Context::Background().WithStopToken(stop).WithTimeout(std::chrono::seconds(10));
    Error err = handshake(start, *client, cfg_.daemon_version);
    if (!err) {
      auto publish = [&]() -> Error {
        std::lock_guard lock(mu_);
        if (stop.stop_requested()) return ErrCanceled;
        client_ = client;
        cur_pid_ = pid;
        state_ = "running";
        return {};
      };
      err = on_start_ ? on_start_(start, *client, publish) : publish();
    }
    if (err) {
      if (!Is(err, ErrExited)) reason = err.text();
    } else {
      while (!stop.stop_requested() && !client->Done() && !exited()) {
        std::unique_lock lock(mu_);
        wake_cv_.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
      }
      if (stop.stop_requested() && !exited()) {
        Context grace = Context::Background().WithTimeout(cfg_.stop_grace);
        (void)client->Call(grace, "shutdown", "{}", nullptr);
        while (!exited() && !grace.Done()) grace.WaitFor(std::chrono::milliseconds(20));
      }
    }
  }
  kill(-pid, SIGKILL);
  int code = -1;
  if (child) {
    rorara::Result<agent::procwait::ExitStatus> st = child->Wait();
    if (st.ok()) code = st->code;
  }
  kill(-pid, SIGKILL);
  client->WaitDone(std::chrono::seconds(2));
  if (reason.empty()) {
    Error end = client->Err();
    if (end && end.text() != ErrExited.text()) {
      reason = end.text();
    } else if (code < 0) {
      reason = "the plugin was killed";
    } else {
      reason = fmt::format("the plugin exited with code {}", code);
    }
  }
  // The copier ends at the end of stderr, or a second after the program's exit.
  for (int i = 0; i < 50 && !copier_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t one = 1;
  if (write(wake, &one, sizeof one) < 0) {
    // The copier still ends at the end of stderr.
  }
  copier.join();
  close(wake);
  client->Close(ErrExited);
  {
    std::lock_guard lock(mu_);
    client_.reset();
    cur_pid_ = 0;
    if (state_ == "running") state_ = "restarting";
  }
  stderr_.Close();
  return {code, reason, false};
}

bool process::pause(std::chrono::nanoseconds d, std::stop_token stop) {
  if (cfg_.sleep) return cfg_.sleep(d, stop);
  std::unique_lock lock(mu_);
  wake_cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void process::loop(std::stop_token stop) {
  int consecutive = 0;
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    runEnd end = runOnce(stop);
    auto lasted = std::chrono::steady_clock::now() - began;
    if (stop.stop_requested()) {
      std::lock_guard lock(mu_);
      state_ = "stopped";
      break;
    }
    {
      std::lock_guard lock(mu_);
      exit_code_ = end.code;
      reason_ = end.reason;
      if (end.fatal) {
        fatal_ = true;
        state_ = "halted";
        break;
      }
      auto now = std::chrono::steady_clock::now();
      crashes_.push_back(now);
      while (!crashes_.empty() && now - crashes_.front() >= kCrashWindow) crashes_.pop_front();
      if (static_cast<int>(crashes_.size()) >= kCrashesToHalt) {
        state_ = "halted";
        break;
      }
      state_ = "restarting";
    }
    consecutive = lasted < kCrashWindow ? consecutive + 1 : 1;
    size_t at = std::min<size_t>(static_cast<size_t>(consecutive), cfg_.backoffs.size()) - 1;
    if (!pause(cfg_.backoffs[at], stop) || stop.stop_requested()) {
      std::lock_guard lock(mu_);
      state_ = "stopped";
      break;
    }
  }
  stderr_.Close();
}

}  // namespace rorara::plugin::extproc
