// Ending whole process trees by /proc: a job-control shell gives each job its own process
// group inside its session, so a terminal's processes are found by session id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rorara::agent::procgroup {

// One line of /proc/PID/stat, the fields this folder needs.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = '?';  // 'Z' zombie, 'X' dead
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  // When the process started, in clock ticks since boot: with the pid, it names this very
  // process, since a pid the system hands out again belongs to a later start.
  uint64_t start = 0;
  bool Live() const { return state != 'Z' && state != 'X'; }
};

Result<ProcStat> ReadProcStat(pid_t pid);
// Every process on the machine that /proc shows and that has not yet been reaped.
Result<std::vector<ProcStat>> ScanProcesses();

struct SessionGrace {
  std::chrono::milliseconds hangup{250};     // after SIGHUP, before SIGTERM
  std::chrono::milliseconds terminate{250};  // after SIGTERM, before SIGKILL
};

// Chooses, from the live processes of one /proc scan, those to end.
using Pick = std::function<std::vector<ProcStat>(const std::vector<ProcStat>& live)>;

// Ends what pick chooses (never the daemon itself): SIGHUP, then SIGTERM to what is left,
// then SIGKILL, each round chosen afresh from a new scan (processes may have forked
// meanwhile) and followed by SIGCONT so stopped jobs act on it. Each process is signalled
// through a pidfd and only while its start time is the one scanned, so a pid that ended
// and was reused meanwhile is left alone. Returns once pick chooses none or a last grace
// after SIGKILL has passed.
Error EndPicked(const Pick& pick, SessionGrace grace = {});

// Ends every process whose session id is sid: SIGHUP, then SIGTERM to what is left, then
// SIGKILL, each round found afresh (processes may have forked meanwhile) and followed by
// SIGCONT so stopped jobs act on it. Returns once none is left alive or a last grace
// after SIGKILL has passed. The daemon's own session is refused.
Error KillSession(pid_t sid, SessionGrace grace = {});

// Waits until no live process matches or the time is up; true when none is left. Polls
// /proc, since processes outside the daemon's children have no exit notice to wait on.
bool WaitNoneLive(const std::function<bool(const ProcStat&)>& match,
                  std::chrono::milliseconds limit);

}  // namespace rorara::agent::procgroup
