#include "internal/agent/procgroup/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/agent/procwait/orphans.h"
#include "internal/agent/procwait/process.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/fsutil/atomic_write.h"

namespace rorara::agent::procgroup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often /proc is read while a tree is followed, and how soon after a change the record
// is written at the latest (the writes are durable, so a busy build in a pane must not
// cost a flush for every process it starts).
constexpr auto kPassInterval = 250ms;
constexpr auto kWriteInterval = 1s;
// A process is recorded once two passes saw it: the short-lived ones of a build are gone
// before a record of them could matter.
constexpr int kRecordAfterPasses = 2;
constexpr int kForgetAfterPasses = 120;
constexpr int kEnvLooks = 4;
constexpr size_t kEnvironLimit = 1 << 20;
constexpr char kPaneVar[] = "KEVRO_PANE_ID";

// One process of the record: pgrp and session are 0 where they were the daemon's own.
struct TreeProc {
  int64_t pid = 0;
  uint64_t start = 0;
  int64_t pgrp = 0;
  int64_t session = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pid", &TreeProc::pid),
                           json::Field("start", &TreeProc::start),
                           json::Field("pgrp", &TreeProc::pgrp, json::kOmitEmpty),
                           json::Field("session", &TreeProc::session, json::kOmitEmpty));
  }
  friend bool operator==(const TreeProc&, const TreeProc&) = default;
};

struct TreeRecord {
  std::string boot_id;  // the record means nothing after a reboot
  std::vector<TreeProc> processes;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("boot_id", &TreeRecord::boot_id),
                           json::Field("processes", &TreeRecord::processes));
  }
};

