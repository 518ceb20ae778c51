#include "internal/git/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stop_token>
#include <thread>

#include "internal/agent/procgroup/spawn.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/gitexec/gitexec.h"
#include "internal/procenv/procenv.h"
#include "internal/textguard/textguard.h"

namespace rorara::git {

namespace procgroup = agent::procgroup;
namespace procwait = agent::procwait;
using Clock = std::chrono::steady_clock;

const Error errOutputCap = Sentinel("git output too large");

Error NewCommandError(std::string message, bool timed_out, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  if (timed_out && !Is(cause, ErrDeadlineExceeded)) causes.push_back(ErrDeadlineExceeded);
  std::string text = message;
  return Typed(CommandError{std::move(message), timed_out}, std::move(text), std::move(causes));
}

size_t capWriter::write(std::string_view data) {
  size_t room = limit > buf.size() ? limit - buf.size() : 0;
  if (data.size() <= room) {
    buf.append(data);
  } else {
    buf.append(data.substr(0, room));
    truncated = true;
  }
  return data.size();
}

namespace {

// A plain run's git that exited with a status (or was ended by a signal).
struct exitError {
  procwait::ExitStatus status;
};

// After SIGTERM, how long the leader has before the group gets SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{500};

std::string JoinArgs(const Args& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

struct childSpec {
  const std::string& folder;
  const Args& args;
  const Env* env = nullptr;  // null: the daemon's own
  const std::string* input = nullptr;
  capWriter* out = nullptr;
  capWriter* err = nullptr;
  // How long to wait for the output once git has exited; none: until the context ends.
  std::optional<std::chrono::nanoseconds> drain;
  // End whatever git left in its group once it has exited.
  bool release_after = false;
};

struct childRun {
  Error start_err;
  procwait::ExitStatus status;
  bool stopped = false;      // the context ended before the run was over
  bool output_held = false;  // the output was still open when the drain ran out
  Error wait_err;
};

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Errno(errno);
  return {};
}

// Reads what the pipe holds into w; false once it reached its end or failed.
bool DrainPipe(int fd, capWriter& w) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      w.write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// One git child from its start to its reaping, on the caller's task: a poll over its two
// outputs, its input, its exit and the context.
childRun runChild(const Context& ctx, const childSpec& s) {
  childRun r;
  if (ctx.Done()) {
    r.stopped = true;  // nothing to start for a run that is over already
    return r;
  }
  Result<std::string> path = procgroup::LookPath("git", nullptr);
  if (!path.ok()) {
    r.start_err = path.error();
    return r;
  }
  Args argv = {"git", "-C", s.folder};
  argv.insert(argv.end(), s.args.begin(), s.args.end());

  auto out_pipe = procwait::Pipe();
  auto err_pipe = procwait::Pipe();
  if (!out_pipe.ok() || !err_pipe.ok()) {
    r.start_err = Errorf("output pipe: {}", out_pipe.ok() ? err_pipe.error() : out_pipe.error());
    return r;
  }
  std::optional<std::pair<procwait::UniqueFd, procwait::UniqueFd>> in_pipe;
  if (s.input != nullptr) {
    auto p = procwait::Pipe();
    if (!p.ok()) {
      r.start_err = Errorf("input pipe: {}", p.error());
      return r;
    }
    in_pipe = std::move(*p);
  }
  procgroup::Command cmd;
  cmd.path = *path;
  cmd.args = std::move(argv);
  if (s.env != nullptr) cmd.env = *s.env;
  cmd.stdin_fd = in_pipe ? in_pipe->first.get() : -1;
  cmd.stdout_fd = out_pipe->second.get();
  cmd.stderr_fd = err_pipe->second.get();
  auto started = gitexec::StartDetached(cmd);
  if (!started.ok()) {
    r.start_err = started.error();
    return r;
  }
  std::unique_ptr<gitexec::Detached> child = std::move(*started);
  // Only the child holds the write ends now: its exit (and its children's) ends the output.
  out_pipe->second.reset();
  err_pipe->second.reset();
  procwait::UniqueFd out_fd = std::move(out_pipe->first);
  procwait::UniqueFd err_fd = std::move(err_pipe->first);
  procwait::UniqueFd in_fd;
  if (in_pipe) {
    in_pipe->first.reset();
    in_fd = std::move(in_pipe->second);
  }
  for (int fd : {out_fd.get(), err_fd.get(), in_fd.get()}) {
    if (fd < 0) continue;
    if (Error err = SetNonBlocking(fd)) r.wait_err = Errorf("pipe: {}", err);
  }
  procwait::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) r.wait_err = Errorf("wait for git: {}", Errno(errno));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.valid()) {
    int wake_fd = wake.get();
    on_stop.emplace(ctx.token(), std::function<void()>([wake_fd] {
                      uint64_t one = 1;
                      (void)!::write(wake_fd, &one, sizeof one);
                    }));
  }

