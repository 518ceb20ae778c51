// The tools served to an agent pane over MCP: the daemon's own three built-in tools first,
// then the tools of the enabled plug-ins that the pane's workspace does not switch off, each
// schema carrying the reason, approval_id and request_id arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace rorara::plugin {
class Registry;
}  // namespace rorara::plugin

namespace rorara::state {
class Store;
}  // namespace rorara::state

namespace rorara::server {

struct McpSession;

struct McpTool {
  std::string name;
  std::string description;
  json::Raw input_schema;
  RORARA_JSON_RECORD(McpTool);
};

// kevro_diagnostics, session_watch_status and message_pin, in that order.
const std::vector<McpTool>& builtinMCPTools();
bool isBuiltinMCPTool(std::string_view name);
// The tools that only read: they may run side by side and repeat freely.
bool isMCPReadTool(std::string_view name);

// The "^[A-Za-z0-9._:-]{1,128}$" rule of request ids.
bool validRequestID(std::string_view id);

// The schema with one more property, unless it has that property already or is not an
// object with an object of properties.
std::string withSchemaProperty(std::string_view schema, std::string_view name,
                               std::string_view property_json);
// A schema object without "type" gains "type":"object", which stock MCP clients require.
std::string withObjectType(std::string_view schema);

// Built afresh on every call.
std::vector<McpTool> mcpToolsFor(const plugin::Registry& registry, const state::Store& store,
                                 const McpSession& session);

}  // namespace rorara::server
