#include "internal/agent/procgroup/group.h"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "internal/agent/procgroup/session.h"
#include "internal/agent/procgroup/tree.h"

namespace rorara::agent::procgroup {

using procwait::PipeReader;
using procwait::Process;

Result<std::shared_ptr<Process>> Group::Start(const Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || proc_) return NewError("process group is already used or closed");
  ASSIGN_OR_RETURN(proc_, Spawn(cmd));
  kind_ = Kind::kGroup;
  FollowTree(proc_->pid(), cmd.env ? &*cmd.env : nullptr);
  return proc_;
}

void Group::Track(pid_t pid) {
  if (pid < 1 || pid == ::getpid()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || proc_) return;
  Result<std::shared_ptr<Process>> proc = Process::Open(pid);
  if (!proc.ok()) return;
  if (::getsid(pid) == pid) {
    kind_ = Kind::kSession;
  } else if (::getpgid(pid) == pid) {
    kind_ = Kind::kGroup;
  } else {
    kind_ = Kind::kProcess;
  }
  proc_ = std::move(*proc);
}

namespace {

// The live descendants of root by parent links, outside the process group led by pgid (its
// members are reached through the group already).
std::vector<std::shared_ptr<Process>> EscapedDescendants(pid_t root, pid_t pgid) {
  std::vector<std::shared_ptr<Process>> out;
  Result<std::vector<ProcStat>> procs = ScanProcesses();
  if (!procs.ok()) return out;
  std::multimap<pid_t, const ProcStat*> children;
  for (const ProcStat& p : *procs) {
    if (p.Live()) children.emplace(p.ppid, &p);
  }
  std::vector<pid_t> todo = {root};
  std::set<pid_t> seen = {root};
  const pid_t self = ::getpid();
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      const ProcStat* p = it->second;
      if (p->pid == self || !seen.insert(p->pid).second) continue;
      todo.push_back(p->pid);
      if (p->pgrp == pgid) continue;
      Result<std::shared_ptr<Process>> proc = Process::Open(p->pid);
      if (!proc.ok()) continue;
      // Opened after the scan: make sure the pid still names that descendant.
      Result<ProcStat> again = ReadProcStat(p->pid);
      if (again.ok() && again->Live() && again->ppid == p->ppid) out.push_back(std::move(*proc));
    }
  }
  return out;
}

}  // namespace

void Group::AdoptDescendants() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !proc_ || kind_ == Kind::kNone) return;
  for (std::shared_ptr<Process>& p : EscapedDescendants(proc_->pid(), proc_->pid())) {
    bool known = false;
    for (const auto& a : adopted_) known = known || a->pid() == p->pid();
    if (!known) adopted_.push_back(std::move(p));
  }
}

bool Group::Armed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proc_ != nullptr;
}

void Group::Kill() {
  std::call_once(kill_once_, [this] {
    std::shared_ptr<Process> proc;
    std::vector<std::shared_ptr<Process>> adopted;
    Kind kind;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      proc = std::move(proc_);
      adopted = std::move(adopted_);
      kind = kind_;
      kind_ = Kind::kNone;
    }
    if (!proc) return;
    const pid_t id = proc->pid();
    // Descendants that left the group (setsid): found now while the child still links
    // them, or adopted earlier. Ended beside the group.
    if (kind != Kind::kProcess && !proc->Exited()) {
      for (std::shared_ptr<Process>& p : EscapedDescendants(id, id))
        adopted.push_back(std::move(p));
    }
    for (const auto& p : adopted) {
      (void)p->Signal(SIGTERM);
      (void)p->Signal(SIGCONT);
    }
    struct EndAdopted {
      const std::vector<std::shared_ptr<Process>>& list;
      std::chrono::milliseconds grace;
      ~EndAdopted() {
        auto deadline = std::chrono::steady_clock::now() + grace;
        for (const auto& p : list) {
          while (!p->Exited() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (!p->Exited()) (void)p->Signal(SIGKILL);
        }
      }
    } end_adopted{adopted, grace_};
    switch (kind) {
      case Kind::kSession:
        (void)KillSession(id, {grace_ / 2, grace_ / 2});
        break;
      case Kind::kGroup: {
        auto in_group = [id](const ProcStat& p) { return p.pgrp == id; };
        // The leader by pidfd too: it may have moved to another group.
        (void)proc->Signal(SIGTERM);
        ::kill(-id, SIGTERM);
        ::kill(-id, SIGCONT);
        if (WaitNoneLive(in_group, grace_) && proc->Exited()) break;
        (void)proc->Signal(SIGKILL);
        ::kill(-id, SIGKILL);
        break;
      }
      case Kind::kProcess: {
        (void)proc->Signal(SIGTERM);
        (void)proc->Signal(SIGCONT);
        auto is_proc = [id](const ProcStat& p) { return p.pid == id; };
        if (!WaitNoneLive(is_proc, grace_)) (void)proc->Signal(SIGKILL);
        break;
      }
      case Kind::kNone:
        break;
    }
    // What left the tree and was re-parented to the daemon (setsid, double forks).
    EndTree(id, {grace_ / 2, grace_ / 2});
  });
}

Result<Piped> StartPiped(Command cmd, std::chrono::nanoseconds drain) {
  return StartPipedWith(std::move(cmd), drain, Spawn);
}

Result<Piped> StartPipedWith(Command cmd, std::chrono::nanoseconds drain, const StartFunc& start) {
  Result<std::pair<procwait::UniqueFd, procwait::UniqueFd>> out = procwait::Pipe();
  if (!out.ok()) return Errorf("stdout pipe: {}", out.error());
  Result<std::pair<procwait::UniqueFd, procwait::UniqueFd>> err = procwait::Pipe();
  if (!err.ok()) return Errorf("stderr pipe: {}", err.error());
  cmd.stdout_fd = out->second.get();
  cmd.stderr_fd = err->second.get();
  Result<std::shared_ptr<PipeReader>> out_reader = PipeReader::Make(std::move(out->first));
  if (!out_reader.ok()) return Errorf("stdout pipe: {}", out_reader.error());
  Result<std::shared_ptr<PipeReader>> err_reader = PipeReader::Make(std::move(err->first));
  if (!err_reader.ok()) return Errorf("stderr pipe: {}", err_reader.error());

  ASSIGN_OR_RETURN(std::shared_ptr<Process> proc, start(cmd));
  // Only the child holds the write ends now: its exit (and its children's) ends the output.
  out->second.reset();
  err->second.reset();
  Piped piped;
  piped.stdout_reader = std::move(*out_reader);
  piped.stderr_reader = std::move(*err_reader);
  piped.waiter =
      procwait::Waiter::Start(std::move(proc), drain, {piped.stdout_reader, piped.stderr_reader});
  return piped;
}

}  // namespace rorara::agent::procgroup
