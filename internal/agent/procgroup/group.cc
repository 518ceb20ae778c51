#include "internal/agent/procgroup/group.h"

#include <signal.h>
#include <unistd.h>

#include "internal/agent/procgroup/session.h"

namespace rorara::agent::procgroup {

using procwait::PipeReader;
using procwait::Process;

Result<std::shared_ptr<Process>> Group::Start(const Command& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || proc_) return NewError("process group is already used or closed");
  ASSIGN_OR_RETURN(proc_, Spawn(cmd));
  kind_ = Kind::kGroup;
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

bool Group::Armed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proc_ != nullptr;
}

void Group::Kill() {
  std::call_once(kill_once_, [this] {
    std::shared_ptr<Process> proc;
    Kind kind;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      proc = std::move(proc_);
      kind = kind_;
      kind_ = Kind::kNone;
    }
    if (!proc) return;
    const pid_t id = proc->pid();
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
