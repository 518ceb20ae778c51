// Terminal helper grants: a person lets every agent of one workspace, on this machine, read
// and close its own finished terminals without cards. Stored among the terminal plug-in's
// settings; found for a call, folded into its grant request, checked again before the call
// runs and stored from an "always_terminal" answer.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace rorara::plugin {
struct GrantRequest;
}

namespace rorara::server {

class Server;
struct pluginCall;
struct grantFold;

// This machine's grant for the workspace, or empty.
std::string terminalGrantFor(Server& srv, const std::string& workspace_id);
// Stores the workspace's grant unless one is there; its id.
Result<std::string> storeTerminalGrant(Server& srv, const std::string& workspace_id);

// The fold of a call's grant request: the grant that covers it, or whether a card may offer
// one.
grantFold foldTerminal(pluginCall& c, const plugin::GrantRequest* req);
// Just before a run: the grant the call ran under still covers it; the grant the answer asked
// for is still the one to offer.
bool terminalStillHolds(pluginCall& c);
bool terminalStillOffered(pluginCall& c);

}  // namespace rorara::server
