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

// Signals every live process that match accepts; each is re-read after its pidfd is
// open, so a pid that ended and was reused between the scan and the signal is left alone.
Result<int> SignalMatching(const std::function<bool(const ProcStat&)>& match, int sig) {
  ASSIGN_OR_RETURN(std::vector<ProcStat> procs, ScanProcesses());
  int found = 0;
  const pid_t self = ::getpid();
  for (const ProcStat& proc : procs) {
    if (proc.pid == self || !proc.Live() || !match(proc)) continue;
    UniqueFd pidfd(procwait::PidfdOpen(proc.pid));
    if (!pidfd.valid()) continue;
    Result<ProcStat> again = ReadProcStat(proc.pid);
    if (!again.ok() || !again->Live() || !match(*again)) continue;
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
  if (std::sscanf(p, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) {
    return Errorf("read /proc/{}/stat: malformed", pid);
  }
  st.state = state;
  st.ppid = static_cast<pid_t>(ppid);
  st.pgrp = static_cast<pid_t>(pgrp);
  st.session = static_cast<pid_t>(session);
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

Error KillSession(pid_t sid, SessionGrace grace) {
  if (sid < 1) return Errorf("end session {}: invalid session id", sid);
  if (sid == ::getsid(0)) return Errorf("end session {}: it is the daemon's own session", sid);
  auto in_session = [sid](const ProcStat& proc) { return proc.session == sid; };
  const struct {
    int sig;
    std::chrono::milliseconds wait;
  } rounds[] = {{SIGHUP, grace.hangup}, {SIGTERM, grace.terminate}, {SIGKILL, kKillSettle}};
  for (const auto& round : rounds) {
    Result<int> found = SignalMatching(in_session, round.sig);
    if (!found.ok()) return Errorf("end session {}: {}", sid, found.error());
    if (*found == 0) return {};
    if (WaitNoneLive(in_session, round.wait)) return {};
  }
  return {};
}

}  // namespace rorara::agent::procgroup
