// Orphans below the daemon. The daemon is a child subreaper, so a process its children
// leave behind (a double fork in a pane) is re-parented to the daemon instead of to init:
// it stays in the daemon's tree, where the pane-origin check finds it. Such orphans are
// reaped here; the daemon's own children are never touched, because every fork registers
// its child under the same lock the reaper holds while it looks.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "internal/base/error.h"

namespace rorara::agent::procwait {

// Held across fork and AddOwnChildLocked, so the reaper never sees an unregistered child.
std::unique_lock<std::mutex> LockOwnChildren();
void AddOwnChildLocked(pid_t pid);
// Called once the owner has reaped the child.
void ForgetOwnChild(pid_t pid);
// Whether the daemon itself started this child and has not reaped it yet.
bool IsOwnChild(pid_t pid);

// Makes this process a child subreaper and starts the thread that reaps its orphans.
Error BecomeSubreaper();

}  // namespace rorara::agent::procwait
