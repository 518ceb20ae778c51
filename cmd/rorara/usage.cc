#include "cmd/rorara/app.h"

namespace rorara::cmd {

const std::string_view kUsage = R"(usage:
  kevrod [flags]                     run the daemon
  kevrod pair [-addr]                mint a pairing code on a running daemon
  kevrod devices [-addr] [-pki]      list paired devices
  kevrod devices revoke <serial>     revoke a device and drop its connections
  kevrod devices scopes <serial> [spec]
                                     print, replace ("view,terminal") or adjust
                                     ("+machine -workspace") a device's scopes
  kevrod pane rename "<title>"       name the pane this process runs in (--pane <id> to name another,
                                     an empty title hands it back to automatic naming)
  kevrod tab rename "<name>"         name the tab around that pane
  kevrod statusline [-addr]          post the agent CLI statusline JSON on stdin to the daemon
  kevrod mcp                         serve Kevro's plugin tools over MCP on stdin and stdout
                                     (started by the daemon for an agent session, not by hand)
  kevrod version                     print this daemon's version, revision and dirty flag
)";

}  // namespace rorara::cmd
