// workspaces: workspace folders (the folder browser, project folders, clone, init, create, git
// refresher); calls control for the request frames and the host.
//
// workspace.create with `clone` (a background clone of a remote into a new or empty folder,
// followed through workspace.clone events) and with `init` (a new project folder, with
// git initialised on request, added within the request).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

class Server;

HandlerResult WorkspaceCloneHandler(ControlHost& host, ControlRequest& req);
HandlerResult WorkspaceInitHandler(ControlHost& host, ControlRequest& req);

// The failure sentence of a clone as clients see it: one line of at most 300 characters,
// without control or direction characters or an address's user and password.
std::string cloneErrorText(const Context& ctx, const Error& err);

// The Server behind a host, or null for a host of tests.
Server* ServerOf(ControlHost& host);

}  // namespace rorara::server
