// The three request types of the daemon's own MCP shim, taken ahead of the scope check on
// the connection's reader: plugins.mcp.attach binds the connection to a pane's MCP session,
// plugins.mcp.tools lists that pane's tools and plugins.mcp.call runs one tool call (read-only
// calls side by side, at most four at once; every other call one at a time in arrival order).
// Each returns true when queueing its answer failed, which ends the connection.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace rorara::server {

class ControlConnection;
struct ControlRequest;

bool connMCPAttach(ControlConnection& conn, ControlRequest& req);
bool connMCPTools(ControlConnection& conn, ControlRequest& req);
bool connMCPCall(ControlConnection& conn, ControlRequest& req);

// "this connection has not attached to a pane yet", coded conflict.
Error errMCPNotAttached();

// Posts a response without waiting; true when queueing it failed.
bool postMCPAnswer(ControlConnection& conn, int64_t id, const Error& err,
                   std::string_view result);

}  // namespace rorara::server
