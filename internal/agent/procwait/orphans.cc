#include "internal/agent/procwait/orphans.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace rorara::agent::procwait {
namespace {

std::mutex& OwnMu() {
  static std::mutex mu;
  return mu;
}

std::unordered_set<pid_t>& Own() {
  static auto* own = new std::unordered_set<pid_t>;
  return *own;
}

// Reaps every waitable orphan. A waitable child of our own stops the pass: its owner
// reaps it shortly, and the next pass sees past it.
void ReapOrphans() {
  std::lock_guard lock(OwnMu());
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;  // ECHILD
    if (info.si_pid == 0 || Own().contains(info.si_pid)) return;
    int ignored;
    ::waitpid(info.si_pid, &ignored, WNOHANG);
  }
}

}  // namespace

std::unique_lock<std::mutex> LockOwnChildren() { return std::unique_lock(OwnMu()); }

void AddOwnChildLocked(pid_t pid) { Own().insert(pid); }

bool IsOwnChild(pid_t pid) {
  std::lock_guard lock(OwnMu());
  return Own().contains(pid);
}

void ForgetOwnChild(pid_t pid) {
  std::lock_guard lock(OwnMu());
  Own().erase(pid);
}

Error BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Errorf("become a child subreaper: {}", Errno(errno));
  }
  std::thread([] {
    for (;;) {
      ReapOrphans();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }).detach();
  return {};
}

}  // namespace rorara::agent::procwait
