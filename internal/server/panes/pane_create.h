// The control handlers of pane creation and pane renames, as the pane group of the
// dispatcher calls them.
#pragma once

#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

HandlerResult PaneCreateHandler(ControlHost& host, ControlRequest& req);
HandlerResult PaneRenameHandler(ControlHost& host, ControlRequest& req);
// pane.takeover, pane.handback and pane.release (pane_driver_requests.cc).
HandlerResult PaneDriverHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
