// A Group holds one child and everything it starts, and ends them all at Kill. A child
// the group starts itself leads a new process group from before its exec, so not even
// its first grandchild is outside; Kill signals the whole group (kill(-pgid)): SIGTERM,
// then SIGKILL after a grace period. A child started elsewhere is adopted with Track: a
// session leader (a pseudo-terminal shell) is ended by session, a group leader by group,
// any other process alone. A process that calls setsid or setpgid itself leaves the
// group; Kill still ends it while it is a descendant of the child (found by parent links),
// and AdoptDescendants keeps hold of such processes before the child may exit and
// orphan them.
//
// A dropped Group kills nothing; its direct child still gets its death signal when the
// daemon ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/agent/procwait/waiter.h"
#include "internal/base/error.h"

namespace rorara::agent::procgroup {

inline constexpr std::chrono::milliseconds kDefaultGrace{1000};

class Group {
 public:
  explicit Group(std::chrono::milliseconds grace = kDefaultGrace) : grace_(grace) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts cmd as the leader of a new process group held by this group. A group that was
  // started, tracked or killed refuses: "process group is already used or closed".
  Result<std::shared_ptr<procwait::Process>> Start(const Command& cmd);
  // Adopts a running process. No effect for a pid below 1, a process that is gone, or a
  // group that already holds one or was killed.
  void Track(pid_t pid);
  // Holds a process.
  bool Armed() const;
  // Holds every live descendant of the child that is outside its process group (by
  // pidfd), so Kill ends them even after the child has exited and they were orphaned.
  // Call before something that may end the child, such as closing its input.
  void AdoptDescendants();
  // Once only, even from several tasks at once (the others wait for the first): ends
  // every process of the group. Returns after SIGKILL was sent, or earlier when all ended.
  void Kill();

 private:
  enum class Kind { kNone, kProcess, kGroup, kSession };

  const std::chrono::milliseconds grace_;
  std::once_flag kill_once_;
  // mu_ guards the fields below.
  mutable std::mutex mu_;
  std::shared_ptr<procwait::Process> proc_;
  std::vector<std::shared_ptr<procwait::Process>> adopted_;
  Kind kind_ = Kind::kNone;
  bool closed_ = false;
};

// The piped start of a child: its standard output and standard error readers and the
// Waiter that reaps it and closes both readers drain after it exits.
struct Piped {
  std::shared_ptr<procwait::PipeReader> stdout_reader;
  std::shared_ptr<procwait::PipeReader> stderr_reader;
  std::shared_ptr<procwait::Waiter> waiter;
};

using StartFunc = std::function<Result<std::shared_ptr<procwait::Process>>(const Command&)>;

// cmd with its standard output and standard error on new pipes, started by Spawn.
Result<Piped> StartPiped(Command cmd, std::chrono::nanoseconds drain);
// The same with the caller's start, such as a Group's Start.
Result<Piped> StartPipedWith(Command cmd, std::chrono::nanoseconds drain, const StartFunc& start);

}  // namespace rorara::agent::procgroup
