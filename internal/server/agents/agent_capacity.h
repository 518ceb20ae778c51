// The control handler of agent.capacity.continue, as the dispatcher calls it.
#pragma once

#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

HandlerResult AgentCapacityContinueHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
