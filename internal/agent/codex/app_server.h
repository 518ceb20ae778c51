// The app server processes the adapter runs: the long-lived one of a session and the
// short-lived one that refreshes the catalog. Only the adapter's own files include this.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agent/procwait/process.h"
#include "internal/base/error.h"

namespace rorara {
class Context;
}  // namespace rorara

namespace rorara::agent::procgroup {
class Group;
}  // namespace rorara::agent::procgroup

namespace rorara::agent::procwait {
class PipeReader;
class Waiter;
}  // namespace rorara::agent::procwait

namespace rorara::agent::codex {

class Adapter;
class StdioTransport;

// A started app server.
struct AppServer {
  std::shared_ptr<procgroup::Group> group;
  procwait::UniqueFd stdin_fd;
  std::shared_ptr<procwait::PipeReader> stdout_reader;
  std::shared_ptr<procwait::PipeReader> stderr_reader;
  std::shared_ptr<procwait::Waiter> waiter;
  // Ends the group when the start context ends.
  std::shared_ptr<std::stop_callback<std::function<void()>>> on_cancel;
};
Result<AppServer> spawnAppServer(const Context& ctx, const std::string& program,
                                 std::vector<std::string> args, const std::string& dir,
                                 std::vector<std::string> env);

// A short-lived app server for one request: spawned with the daemon's environment, its
// standard error discarded, the empty handler.
struct ShortLived {
  AppServer server;
  std::shared_ptr<StdioTransport> tr;
};
Result<ShortLived> startShortLived(const Adapter& adapter, const Context& ctx);
// Closes the transport, waits up to 2 s for the exit (or ctx), kills the group and waits
// up to 5 s more.
void stopRefreshServer(const Context& ctx, StdioTransport& tr, procgroup::Group& group,
                       procwait::Waiter& waiter);

// The exit code of a finished child: its code, or 128 + the signal that ended it.
int exitCodeOf(const procwait::ExitStatus& st);

}  // namespace rorara::agent::codex
