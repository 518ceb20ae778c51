// pane.takeover, pane.handback and pane.release: the person's hand on a pane's driver.
#include "internal/base/format.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/panes/pane_create.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/workspace_create.h"

namespace rorara::server {

HandlerResult PaneDriverHandler(ControlHost& host, ControlRequest& req) {
  HandlerResult r;
  if (req.protocol < 2) {
    r.err = BadRequest(fmt::format("{} requires protocol 2", req.type));
    return r;
  }
  Server* srv = ServerOf(host);
  if (!srv) {
    r.err = Errorf("{} needs the daemon", req.type);
    return r;
  }
  PaneDrivers& drivers = srv->drivers();
  Result<bool> changed = false;
  if (req.type == "pane.handback") {
    Error err = drivers.handBack(req.pane_id);
    changed = err ? Result<bool>(err) : Result<bool>(true);
  } else if (req.type == "pane.takeover") {
    changed = drivers.takeOverChecked(req.pane_id);
  } else {
    changed = drivers.release(req.pane_id);
  }
  if (!changed.ok()) {
    r.err = changed.error();
    return r;
  }
  r.result = "{}";
  r.changed = *changed;
  return r;
}

}  // namespace rorara::server
