// The budget behind automatic restarts of agent panes (3 claims in any 10 minutes per
// pane), the error of a failed agent CLI start, and which start failures halt further
// automatic restarts. The restart itself is the agent pane runtime's.
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"

namespace rorara::server {

SystemTime RestartPolicy::clock() const {
  if (now) return now();
  return std::chrono::time_point_cast<SystemTime::duration>(std::chrono::system_clock::now());
}

std::pair<bool, std::vector<SystemTime>> RestartPolicy::allow(
    const std::vector<SystemTime>& history) const {
  SystemTime t = clock();
  std::vector<SystemTime> kept;
  for (SystemTime h : history) {
    if (t - h < window) kept.push_back(h);
  }
  if (static_cast<int>(kept.size()) >= cap) return {false, kept};
  kept.push_back(t);
  return {true, kept};
}

std::vector<SystemTime> RestartPolicy::giveBack(const std::vector<SystemTime>& history,
                                                SystemTime claimed) const {
  SystemTime t = clock();
  std::vector<SystemTime> kept;
  bool dropped = false;
  for (SystemTime h : history) {
    if (!(t - h < window)) continue;
    if (!dropped && h == claimed) {
      dropped = true;
      continue;
    }
    kept.push_back(h);
  }
  return kept;
}

Error MakeSpawnError(std::string prefix, Error cause, bool reported) {
  std::string text = prefix + cause.text();
  return Typed(SpawnError{std::move(prefix), cause, reported}, std::move(text), {cause});
}

Error SpawnErrorCause(const Error& err) {
  Error cur = err;
  for (;;) {
    const SpawnError* se = As<SpawnError>(cur);
    if (!se) return cur;
    cur = se->cause;
  }
}

bool SpawnErrorReported(const Error& err) {
  Error cur = err;
  while (const SpawnError* se = As<SpawnError>(cur)) {
    if (se->reported) return true;
    cur = se->cause;
  }
  return false;
}

std::pair<const SpawnError*, bool> haltingSpawnFailure(const Error& err) {
  // Failures caused by the daemon's own state never halt. A saved conversation being
  // deleted is the agent runtime's refusal and is tested there once it exists.
  for (const Error* e :
       {&errDaemonClosing(), &errUpdateHeld(), &errStartInFlight(), &state::ErrNotFound}) {
    if (Is(err, *e)) return {nullptr, false};
  }
  if (const SpawnError* se = As<SpawnError>(err)) return {se, true};
  return {nullptr, false};
}

}  // namespace rorara::server
