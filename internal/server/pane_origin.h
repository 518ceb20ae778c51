// Pane-origin connections. Every pane shell, agent CLI and whatever they start descends
// from the daemon (which is a child subreaper, so double forks stay below it too). A
// loopback connection whose socket one of those processes holds is a session's own
// process: it may greet, ping and speak for its pane over MCP, and nothing else, so a
// command an agent runs cannot answer its own approval card or widen its own tools.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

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

// Whether a pane-origin connection may send this request type.
bool ServedToPaneOrigin(std::string_view type);

}  // namespace rorara::server
