#include "internal/agent/procgroup/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal/agent/procwait/process.h"

namespace rorara::agent::procgroup {
namespace {

using procwait::UniqueFd;

constexpr std::chrono::milliseconds kPollInterval{10};
// How long KillSession waits for SIGKILL to take effect.
constexpr std::chrono::milliseconds kKillSettle{1000};

Result<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathErrno("open", path, errno);
  std::string out;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<ProcStat> LivePicked(const Pick& pick) {
  Result<std::vector<ProcStat>> procs = ScanProcesses();
  if (!procs.ok()) return {};
  std::vector<ProcStat> live;
  const pid_t self = ::getpid();
  for (ProcStat& p : *procs) {
    if (p.Live() && p.pid != self) live.push_back(std::move(p));
  }
  std::vector<ProcStat> picked = pick(live);
  std::erase_if(picked, [self](const ProcStat& p) { return p.pid == self; });
  return picked;
}

// Signals each picked process through a pidfd opened before its stat is read again, so
// the signal reaches the very process that was scanned or none.
int SignalPicked(const std::vector<ProcStat>& picked, int sig) {
  int found = 0;
  for (const ProcStat& proc : picked) {
    UniqueFd pidfd(procwait::PidfdOpen(proc.pid));
    if (!pidfd.valid()) continue;
    Result<ProcStat> again = ReadProcStat(proc.pid);
    if (!again.ok() || !again->Live() || again->start != proc.start) continue;
    ++found;
    procwait::PidfdSendSignal(pidfd.get(), sig);
    if (sig != SIGKILL) procwait::PidfdSendSignal(pidfd.get(), SIGCONT);
  }
  return found;
}

}  // namespace

Result<ProcStat> ReadProcStat(pid_t pid) {
  ASSIGN_OR_RETURN(std::string text, ReadSmallFile("/proc/" + std::to_string(pid) + "/stat"));
  // "PID (COMM) S PPID PGRP SESSION ...": the name may hold spaces and parentheses.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return Errorf("read /proc/{}/stat: malformed", pid);
  }
  ProcStat st;
  st.pid = pid;
  st.comm = text.substr(open + 1, close - open - 1);
  const char* p = text.c_str() + close + 1;
  char state;
  long ppid, pgrp, session;
  unsigned long long start;
  // Fields 3 to 6, then 15 skipped (terminal to itrealvalue), then 22, the start time.
  if (std::sscanf(p,
                  " %c %ld %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                  "%llu",
                  &state, &ppid, &pgrp, &session, &start) != 5) {
    return Errorf("read /proc/{}/stat: malformed", pid);
  }
  st.state = state;
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  st.session = static_cast<pid_t>(session);
  st.start = start;
  return st;
}

Result<std::vector<ProcStat>> ScanProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return PathErrno("open", "/proc", errno);
  std::vector<ProcStat> out;
  while (dirent* entry = ::readdir(dir)) {
    char* end;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid < 1) continue;
    Result<ProcStat> st = ReadProcStat(static_cast<pid_t>(pid));
    if (st.ok()) out.push_back(std::move(*st));  // gone meanwhile: skipped
  }
  ::closedir(dir);
  return out;
}

bool WaitNoneLive(const std::function<bool(const ProcStat&)>& match,
                  std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    Result<std::vector<ProcStat>> procs = ScanProcesses();
    bool any = false;
    if (procs.ok()) {
      for (const ProcStat& proc : *procs) {
        if (proc.Live() && match(proc)) {
          any = true;
          break;
        }
      }
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Error EndPicked(const Pick& pick, SessionGrace grace) {
  const struct {
    int sig;
    std::chrono::milliseconds wait;
  } rounds[] = {{SIGHUP, grace.hangup}, {SIGTERM, grace.terminate}, {SIGKILL, kKillSettle}};
  ASSIGN_OR_RETURN(std::vector<ProcStat> first, ScanProcesses());
  (void)first;  // /proc must be readable at all; later scans that fail pick nothing
  for (const auto& round : rounds) {
    if (SignalPicked(LivePicked(pick), round.sig) == 0) return {};
    auto deadline = std::chrono::steady_clock::now() + round.wait;
    while (true) {
      if (LivePicked(pick).empty()) return {};
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  return {};
}

Error KillSession(pid_t sid, SessionGrace grace) {
  if (sid < 1) return Errorf("end session {}: invalid session id", sid);
  if (sid == ::getsid(0)) return Errorf("end session {}: it is the daemon's own session", sid);
  auto in_session = [sid](const std::vector<ProcStat>& live) {
    std::vector<ProcStat> out;
    for (const ProcStat& p : live) {
      if (p.session == sid) out.push_back(p);
    }
    return out;
  };
  if (Error err = EndPicked(in_session, grace)) return Errorf("end session {}: {}", sid, err);
  return {};
}

}  // namespace rorara::agent::procgroup