  bool exited = false, ctx_seen = false, released = false;
  size_t in_off = 0;
  std::optional<Clock::time_point> kill_due, hold_until, abandon_at;
  auto release = [&](Clock::time_point now) {
    child->Release();
    released = true;
    // A process that left the group may still hold the output.
    if (!hold_until || *hold_until > now + kOutputDrain) hold_until = now + kOutputDrain;
    if (!exited) abandon_at = now + kOutputDrain;
  };
  while (!r.wait_err) {
    if (exited && !out_fd.valid() && !err_fd.valid()) break;
    Clock::time_point now = Clock::now();
    if (kill_due && now >= *kill_due && !released) release(now);
    if (hold_until && exited && now >= *hold_until) {
      r.output_held = true;
      break;
    }
    if (abandon_at && !exited && now >= *abandon_at) {
      r.wait_err = NewError("git did not end after it was killed");
      break;
    }
    std::optional<Clock::time_point> due;
    for (const auto& t : {kill_due, hold_until, abandon_at}) {
      if (t && (!due || *t < *due)) due = t;
    }
    int timeout_ms = -1;
    if (due) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left));
    }
    pollfd fds[5];
    int n = 0, i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_fd.valid()) fds[i_out = n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.valid()) fds[i_err = n++] = {err_fd.get(), POLLIN, 0};
    if (in_fd.valid()) fds[i_in = n++] = {in_fd.get(), POLLOUT, 0};
    if (!exited) fds[i_pid = n++] = {child->process().pidfd(), POLLIN, 0};
    if (!ctx_seen && wake.valid()) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      r.wait_err = Errorf("wait for git: {}", Errno(errno));
      break;
    }
    if (i_out >= 0 && fds[i_out].revents != 0 && !DrainPipe(out_fd.get(), *s.out)) out_fd.reset();
    if (i_err >= 0 && fds[i_err].revents != 0 && !DrainPipe(err_fd.get(), *s.err)) err_fd.reset();
    if (i_in >= 0 && fds[i_in].revents != 0) {
      while (in_off < s.input->size()) {
        ssize_t w = ::write(in_fd.get(), s.input->data() + in_off, s.input->size() - in_off);
        if (w > 0) {
          in_off += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          in_off = s.input->size();  // git stopped reading
        }
      }
      if (in_off >= s.input->size()) in_fd.reset();
    }
    now = Clock::now();
    if (i_pid >= 0 && fds[i_pid].revents != 0) {
      exited = true;
      abandon_at.reset();
      if (s.drain) hold_until = now + *s.drain;
      if (ctx_seen && !released) release(now);
    }
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      ctx_seen = true;
      r.stopped = !exited || out_fd.valid() || err_fd.valid();
      if (exited) {
        release(now);
      } else {
        child->Terminate();
        kill_due = now + kTermGrace;
      }
    }
  }
  if (s.release_after || ctx_seen || r.output_held) child->Release();
  if (!exited) {
    // Stuck past its kill (a drive that stopped answering): reaped in the background.
    gitexec::Detached* raw = child.release();
    std::thread([raw] { delete raw; }).detach();
    return r;
  }
  auto status = child->Reap();
  if (status.ok()) {
    r.status = *status;
  } else if (!r.wait_err) {
    r.wait_err = status.error();
  }
  return r;
}

Error Failure(const std::string& joined, const std::string& folder, const std::string& stderr_text,
              Error failure) {
  std::string line = firstLine(stderr_text);
  if (!line.empty()) return Errorf("git {} in {}: {}: {}", joined, folder, line, failure);
  return Errorf("git {} in {}: {}", joined, folder, failure);
}

}  // namespace

Result<std::string> runGitTimeout(const Context& ctx, std::chrono::nanoseconds limit,
                                  const std::string& folder, const Args& args) {
  Context run = ctx.WithTimeout(limit);
  capWriter out{.limit = kStdoutCap};
  capWriter err{.limit = SIZE_MAX};
  const Env env = withoutRepoEnv(procenv::Environ());
  childRun r =
      runChild(run, {.folder = folder, .args = args, .env = &env, .out = &out, .err = &err});
  Error run_err = run.Err();
  run.Cancel();
  const std::string joined = JoinArgs(args);
  if (r.start_err) return Errorf("git {} in {}: {}", joined, folder, r.start_err);
  Error failure;
  if (r.stopped) {
    failure = Errorf("stopped: {}", run_err ? run_err : ErrCanceled);
  } else if (r.wait_err) {
    failure = r.wait_err;
  } else if (!r.status.Success()) {
    failure = Typed(exitError{r.status}, r.status.String());
  }
  if (failure) return Failure(joined, folder, err.buf, failure);
  if (out.truncated) {
    return Errorf("git {} in {}: output exceeded {} bytes", joined, folder, kStdoutCap);
  }
  return std::move(out.buf);
}

