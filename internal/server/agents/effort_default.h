// effort.default: which reasoning effort a vendor's CLI will use when a pane chooses none.
#pragma once

#include "internal/server/control/control_host.h"

namespace rorara::server {

HandlerResult EffortDefaultHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
