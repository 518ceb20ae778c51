#include "internal/server/pane_origin.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "internal/base/format.h"

namespace rorara::server {
namespace {

bool ParsePid(const char* name, pid_t* out) {
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, *out);
  return ec == std::errc() && p == end && *out > 0;
}

// The parent of pid from /proc/<pid>/stat: the field after the state, past the command
// name's closing parenthesis (the name itself may hold blanks and parentheses).
bool ParentOf(pid_t pid, pid_t* ppid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  if (close == std::string_view::npos || close + 4 >= s.size()) return false;
  std::string_view rest = s.substr(close + 4);  // ") S " then the parent
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *ppid);
  return ec == std::errc();
}

bool HoldsSocket(pid_t pid, std::string_view want) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* d = ::opendir(path);
  if (!d) return false;
  bool found = false;
  int dfd = ::dirfd(d);
  char link[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
    if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool PeerProcess::DescendsFrom(pid_t p) const {
  return pid == p || std::find(ancestors.begin(), ancestors.end(), p) != ancestors.end();
}

Result<PeerProcess> FindDescendantHolding(pid_t root, uint64_t inode) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return Errorf("list /proc: {}", Errno(errno));
  std::unordered_map<pid_t, pid_t> parent;
  std::unordered_multimap<pid_t, pid_t> children;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid, ppid;
    if (!ParsePid(e->d_name, &pid) || !ParentOf(pid, &ppid)) continue;
    parent.emplace(pid, ppid);
    children.emplace(ppid, pid);
  }
  ::closedir(proc);

  const std::string want = fmt::format("socket:[{}]", inode);
  std::vector<pid_t> queue;
  auto push_children = [&](pid_t p) {
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) queue.push_back(it->second);
  };
  push_children(root);
  for (size_t i = 0; i < queue.size(); ++i) {
    pid_t pid = queue[i];
    if (HoldsSocket(pid, want)) {
      PeerProcess out{pid, {}};
      for (pid_t up = parent[pid]; up != root && up > 0; up = parent[up]) {
        out.ancestors.push_back(up);
        if (out.ancestors.size() > queue.size()) break;  // a torn snapshot: no cycles
      }
      return out;
    }
    push_children(pid);
  }
  return PeerProcess{};
}

bool ServedToPaneOrigin(std::string_view type) {
  return type == "hello" || type == "ping" || type == "plugins.mcp.attach" ||
         type == "plugins.mcp.tools" || type == "plugins.mcp.call";
}

}  // namespace rorara::server