NetResult runNetLimit(const Context& ctx, std::chrono::nanoseconds limit, const std::string& folder,
                      const Env& env, size_t out_cap, const std::string* input, const Args& args) {
  Context run = ctx.WithTimeout(limit);
  capWriter out{.limit = out_cap};
  capWriter err{.limit = kStderrCap};
  childRun r = runChild(run, {.folder = folder,
                              .args = args,
                              .env = &env,
                              .input = input,
                              .out = &out,
                              .err = &err,
                              .drain = kOutputDrain,
                              .release_after = true});
  Error run_err = run.Err();
  run.Cancel();
  NetResult res;
  if (r.start_err) {
    res.error = gitNotFound(r.start_err)
                    ? NewCommandError("git was not found on this machine", false, r.start_err)
                    : NewCommandError("git could not be started: " + r.start_err.text(), false,
                                      r.start_err);
    return res;
  }
  res.out = std::move(out.buf);
  res.err = std::move(err.buf);
  if (run_err && Is(run_err, ErrDeadlineExceeded)) {
    res.error = NewCommandError(
        "git did not finish in time and was stopped: it may have been waiting for a password or "
        "passphrase Kevro cannot type",
        true, ErrDeadlineExceeded);
    return res;
  }
  if (Error caller = ctx.Err()) {
    res.error = caller;
    return res;
  }
  if (r.wait_err) {
    res.error = NewCommandError("git could not finish: " + r.wait_err.text(), false, r.wait_err);
    return res;
  }
  if (r.output_held && r.status.Success()) {
    // A program git started holds the output (an ssh connection master, typically): git
    // itself succeeded, and the group has been ended, so the work it did stands.
    Logf(
        "kevro: git {} in {}: its output was still open {} after it exited; the rest of its "
        "process group was ended",
        JoinArgs(args), folder, FormatDuration(kOutputDrain));
  }
  res.exit_code = r.status.signal != 0 ? -1 : r.status.code;
  if (out.truncated) {
    res.error = Errorf("git {} in {}: output exceeded {} bytes: {}", JoinArgs(args), folder,
                       out_cap, errOutputCap);
  }
  return res;
}

NetResult runNetEnv(const Context& ctx, std::chrono::nanoseconds limit, const std::string& folder,
                    const Env& env, const Args& args) {
  return runNetLimit(ctx, limit, folder, env, kStdoutCap, nullptr, args);
}

Env withoutRepoEnv(Env env) {
  std::erase_if(env, [](const std::string& entry) {
    std::string_view name = procenv::Key(entry);
    return std::find(std::begin(repoEnvNames), std::end(repoEnvNames), name) !=
           std::end(repoEnvNames);
  });
  return env;
}

Env actionEnv() {
  return withoutRepoEnv(procenv::Build(procenv::Environ(),
                                       Env(std::begin(actionEnvFixed), std::end(actionEnvFixed))));
}

NetResult runNet(const Context& ctx, std::chrono::nanoseconds limit, const std::string& folder,
                 const Args& args) {
  return runNetEnv(ctx, limit, folder, actionEnv(), args);
}

std::string gitMessage(std::string_view stderr_text) {
  std::string joined;
  for (std::string_view raw : Split(stderr_text, '\n')) {
    std::string line;
    for (size_t i = 0; i < raw.size();) {
      DecodedRune d = DecodeRune(raw.substr(i));
      if (d.rune == '\t') {
        line.push_back(' ');
      } else if (!textguard::IsControl(d.rune)) {
        line.append(raw.substr(i, d.size));
      }
      i += d.size;
    }
    std::string_view t = TrimSpace(line);
    if (t.substr(0, 6) == "fatal:") t = TrimSpace(t.substr(6));
    if (t.empty() || t.substr(0, 5) == "hint:") continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(t);
  }
  joined = redactURLUsers(joined);
  if (RuneCount(joined) > 2000) joined = std::string(ClipRunes(joined, 1999)) + "…";
  if (joined.empty()) return "git failed without saying why";
  return joined;
}

std::string redactURLUsers(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != ' ' && text[end] != '\t' &&
           text[end] != '\n' && text[end] != '\'' && text[end] != '"') {
      ++end;
    }
    size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) start += at + 1;
    out.append(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string firstLine(std::string_view stderr_text) {
  for (std::string_view line : Split(stderr_text, '\n')) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (t.substr(0, 6) == "fatal:") t = TrimSpace(t.substr(6));
    return redactURLUsers(t);
  }
  return "";
}

bool exitedWithStatus(const Error& err) { return As<exitError>(err) != nullptr; }

bool gitNotFound(const Error& err) { return Is(err, procgroup::ErrNotFound); }

bool stoppedByContext(const Error& err) {
  return Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled);
}

}  // namespace rorara::git
