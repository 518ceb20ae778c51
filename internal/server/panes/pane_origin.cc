#include "internal/server/panes/pane_origin.h"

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

// The fields of /proc/<pid>/stat after the command name, whose closing parenthesis is the
// last one (the name itself may hold blanks and parentheses): the state first, then the
// parent. Empty when the process is gone.
std::string StatFields(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view s(buf, static_cast<size_t>(n));
  size_t close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 >= s.size()) return "";
  return std::string(s.substr(close + 2));
}

// The field at index (0: the state) of StatFields.
template <class T>
bool StatField(std::string_view fields, int index, T* out) {
  for (int i = 0; i < index; ++i) {
    size_t blank = fields.find(' ');
    if (blank == std::string_view::npos) return false;
    fields.remove_prefix(blank + 1);
  }
  auto [p, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), *out);
  return ec == std::errc();
}

bool ParentOf(pid_t pid, pid_t* ppid) { return StatField(StatFields(pid), 1, ppid); }

// Adds the sockets pid holds to holders, keeping an earlier (nearer) holder of the same one.
void AddSockets(pid_t pid, std::unordered_map<uint64_t, pid_t>& holders) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* d = ::opendir(path);
  if (!d) return;
  int dfd = ::dirfd(d);
  char link[64];
  constexpr std::string_view kPrefix = "socket:[";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
    std::string_view l(link, n > 0 ? static_cast<size_t>(n) : 0);
    if (!l.starts_with(kPrefix) || !l.ends_with(']')) continue;
    uint64_t inode = 0;
    auto [p, ec] = std::from_chars(l.data() + kPrefix.size(), l.data() + l.size() - 1, inode);
    if (ec == std::errc() && p == l.data() + l.size() - 1) holders.emplace(inode, pid);
  }
  ::closedir(d);
}

// The process tree below root and the sockets its processes hold, nearest holder first.
struct Snapshot {
  pid_t root = 0;
  std::unordered_map<pid_t, pid_t> parent;
  std::unordered_map<uint64_t, pid_t> holders;

  PeerProcess Holder(uint64_t inode) const {
    auto it = holders.find(inode);
    if (it == holders.end()) return PeerProcess{};
    PeerProcess out{it->second, {}};
    for (auto up = parent.find(it->second); up != parent.end() && up->second != root &&
                                            up->second > 0;
         up = parent.find(up->second)) {
      out.ancestors.push_back(up->second);
      if (out.ancestors.size() > parent.size()) break;  // a torn snapshot: no cycles
    }
    return out;
  }
};

}  // namespace

// Every process's parent, kept from one listing of /proc to the next. A process is known by
// its pid and the inode of its /proc entry, which a new process with a reused pid does not
// share, so a look reads the stat file only of processes new since the last one, and of
// those whose parent has gone since (they have been handed to a reaper). With hundreds of
// processes on the machine that is one directory listing instead of hundreds of files.
//
// While no pid has been handed out since the last listing (the newest pid, in /proc/loadavg),
// no process has begun, and the table still answers who descends from whom: a process that
// ended keeps its place, and the descendants it leaves go to a reaper among their ancestors
// (the daemon is one), so nothing enters or leaves the tree. A burst of traces then costs one
// small read per look instead of a listing of every process.
struct ParentTable {
  struct Entry {
    ino_t ino = 0;
    pid_t ppid = 0;
  };
  std::unordered_map<pid_t, Entry> procs;
  std::unordered_multimap<pid_t, pid_t> children;  // parent to child, made from procs
  std::string newest_pid;                          // from the listing the table holds

  static std::string NewestPid() {
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string_view s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    size_t blank = s.rfind(' ');
    return blank == std::string_view::npos ? "" : std::string(s.substr(blank + 1));
  }

  Error Refresh() {
    std::string newest = NewestPid();
    if (!newest.empty() && newest == newest_pid) return {};
    newest_pid = std::move(newest);
    DIR* proc = ::opendir("/proc");
    if (!proc) return Errorf("list /proc: {}", Errno(errno));
    std::unordered_map<pid_t, Entry> next;
    next.reserve(procs.size() + 16);
    std::vector<pid_t> unread;
    while (dirent* e = ::readdir(proc)) {
      pid_t pid;
      if (!ParsePid(e->d_name, &pid)) continue;
      auto it = procs.find(pid);
      if (it != procs.end() && it->second.ino == e->d_ino && e->d_ino != 0) {
        next.emplace(pid, it->second);
      } else {
        next.emplace(pid, Entry{e->d_ino, 0});
        unread.push_back(pid);
      }
    }
    ::closedir(proc);
    // A kept process whose parent is no longer the process it was has been reparented.
    for (auto& [pid, entry] : next) {
      if (entry.ppid == 0) continue;
      auto old_parent = procs.find(entry.ppid);
      auto new_parent = next.find(entry.ppid);
      bool gone = new_parent == next.end() ||
                  (old_parent != procs.end() && old_parent->second.ino != new_parent->second.ino);
      if (gone) unread.push_back(pid);
    }
    for (pid_t pid : unread) {
      pid_t ppid;
      if (ParentOf(pid, &ppid)) {
        next[pid].ppid = ppid;
      } else {
        next.erase(pid);  // it ended while we looked
      }
    }
    procs = std::move(next);
    children.clear();
    children.reserve(procs.size());
    for (const auto& [pid, entry] : procs) children.emplace(entry.ppid, pid);
    return {};
  }
};

