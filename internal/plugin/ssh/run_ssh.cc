// One run through the system ssh: ssh leads its own process group, its output pipes are
// non-blocking and read in one poll loop beside its pidfd, the whole group gets SIGKILL at
// the time limit or on cancellation, and a sudo password is fed at sudo's first prompt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/plugin/ssh/ssh.h"
#include "re2/re2.h"

namespace rorara::plugin::ssh {

namespace procgroup = agent::procgroup;
namespace procwait = agent::procwait;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDrain = 500ms;

const RE2& ChangedKeyLine() {
  static const RE2 re(R"(Host key for (\S+) has changed and you have requested strict checking)");
  return re;
}
const RE2& UnknownKeyLine() {
  static const RE2 re(R"(No \S+ host key is known for (\S+) and you have requested strict checking)");
  return re;
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false once the pipe reached its end or failed.
bool Drain(int fd, const std::function<void(std::string_view)>& sink) {
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // sudo went away: the late answer fails silently
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<Error> systemHostKeyRefusal(const Profile& p, std::string_view text) {
  if (text.find("Host key verification failed.") == std::string_view::npos) return std::nullopt;
  std::vector<std::string> names = {knownHostsName(p)};
  for (const Profile& j : p.jumps) names.push_back(knownHostsName(j));
  re2::StringPiece input(text.data(), text.size());
  std::string group;
  auto known = [&](const std::string& g) {
    return std::find(names.begin(), names.end(), asciiLower(g)) != names.end();
  };
  if (RE2::PartialMatch(input, ChangedKeyLine(), &group) && known(group)) {
    return hostKeyRefusal(group, true);
  }
  if (RE2::PartialMatch(input, UnknownKeyLine(), &group) && known(group)) {
    return hostKeyRefusal(group, false);
  }
  return std::nullopt;
}

rorara::Result<std::string> Plugin::sshBinary(const Context& ctx) {
  if (!opts_.resolve_ssh) return Errorf("ssh is not installed: {}", ErrNotReady);
  rorara::Result<std::string> path = opts_.resolve_ssh(ctx);
  if (!path.ok()) return Errorf("ssh is not installed ({}): {}", path.error(), ErrNotReady);
  return path;
}

rorara::Result<RunResult> Plugin::runHost(const Context& ctx, const Host& host, const SudoRun& plan,
                                  std::chrono::nanoseconds limit) {
  if (host.profile.auth == "password") return runPassword(ctx, host, plan, limit);
  return runSystemSSH(ctx, host, plan, limit);
}

rorara::Result<RunResult> Plugin::runSystemSSH(const Context& ctx, const Host& host, const SudoRun& plan,
                                       std::chrono::nanoseconds limit) {
  const Profile& p = host.profile;
  rorara::Result<std::string> bin = sshBinary(ctx);
  if (!bin.ok()) {
    return LaunchFailed(bin.error(), "install the OpenSSH client on this machine, then call again");
  }
  rorara::Result<std::vector<std::string>> argv = sshArgv(p, plan.command);
  if (!argv.ok()) {
    return Refused(argv.error(), "fix the host's settings in the host manager, then call again");
  }
  std::vector<std::string> extra = homeOptions();
  auto dashes = std::find(argv->begin(), argv->end(), "--");
  argv->insert(dashes, extra.begin(), extra.end());
  if (opts_.on_argv) opts_.on_argv(*argv);

  TailWriter out, err;
  std::optional<MarkerWriter> marker;
  if (!plan.marker.empty()) marker.emplace(plan.marker, err);

  auto out_pipe = procwait::Pipe();
  auto err_pipe = procwait::Pipe();
  if (!out_pipe.ok()) return Errorf("start ssh for {}: {}", p.name, out_pipe.error());
  if (!err_pipe.ok()) return Errorf("start ssh for {}: {}", p.name, err_pipe.error());
  procwait::UniqueFd in_read, in_write;
  if (marker) {
    auto in_pipe = procwait::Pipe();
    if (!in_pipe.ok()) return Errorf("sudo stdin pipe for {}: {}", p.name, in_pipe.error());
    in_read = std::move(in_pipe->first);
    in_write = std::move(in_pipe->second);
  }
  procgroup::Command cmd;
  cmd.path = *bin;
  cmd.args.push_back(*bin);
  cmd.args.insert(cmd.args.end(), argv->begin(), argv->end());
  cmd.stdin_fd = in_read.get();
  cmd.stdout_fd = out_pipe->second.get();
  cmd.stderr_fd = err_pipe->second.get();
  rorara::Result<std::shared_ptr<procwait::Process>> proc = procgroup::Spawn(cmd);
  if (!proc.ok()) {
    return LaunchFailed(Errorf("start ssh for {}: {}", p.name, proc.error()),
                        "ssh could not be started on this machine, so nothing ran");
  }
  // Only the child holds the write ends now, so end of file means ssh let go of them.
  out_pipe->second.reset();
  err_pipe->second.reset();
  in_read.reset();
  const pid_t pgid = (*proc)->pid();
  NonBlocking(out_pipe->first.get());
  NonBlocking(err_pipe->first.get());

  const auto start = Clock::now();
  const auto deadline = start + limit;
  const auto grace_end = start + sudoGrace();
  bool out_open = true, err_open = true, exited = false, timed_out = false, cancelled = false;
  bool answered = false, rejected = false;
  std::optional<Clock::time_point> stop_by;  // the drain limit once ssh ended or was killed
  auto feed = [&] {
    if (!marker) return;
    while (marker->hits().TryRecv()) {
      if (!answered) {
        if (in_write.valid()) {
          WriteAll(in_write.get(), plan.secret + "\n");
          in_write.reset();
        }
        answered = true;
      } else {
        rejected = true;
      }
    }
  };
  auto sink_err = [&](std::string_view b) {
    if (marker) {
      marker->Write(b);
    } else {
      err.Write(b);
    }
  };
  for (;;) {
    feed();
    auto now = Clock::now();
    if (marker && !answered && in_write.valid() && now >= grace_end) in_write.reset();
    if (!exited && !stop_by && (now >= deadline || ctx.Done())) {
      timed_out = now >= deadline;
      cancelled = !timed_out;
      kill(-pgid, SIGKILL);
      stop_by = now + kDrain;
    }
    if (exited && !out_open && !err_open) break;
    if (stop_by && now >= *stop_by) break;
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1, pid_at = -1;
    if (out_open) fds[out_at = n++] = {out_pipe->first.get(), POLLIN, 0};
    if (err_open) fds[err_at = n++] = {err_pipe->first.get(), POLLIN, 0};
    if (!exited) fds[pid_at = n++] = {(*proc)->pidfd(), POLLIN, 0};
    auto until = stop_by ? *stop_by : deadline;
    if (marker && !answered && in_write.valid()) until = std::min(until, grace_end);
    // Cancellation is looked at every 50 ms; the pipes and the exit wake the loop at once.
    auto wait = std::min<Clock::duration>(until - now, 50ms);
    int ms = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    int ready = poll(fds, static_cast<nfds_t>(n), ms);
    if (ready < 0 && errno != EINTR) break;
    if (out_at >= 0 && fds[out_at].revents) {
      out_open = Drain(out_pipe->first.get(), [&](std::string_view b) { out.Write(b); });
    }
    if (err_at >= 0 && fds[err_at].revents) err_open = Drain(err_pipe->first.get(), sink_err);
    if (pid_at >= 0 && fds[pid_at].revents) {
      exited = true;
      if (!stop_by) stop_by = Clock::now() + kDrain;
    }
  }
  if (!exited) kill(-pgid, SIGKILL);
  rorara::Result<procwait::ExitStatus> status = (*proc)->Wait();
  feed();
  if (marker) marker->flush();
  in_write.reset();
  std::string out_text = out.text(), err_text = err.text();
  if (timed_out) return timedOutRun(limit, out_text, err_text);
  if (cancelled) return cancelledRun();
  if (marker && (rejected || marker->count() > 1)) {
    return Errorf("sudo rejected the stored password for {}: {}", p.name, ErrNotReady);
  }
  if (!status.ok()) return Errorf("run ssh on {}: {}", p.name, status.error());
  if (status->code < 0) return Errorf("run ssh on {}: {}", p.name, status->String());
  if (status->code == 255) {
    if (std::optional<Error> refusal = systemHostKeyRefusal(p, err_text)) return *refusal;
  }
  return RunResult{.exit_code = status->code, .stdout_text = std::move(out_text),
                   .stderr_text = std::move(err_text)};
}

}  // namespace rorara::plugin::ssh
