// What git children share beyond the git runners: the allow-list environment of clones,
// initialisations and the vault sync, and the detached start that keeps everything a git
// child starts in one process group, so that the whole group can be ended at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/base/error.h"

namespace rorara::gitexec {

using Env = std::vector<std::string>;

// The names a git child may inherit, in order; on Windows also allowedEnvWindows.
inline constexpr std::string_view allowedEnv[] = {
    "PATH", "HOME", "TMPDIR", "XDG_CONFIG_HOME", "SSH_AUTH_SOCK", "LANG"};
inline constexpr std::string_view allowedEnvWindows[] = {"USERPROFILE", "APPDATA", "LOCALAPPDATA",
                                                         "SystemRoot", "TEMP"};
// Always appended, in order.
inline constexpr std::string_view fixedEnv[] = {"LC_ALL=C", "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=",
                                                "SSH_ASKPASS=", "SSH_ASKPASS_REQUIRE=never"};

// The allow-listed entries of env, each allowed name once (its first entry, as written),
// then fixedEnv. goos "windows" adds the Windows names and compares names regardless of
// case. Nothing else reaches the child; KEVRO_ENV=1 is not added.
Env ChildEnv(const Env& env, std::string_view goos);

// A child that leads a process group of its own. The group id stays reserved while the
// leader is not reaped, so Terminate and Release never reach another group: the owner
// ends the group first and reaps the leader (Reap) last.
class Detached {
 public:
  explicit Detached(std::shared_ptr<agent::procwait::Process> process)
      : process_(std::move(process)) {}
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  ~Detached();  // releases and reaps

  agent::procwait::Process& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  // Asks the leader and every process of its group to end (SIGTERM).
  void Terminate();
  // Once: ends the leader and every process still in its group (SIGKILL). Later calls do
  // nothing.
  void Release();
  // Waits for the leader's exit and reaps it; call after Release.
  Result<agent::procwait::ExitStatus> Reap();

 private:
  std::shared_ptr<agent::procwait::Process> process_;
  std::once_flag released_;
  bool reaped_ = false;
};

// Starts cmd as the leader of a new process group. Failures are the start's own errors; a
// program not on PATH wraps procgroup::ErrNotFound.
Result<std::unique_ptr<Detached>> StartDetached(const agent::procgroup::Command& cmd);

}  // namespace rorara::gitexec
