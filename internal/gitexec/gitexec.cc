#include "internal/gitexec/gitexec.h"

#include <signal.h>

#include <vector>

#include "internal/base/text.h"

namespace rorara::gitexec {

Env ChildEnv(const Env& env, std::string_view goos) {
  const bool windows = goos == "windows";
  std::vector<std::string_view> names(std::begin(allowedEnv), std::end(allowedEnv));
  if (windows)
    names.insert(names.end(), std::begin(allowedEnvWindows), std::end(allowedEnvWindows));
  std::vector<bool> taken(names.size(), false);
  Env out;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    for (size_t i = 0; i < names.size(); ++i) {
      if (name != names[i] && !(windows && EqualFoldASCII(name, names[i]))) continue;
      if (!taken[i]) {
        taken[i] = true;
        out.push_back(entry);
      }
      break;
    }
  }
  for (std::string_view fixed : fixedEnv) out.emplace_back(fixed);
  return out;
}

Detached::~Detached() {
  Release();
  (void)Reap();
}

void Detached::Terminate() {
  if (reaped_) return;
  // The leader by pidfd too: it may have left its group.
  (void)process_->Signal(SIGTERM);
  ::kill(-process_->pid(), SIGTERM);
}

void Detached::Release() {
  std::call_once(released_, [this] {
    if (reaped_) return;
    (void)process_->Signal(SIGKILL);
    ::kill(-process_->pid(), SIGKILL);
  });
}

Result<agent::procwait::ExitStatus> Detached::Reap() {
  auto status = process_->Wait();
  reaped_ = true;
  return status;
}

Result<std::unique_ptr<Detached>> StartDetached(const agent::procgroup::Command& cmd) {
  // The child leads a session of its own (and so a group of its own) without a terminal:
  // an ssh below git can never ask for a password on the daemon's terminal.
  agent::procgroup::Command own = cmd;
  own.own_session = true;
  ASSIGN_OR_RETURN(auto process, agent::procgroup::Spawn(own));
  return std::make_unique<Detached>(std::move(process));
}

}  // namespace rorara::gitexec
