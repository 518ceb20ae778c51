// keepass: the eleven keepass.* requests of a person's client (entry browser and agent
// groups); calls the KeePass plug-in through its browser interface and the plug-in audit log.
#pragma once

#include <string_view>

#include "internal/server/control/control_host.h"

namespace rorara::server {

class Server;
struct ControlRequest;

bool IsKeePassRequest(std::string_view type);
HandlerResult KeePassRequest(Server& srv, ControlRequest& req);

}  // namespace rorara::server