namespace {

// The descendants of root, breadth first, so a socket both a shell and its child hold names
// the shell, and the sockets they hold.
Snapshot SnapshotOf(pid_t root, const ParentTable& table) {
  const auto& children = table.children;
  Snapshot snap;
  snap.root = root;
  std::vector<pid_t> queue{root};
  for (size_t i = 0; i < queue.size() && queue.size() <= table.procs.size(); ++i) {
    auto [b, e] = children.equal_range(queue[i]);
    for (auto it = b; it != e; ++it) {
      if (!snap.parent.emplace(it->second, queue[i]).second) continue;  // a torn read: no cycles
      queue.push_back(it->second);
      AddSockets(it->second, snap.holders);
    }
  }
  return snap;
}

Result<Snapshot> TakeSnapshot(pid_t root, ParentTable& table) {
  if (Error err = table.Refresh()) return err;
  return SnapshotOf(root, table);
}

}  // namespace

bool PeerProcess::DescendsFrom(pid_t p) const {
  return pid == p || std::find(ancestors.begin(), ancestors.end(), p) != ancestors.end();
}

Result<PeerProcess> FindDescendantHolding(pid_t root, uint64_t inode) {
  ParentTable table;
  auto snap = TakeSnapshot(root, table);
  if (!snap.ok()) return snap.error();
  return snap->Holder(inode);
}

struct DescendantSockets::Look {
  std::chrono::steady_clock::time_point started;
  bool done = false;
  Result<Snapshot> result = NewError("not taken yet");
};

Result<PeerProcess> DescendantSockets::Find(uint64_t inode,
                                            std::chrono::steady_clock::time_point accepted) {
  std::unique_lock lk(mu_);
  std::shared_ptr<Look> look = latest_;
  if (look && look->started >= accepted) {
    done_.wait(lk, [&] { return look->done; });
  } else {
    look = std::make_shared<Look>();
    look->started = std::chrono::steady_clock::now();
    latest_ = look;
    ++scans_;
    lk.unlock();
    Result<Snapshot> snap = NewError("not taken");
    {
      // Looks take turns with the table; a look that waits here still began after its
      // start time, which is all the traces sharing it rely on.
      std::lock_guard table_lock(table_mu_);
      snap = TakeSnapshot(root_, *table_);
    }
    lk.lock();
    look->result = std::move(snap);
    look->done = true;
    done_.notify_all();
  }
  lk.unlock();
  if (!look->result.ok()) return look->result.error();
  return look->result->Holder(inode);
}

DescendantSockets::DescendantSockets(pid_t root)
    : root_(root), table_(std::make_unique<ParentTable>()) {}

DescendantSockets::~DescendantSockets() = default;

uint64_t DescendantSockets::scans() const {
  std::lock_guard lk(mu_);
  return scans_;
}

Result<PeerProcess> TraceDaemonPeer(const PeerEnds& ends,
                                    std::chrono::steady_clock::time_point accepted) {
  static DescendantSockets* descendants = new DescendantSockets(::getpid());  // never ends
  uint64_t inode = ends.peer_inode;
  if (inode == 0) {
    if (!ends.peer || !ends.self) return NewError("no endpoints");
    auto sock = peercheck::LookupPeerSocket(*ends.peer, *ends.self);
    if (!sock.ok()) return sock.error();
    inode = sock->inode;
  }
  return descendants->Find(inode, accepted);
}

std::string NotServedToPaneOrigin(std::string_view what) {
  return fmt::format("{} is not served to a session's own processes", what);
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  uint64_t start = 0;
  if (!StatField(StatFields(pid), 19, &start)) return std::nullopt;
  return start;
}

bool ServedToPaneOrigin(std::string_view type) {
  return type == "hello" || type == "ping" || type == "plugins.mcp.attach" ||
         type == "plugins.mcp.tools" || type == "plugins.mcp.call";
}

}  // namespace rorara::server
