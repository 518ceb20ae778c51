// settings.update and the Claude tool switch requests (see prefs.h for what this feature is).
#pragma once

#include <optional>
#include <string>

#include "internal/agent/contract.h"
#include "internal/server/control/control_host.h"

namespace rorara::state {
class Store;
}

namespace rorara::server {

HandlerResult SettingsUpdateHandler(ControlHost& host, ControlRequest& req);
HandlerResult ClaudeToolsListHandler(ControlHost& host, ControlRequest& req);
HandlerResult ClaudeToolsSetHandler(ControlHost& host, ControlRequest& req);

// The switches a launch of vendor in the workspace gets; none for other vendors than
// claude and when nothing is switched.
std::optional<agent::ToolSwitches> ClaudeToolSwitchesFor(const state::Store& store,
                                                         const std::string& vendor,
                                                         const std::string& workspace_id);

}  // namespace rorara::server
