// The short CLI runner: one child in its own process group, its output read through a
// non-blocking pipe beside its pidfd, the group killed when the context ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/procenv/procenv.h"
#include "internal/server/providers/providers.h"

namespace rorara::server {

namespace procgroup = agent::procgroup;
namespace procwait = agent::procwait;
using namespace std::chrono_literals;

CLIOutput runCLIOutputIn(const Context& ctx, const std::string& path, const std::string& folder,
                         size_t limit, const std::vector<std::string>& args, bool merge_stderr) {
  CLIOutput res;
  auto pipe = procwait::Pipe();
  if (!pipe.ok()) return {{}, 0, pipe.error()};
  procgroup::Command cmd;
  cmd.path = path;
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = procenv::WithProgramDir(procenv::Build(procenv::Environ(), {}), path);
  cmd.dir = folder;
  cmd.stdout_fd = pipe->second.get();
  if (merge_stderr) cmd.stderr_fd = pipe->second.get();
  auto proc = procgroup::Spawn(cmd);
  if (!proc.ok()) return {{}, 0, proc.error()};
  pipe->second.reset();
  const int fd = pipe->first.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const pid_t pgid = (*proc)->pid();

  std::string out;
  bool open = true, exited = false, killed = false;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!killed && !exited && ctx.Done()) {
      kill(-pgid, SIGKILL);
      killed = true;
      drain_until = now + 3s;
    }
    if (exited && !open) break;
    if (drain_until && now >= *drain_until) break;
    pollfd fds[2];
    int n = 0, out_at = -1, pid_at = -1;
    if (open) fds[out_at = n++] = {fd, POLLIN, 0};
    if (!exited) fds[pid_at = n++] = {(*proc)->pidfd(), POLLIN, 0};
    int ready = poll(fds, static_cast<nfds_t>(n), 50);
    if (ready < 0 && errno != EINTR) break;
    if (out_at >= 0 && fds[out_at].revents) {
      char buf[16384];
      for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          // The excess is dropped, so the child never blocks on a full pipe.
          if (out.size() < limit) out.append(buf, std::min(limit - out.size(), size_t(got)));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        open = false;
        break;
      }
    }
    if (pid_at >= 0 && fds[pid_at].revents) {
      exited = true;
      // A grandchild may hold the pipe; the output it still writes gets the wait delay.
      if (!drain_until) drain_until = std::chrono::steady_clock::now() + 3s;
    }
  }
  if (!exited) kill(-pgid, SIGKILL);
  auto status = (*proc)->Wait();
  if (ctx.Done()) return {{}, 0, ctx.Err()};
  if (!status.ok()) return {{}, 0, status.error()};
  if (status->code != 0) {
    res.out = std::move(out);
    res.code = status->code;  // -1 for a signal: the process state holds no exit code
    return res;
  }
  res.out = std::move(out);
  return res;
}

}  // namespace rorara::server
