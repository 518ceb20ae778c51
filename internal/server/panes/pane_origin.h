// Pane-origin connections. Every pane shell, agent CLI and whatever they start descends
// from the daemon (which is a child subreaper, so double forks stay below it too). A
// loopback connection whose socket one of those processes holds is a session's own
// process: it may greet, ping and speak for its pane over MCP, and nothing else, so a
// command an agent runs cannot answer its own approval card or widen its own tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/peercheck/peercheck.h"

namespace rorara::server {

// The descendant of `root` holding the socket, and its ancestors up to (without) root,
// nearest first. pid 0 when no descendant holds it.
struct PeerProcess {
  pid_t pid = 0;
  std::vector<pid_t> ancestors;

  bool DescendsFrom(pid_t p) const;
};

// Searches the descendants of root for a process holding the socket with this inode.
Result<PeerProcess> FindDescendantHolding(pid_t root, uint64_t inode);

struct ParentTable;

// Traces a burst of connections with a few reads of /proc instead of one each. A socket
// accepted at time T was made by a process that existed before T, so one look at the
// descendants' sockets begun after T answers for it; every trace that finds such a look
// running or done shares it, and only a trace older than the newest look starts another.
// Each look reads only what changed in the process table since the one before.
class DescendantSockets {
 public:
  explicit DescendantSockets(pid_t root);
  ~DescendantSockets();
  DescendantSockets(const DescendantSockets&) = delete;
  DescendantSockets& operator=(const DescendantSockets&) = delete;

  // The descendant holding the socket, for a socket accepted at `accepted` or earlier.
  Result<PeerProcess> Find(uint64_t inode, std::chrono::steady_clock::time_point accepted);

  // Looks taken so far (for tests and benchmarks).
  uint64_t scans() const;

 private:
  struct Look;

  const pid_t root_;
  mutable std::mutex mu_;  // guards latest_ and scans_; a look runs without it
  std::condition_variable done_;
  std::shared_ptr<Look> latest_;
  uint64_t scans_ = 0;
  std::mutex table_mu_;  // guards table_, kept from one look to the next
  std::unique_ptr<ParentTable> table_;
};

// The two ends of a loopback connection, as needed to find the process behind its peer.
struct PeerEnds {
  std::optional<peercheck::Endpoint> peer, self;
  uint64_t peer_inode = 0;  // known already when the peer check looked the peer up
};

// The descendant of this process holding the peer's socket of a connection accepted at
// `accepted` (pid 0 when none does), or why the peer cannot be traced. Reads /proc: call it
// off the I/O threads. Every trace of the process shares one table of its descendants.
Result<PeerProcess> TraceDaemonPeer(const PeerEnds& ends,
                                    std::chrono::steady_clock::time_point accepted);

// Whether a pane-origin connection may send this request type.
bool ServedToPaneOrigin(std::string_view type);

// The refusal text of whatever a session's own processes may not use.
std::string NotServedToPaneOrigin(std::string_view what);

// When the process began, in clock ticks after boot (from /proc/<pid>/stat); none when it
// is gone. A pid names the same process only while its start time stays the same.
std::optional<uint64_t> ProcessStartTime(pid_t pid);

}  // namespace rorara::server