Result<std::string> ReadLimited(const std::string& path, size_t limit) {
  procwait::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathErrno("open", path, errno);
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErrno("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The value of name in the environment pid started with, or empty.
std::string StartEnv(pid_t pid, std::string_view name) {
  Result<std::string> env = ReadLimited("/proc/" + std::to_string(pid) + "/environ", kEnvironLimit);
  if (!env.ok()) return "";
  std::string_view rest = *env;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

// The live processes of one scan, by pid and by parent.
struct Scan {
  std::unordered_map<pid_t, const ProcStat*> by_pid;
  std::multimap<pid_t, const ProcStat*> children;

  explicit Scan(const std::vector<ProcStat>& live) {
    for (const ProcStat& p : live) {
      by_pid.emplace(p.pid, &p);
      children.emplace(p.ppid, &p);
    }
  }
  const ProcStat* Find(pid_t pid, uint64_t start) const {
    auto it = by_pid.find(pid);
    return it != by_pid.end() && it->second->start == start ? it->second : nullptr;
  }
  // pid and everything below it, pid first; the daemon itself is skipped.
  template <class F>
  void Walk(pid_t pid, F visit) const {
    const pid_t self = ::getpid();
    std::vector<pid_t> todo = {pid};
    std::set<pid_t> seen = {pid};
    while (!todo.empty()) {
      pid_t next = todo.back();
      todo.pop_back();
      auto it = by_pid.find(next);
      if (it == by_pid.end() || next == self) continue;
      visit(*it->second);
      auto [b, e] = children.equal_range(next);
      for (auto c = b; c != e; ++c) {
        if (seen.insert(c->second->pid).second) todo.push_back(c->second->pid);
      }
    }
  }
};

std::vector<ProcStat> PickRecorded(const std::vector<TreeProc>& record,
                                   const std::vector<ProcStat>& live, bool own_descendants) {
  Scan scan(live);
  const pid_t self = ::getpid();
  const pid_t own_pgrp = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  // The daemon and the processes above it are never ended, whatever a record says.
  std::set<pid_t> above = {self};
  for (pid_t p = ::getppid(); p > 1 && above.insert(p).second;) {
    auto it = scan.by_pid.find(p);
    if (it == scan.by_pid.end()) break;
    p = it->second->ppid;
  }
  std::set<pid_t> seeds, groups, sessions;
  for (const TreeProc& r : record) {
    const ProcStat* p = scan.Find(static_cast<pid_t>(r.pid), r.start);
    if (p == nullptr) continue;
    seeds.insert(p->pid);
    // Still in the group or session it was recorded in: that is the same group or session.
    if (r.pgrp > 1 && p->pgrp == r.pgrp && p->pgrp != own_pgrp) groups.insert(p->pgrp);
    if (r.session > 1 && p->session == r.session && p->session != own_session) {
      sessions.insert(p->session);
    }
  }
  for (const ProcStat& p : live) {
    if (groups.count(p.pgrp) || sessions.count(p.session)) seeds.insert(p.pid);
  }
  if (own_descendants) {
    auto [b, e] = scan.children.equal_range(self);
    for (auto c = b; c != e; ++c) seeds.insert(c->second->pid);
  }
  std::set<pid_t> chosen;
  for (pid_t seed : seeds) {
    if (chosen.count(seed)) continue;
    scan.Walk(seed, [&](const ProcStat& p) { chosen.insert(p.pid); });
  }
  std::vector<ProcStat> out;
  for (pid_t pid : chosen) {
    if (!above.count(pid)) out.push_back(*scan.by_pid.at(pid));
  }
  return out;
}

std::vector<ProcStat> LiveProcesses() {
  Result<std::vector<ProcStat>> procs = ScanProcesses();
  std::vector<ProcStat> live;
  if (!procs.ok()) return live;
  for (ProcStat& p : *procs) {
    if (p.Live()) live.push_back(std::move(p));
  }
  return live;
}

struct Member {
  uint64_t start = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  int passes = 0;
};

struct Tree {
  uint64_t root_start = 0;
  std::string pane;  // the root's pane, from its environment
  std::map<pid_t, Member> members;
  // Groups and sessions its processes were seen in (not the daemon's own), while some
  // process still holds them: an orphan found in one came from this tree.
  std::set<pid_t> groups, sessions;
  int empty_passes = 0;  // passes in a row that found neither the root nor a member
  int env_looks = 0;     // reads of the root's environment for its pane
};

// The key of the tree that holds orphans no tree claims.
constexpr pid_t kUnclaimed = 0;

class Tracker {
 public:
  static Tracker& Get() {
    static Tracker* tracker = new Tracker();  // never destroyed: its task runs to the end
    return *tracker;
  }

  void Follow(pid_t root, std::string pane) {
    Result<ProcStat> st = ReadProcStat(root);
    if (!st.ok() || !st->Live()) return;
    std::lock_guard lock(mu_);
    Tree& tree = trees_[root];
    tree = Tree{};
    tree.root_start = st->start;
    tree.pane = std::move(pane);
    StartLocked();
  }

  void End(pid_t root, SessionGrace grace) {
    {
      std::lock_guard lock(mu_);
      if (root == kUnclaimed || !trees_.count(root)) return;
    }
    // A fresh look first, so what escaped since the last pass goes with the tree.
    std::vector<ProcStat> live = LiveProcesses();
    std::vector<TreeProc> procs;
    {
      std::lock_guard lock(mu_);
      PassLocked(live);
      auto it = trees_.find(root);
      if (it == trees_.end()) return;
      procs = ProcsOf(it->first, it->second, 0);
      trees_.erase(it);
    }
    (void)EndPicked(
        [&](const std::vector<ProcStat>& now) { return PickRecorded(procs, now, false); }, grace);
  }

  void EndAll(SessionGrace grace) {
    std::vector<ProcStat> live = LiveProcesses();
    std::vector<TreeProc> procs;
    std::string path;
    {
      std::lock_guard lock(mu_);
      PassLocked(live);
      for (const auto& [root, tree] : trees_) {
        std::vector<TreeProc> more = ProcsOf(root, tree, 0);
        procs.insert(procs.end(), more.begin(), more.end());
      }
      trees_.clear();
      closed_ = true;
      path = path_;
    }
    (void)EndPicked(
        [&](const std::vector<ProcStat>& now) { return PickRecorded(procs, now, true); }, grace);
    std::lock_guard write(write_mu_);
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Logf("rorara: remove {}: {}", path, Errno(errno));
    }
  }

  void SetPath(std::string path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
  }

 private:
  Tracker() : own_pgrp_(::getpgrp()), own_session_(::getsid(0)) {}

  void StartLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      std::this_thread::sleep_for(kPassInterval);
      bool any;
      {
        std::lock_guard lock(mu_);
        any = !trees_.empty() && !closed_;
      }
      if (any) {
        std::vector<ProcStat> live = LiveProcesses();
        std::lock_guard lock(mu_);
        PassLocked(live);
      }
      WriteIfDue();
    }
  }

  void Add(Tree& tree, const ProcStat& p) {
    Member& m = tree.members[p.pid];
    if (m.start != p.start) m = Member{.start = p.start};
    m.pgrp = p.pgrp;
    m.session = p.session;
    ++m.passes;
    if (p.pgrp > 1 && p.pgrp != own_pgrp_) tree.groups.insert(p.pgrp);
    if (p.session > 1 && p.session != own_session_) tree.sessions.insert(p.session);
  }

  // The tree an orphan came from: one that saw it, one whose group or session it is in,
  // one whose pane its environment names (a hint, but an orphan of the daemon is the
  // daemon's to end either way: it decides only when), else the unclaimed.
  Tree& Claim(const ProcStat& p) {
    for (auto& [root, tree] : trees_) {
      auto it = tree.members.find(p.pid);
      if (root != kUnclaimed && it != tree.members.end() && it->second.start == p.start) {
        return tree;
      }
    }
    for (auto& [root, tree] : trees_) {
      if (root != kUnclaimed && (tree.groups.count(p.pgrp) || tree.sessions.count(p.session))) {
        return tree;
      }
    }
    std::string pane = StartEnv(p.pid, kPaneVar);
    if (!pane.empty()) {
      Tree* found = nullptr;
      for (auto& [root, tree] : trees_) {
        if (root == kUnclaimed || tree.pane != pane) continue;
        // A terminal that restarted its shell keeps the tree of the old one a while.
        if (found == nullptr || tree.members.count(root)) found = &tree;
      }
      if (found != nullptr) return *found;
    }
    return trees_[kUnclaimed];
  }

  void PassLocked(const std::vector<ProcStat>& live) {
    Scan scan(live);
    own_pgrp_ = ::getpgrp();
    own_session_ = ::getsid(0);
    std::set<pid_t> held_groups, held_sessions;
    for (const ProcStat& p : live) {
      held_groups.insert(p.pgrp);
      held_sessions.insert(p.session);
    }
    for (auto& [root, tree] : trees_) {
      std::erase_if(tree.members,
                    [&](const auto& m) { return scan.Find(m.first, m.second.start) == nullptr; });
      std::erase_if(tree.groups, [&](pid_t g) { return !held_groups.count(g); });
      std::erase_if(tree.sessions, [&](pid_t s) { return !held_sessions.count(s); });
    }
    for (auto& [root, tree] : trees_) {
      if (root == kUnclaimed || scan.Find(root, tree.root_start) == nullptr) continue;
      // A root given no pane may name one; right after its exec /proc shows no
      // environment yet, so the first passes look again.
      if (tree.pane.empty() && tree.env_looks < kEnvLooks) {
        ++tree.env_looks;
        tree.pane = StartEnv(root, kPaneVar);
      }
      scan.Walk(root, [&](const ProcStat& p) { Add(tree, p); });
    }
    const pid_t self = ::getpid();
    auto [b, e] = scan.children.equal_range(self);
    for (auto c = b; c != e; ++c) {
      const ProcStat& orphan = *c->second;
      if (procwait::IsOwnChild(orphan.pid)) continue;
      Tree& tree = Claim(orphan);
      scan.Walk(orphan.pid, [&](const ProcStat& p) { Add(tree, p); });
    }
    // A tree is kept for its owner's end; one whose owner never ends it goes once nothing
    // of it has been seen for a while.
    for (auto it = trees_.begin(); it != trees_.end();) {
      Tree& tree = it->second;
      tree.empty_passes = tree.members.empty() ? tree.empty_passes + 1 : 0;
      if (it->first != kUnclaimed && tree.empty_passes > kForgetAfterPasses) {
        it = trees_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The tree's processes as the record names them, those seen in at least min_passes.
  std::vector<TreeProc> ProcsOf(pid_t root, const Tree& tree, int min_passes) const {
    std::vector<TreeProc> out;
    for (const auto& [pid, m] : tree.members) {
      if (pid != root && m.passes < min_passes) continue;
      out.push_back(TreeProc{.pid = pid,
                             .start = m.start,
                             .pgrp = m.pgrp == own_pgrp_ ? 0 : m.pgrp,
                             .session = m.session == own_session_ ? 0 : m.session});
    }
    if (root != kUnclaimed && !tree.members.count(root)) {
      out.push_back(TreeProc{.pid = root, .start = tree.root_start});
    }
    return out;
  }

  void WriteIfDue() {
    std::lock_guard write(write_mu_);
    TreeRecord record;
    std::string path;
    {
      std::lock_guard lock(mu_);
      if (path_.empty() || closed_) return;
      if (Clock::now() - last_write_ < kWriteInterval) return;
      for (const auto& [root, tree] : trees_) {
        std::vector<TreeProc> more = ProcsOf(root, tree, kRecordAfterPasses);
        record.processes.insert(record.processes.end(), more.begin(), more.end());
      }
      std::sort(record.processes.begin(), record.processes.end(),
                [](const TreeProc& a, const TreeProc& b) { return a.pid < b.pid; });
      if (written_ && *written_ == record.processes) return;
      path = path_;
    }
    record.boot_id = BootId();
    Error err = fsutil::AtomicWriteJSONDurable(path, record);
    std::lock_guard lock(mu_);
    last_write_ = Clock::now();
    if (err) {
      Logf("rorara: record the pane processes in {}: {}", path, err);
      return;
    }
    written_ = std::move(record.processes);
  }

  // write_mu_ serialises the record's writes and its removal; taken before mu_.
  std::mutex write_mu_;
  // mu_ guards the fields below.
  std::mutex mu_;
  std::map<pid_t, Tree> trees_;  // by root pid; kUnclaimed holds the unclaimed orphans
  pid_t own_pgrp_ = 0;
  pid_t own_session_ = 0;
  std::string path_;
  bool started_ = false;
  bool closed_ = false;
  std::optional<std::vector<TreeProc>> written_;
  Clock::time_point last_write_{};
};

}  // namespace

void FollowTree(pid_t root, const std::vector<std::string>* env) {
  if (root <= 1) return;
  std::string pane;
  const size_t n = sizeof kPaneVar - 1;
  for (size_t i = 0; env != nullptr && i < env->size() && pane.empty(); ++i) {
    const std::string& e = (*env)[i];
    if (e.size() > n && e.compare(0, n, kPaneVar) == 0 && e[n] == '=') pane = e.substr(n + 1);
  }
  Tracker::Get().Follow(root, std::move(pane));
}

void EndTree(pid_t root, SessionGrace grace) { Tracker::Get().End(root, grace); }

void EndAllTrees(SessionGrace grace) { Tracker::Get().EndAll(grace); }

std::string BootId() {
  Result<std::string> id = ReadLimited("/proc/sys/kernel/random/boot_id", 128);
  if (!id.ok()) return "";
  std::string out = *id;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Result<size_t> EndRecorded(const std::string& path, SessionGrace grace) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return size_t{0};
    return PathErrno("stat", path, errno);
  }
  ASSIGN_OR_RETURN(std::string text, ReadLimited(path, 64 << 20));
  TreeRecord record;
  if (Error err = json::Decode(text, record)) return Errorf("read {}: {}", path, err);
  if (record.boot_id.empty() || record.boot_id != BootId()) return size_t{0};
  auto pick = [&](const std::vector<ProcStat>& now) {
    return PickRecorded(record.processes, now, false);
  };
  const size_t found = pick(LiveProcesses()).size();
  if (found == 0) return size_t{0};
  if (Error err = EndPicked(pick, grace)) return err;
  return found;
}

Result<size_t> OpenTreeRecord(const std::string& path) {
  Result<size_t> ended = EndRecorded(path);
  // The record tells of the running daemon only; the tracker writes it afresh.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Logf("rorara: remove {}: {}", path, Errno(errno));
  }
  Tracker::Get().SetPath(path);
  return ended;
}

}  // namespace rorara::agent::procgroup
