// The control handler of pane.restart, as the pane group of the dispatcher calls it.
#pragma once

#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

HandlerResult PaneRestartHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
