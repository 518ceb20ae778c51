// The top-level dispatcher of lane requests: the native transition gate, the types it
// answers itself (workspaces, devices, machine rename, process output, capacity
// continuation) and the eight group dispatchers tried in a fixed order.
#pragma once

#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

// The one value a group returns for a type it does not own ("request type not in this
// dispatch group"); compared by identity.
extern const Error errNotInGroup;

HandlerResult DispatchRequest(ControlHost& host, ControlRequest& req);

// The groups, in the order the dispatcher tries them.
HandlerResult DispatchPane(ControlHost& host, ControlRequest& req);
HandlerResult DispatchSettings(ControlHost& host, ControlRequest& req);
HandlerResult DispatchServices(ControlHost& host, ControlRequest& req);
HandlerResult DispatchWorkspaceProject(ControlHost& host, ControlRequest& req);
HandlerResult DispatchFleet(ControlHost& host, ControlRequest& req);
HandlerResult DispatchPause(ControlHost& host, ControlRequest& req);
HandlerResult DispatchQueue(ControlHost& host, ControlRequest& req);
HandlerResult DispatchArtifacts(ControlHost& host, ControlRequest& req);

// Control characters stripped; 1 to 200 characters.
Result<std::string> CleanTabName(std::string_view name);

}  // namespace rorara::server
