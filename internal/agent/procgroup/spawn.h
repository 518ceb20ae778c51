// Starting children. Every child is forked from one long-lived spawner thread, because
// PR_SET_PDEATHSIG fires when the forking thread ends, not the process: a child forked
// from a short-lived worker would be killed with that worker. argv and envp are built
// before the fork; the child makes only async-signal-safe calls: default signal
// dispositions and an empty mask, its own process group (or session, on a pty), the
// death signal, its standard descriptors, the folder, every other descriptor closed, exec.
//
// For the terminal layer:
//
//   ASSIGN_OR_RETURN(PtyChild child,
//                    SpawnOnPty({"/bin/bash", "-l"}, procenv::ForTerminalPane(id, ""),
//                               "/home/me", PtySize{.rows = 24, .cols = 80}));
//   // child.master: non-blocking, close-on-exec, owned; read it through Asio. Hang-up
//   //   reads as EIO once every process has let go of the terminal.
//   // child.process->Wait(ctx): the shell's exit status (the caller must wait, or the
//   //   shell stays a zombie).
//   // Closing the pane: KillSession(child.pid()) ends the shell and every job it started,
//   //   since job-control shells put each job in its own group. A process that calls
//   //   setsid itself leaves the session and escapes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/procwait/process.h"
#include "internal/base/error.h"

namespace rorara::agent::procgroup {

// A program name that is not on PATH.
extern const Error ErrNotFound;  // "executable file not found in $PATH"

// What to start. The descriptors are borrowed: the caller keeps and closes its copies.
struct Command {
  std::string path;               // a name without "/" is looked up on PATH
  std::vector<std::string> args;  // argv, args[0] included; empty: {path}
  // The whole environment (see internal/procenv); none: the daemon's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;     // empty: the daemon's working folder
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  // Sent to the child when the daemon ends.
  int death_signal = SIGKILL;
  // A session of its own (which also makes a group of its own) with no controlling
  // terminal, so nothing it starts can prompt on the daemon's terminal.
  bool own_session = false;
};

// The full path of a program: a name with "/" as it is, else the first regular file with
// an exec bit in the PATH of env (the daemon's own when env is null), skipping "." and
// other relative or empty entries.
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>* env);

// Starts cmd as the leader of a new process group and returns once it runs the program;
// failures of the child's set-up or exec come back as errors ("fork/exec PATH: ...",
// "chdir DIR: ...") with the child reaped.
Result<std::shared_ptr<procwait::Process>> Spawn(const Command& cmd);

struct PtySize {
  int rows = 24;
  int cols = 80;
};

struct PtyChild {
  std::shared_ptr<procwait::Process> process;
  procwait::UniqueFd master;  // the pseudo-terminal's master side
  pid_t pid() const { return process ? process->pid() : -1; }
};

// Starts argv[0] (looked up on envp's PATH) on a new pseudo-terminal, as the leader of a
// new session with the terminal as its controlling terminal. The terminal has IUTF8 on
// and the given size (each side clamped to 1..65535). The death signal is SIGHUP, so a
// shell passes it on to its jobs.
Result<PtyChild> SpawnOnPty(const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp, const std::string& cwd,
                            PtySize size);

}  // namespace rorara::agent::procgroup
