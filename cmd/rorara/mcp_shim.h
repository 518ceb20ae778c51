// The `mcp` subcommand: the MCP server of an agent pane's CLI.
#pragma once

#include <string>
#include <vector>

namespace rorara::cmd {

// The exit status: 0, 1 on any failure, 2 without a token.
int runMCP(const std::vector<std::string>& args);

}  // namespace rorara::cmd
