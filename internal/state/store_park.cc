// Taking a parked pane out of parking for a start, and putting it back when the start did
// not take.
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

Result<bool> Store::UnparkForStart(const std::string& id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || !p->parked) return false;
  // A parked pane whose process stopped does not count against the limit; starting it does.
  if (p->park_stopped) RETURN_IF_ERROR(checkPaneRoomLocked());
  p->parked = false;
  p->park_stopped = false;
  ++rev_;
  return true;
}

void Store::ReparkPane(const std::string& id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->parked = true;
  p->park_stopped = true;
  p->status = "exited";
  p->pid = 0;
  p->was_running = false;
  ++rev_;
}

}  // namespace rorara::state
