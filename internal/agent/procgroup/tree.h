// The process trees of panes. The daemon is a child subreaper, so a process that leaves
// its pane's tree (a double fork, setsid, a nohup job whose shell ended) is re-parented to
// the daemon instead of to init, but the system keeps no trace of where it came from. So
// every tree the daemon starts (a terminal's shell, an agent CLI) is followed: a few times a
// second /proc is read, every process found under a tree's root is kept with the groups and
// sessions it is in, and an orphan that turns up under the daemon goes to the tree it was
// seen in, whose group or session it shares, or whose pane its environment names. When a
// tree ends, all of that ends with it.
//
// The followed processes are also kept in a record file in the state folder, written
// durably, so that what a killed daemon left running is ended at the next start. A process
// is named by its pid and start time, so a pid the system has given to another process
// since is never touched; a group or session is ended only while one of the recorded
// processes still lives in it (its number cannot be handed out again while it has a
// member).
//
//   procwait::BecomeSubreaper();
//   procgroup::OpenTreeRecord(state_dir + "/pane-processes.json");  // ends the last run's
//   procgroup::FollowTree(child_pid, &env);     // by Group::Start and the pty start
//   procgroup::EndTree(child_pid, grace);       // by Group::Kill and the pty close
//   procgroup::EndAllTrees();                   // at an orderly stop
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/agent/procgroup/session.h"
#include "internal/base/error.h"

namespace rorara::agent::procgroup {

// The record file's name in the state folder.
inline constexpr char kTreeRecordFile[] = "pane-processes.json";

// Starts following the tree under root, a process the daemon started that leads its own
// group or session; env is the environment it was given (its pane, if it names one, is
// what orphans are matched with), or null. The first call starts the tracker's task.
void FollowTree(pid_t root, const std::vector<std::string>* env);

// Ends every process followed for root and stops following it; root's own group or
// session (ended by its owner) is included. Returns at once for a root not followed.
void EndTree(pid_t root, SessionGrace grace = {});

// The orderly stop: ends every process below the daemon and every followed one, then
// removes the record file. Nothing is recorded afterwards.
void EndAllTrees(SessionGrace grace = {});

// Ends what the record at path names (an earlier run's leftovers), then keeps the record
// there; the count of processes it found to end. Call once, while holding the state
// folder.
Result<size_t> OpenTreeRecord(const std::string& path);

// Ends what the record file at path names: each recorded process still alive with its
// start time, every member of a group or session one of those still lives in (other than
// the daemon's own), and all their descendants; never the daemon or a process above it.
// A missing file, or one from another boot, ends nothing. The count of processes found.
Result<size_t> EndRecorded(const std::string& path, SessionGrace grace = {});

// The boot's id ("/proc/sys/kernel/random/boot_id"), or empty.
std::string BootId();

}  // namespace rorara::agent::procgroup
