// plugins.mcp.attach and plugins.mcp.tools: a shim names its pane with the pane's token and
// from then on speaks only for that pane.
#include <fstream>

#include "internal/agent/procwait/orphans.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/mcp/mcp_requests.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/mcp/mcp_tools.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

struct AttachResult {
  std::string pane_id;
  std::string workspace_id;
  std::string provider;
  std::vector<McpTool> tools;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pane_id", &AttachResult::pane_id),
                           json::Field("workspace_id", &AttachResult::workspace_id),
                           json::Field("provider", &AttachResult::provider),
                           json::Field("tools", &AttachResult::tools));
  }
};

struct ToolsResult {
  std::vector<McpTool> tools;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tools", &ToolsResult::tools));
  }
};

// The environment variable a process was started with, from /proc; none when unreadable.
std::optional<std::string> StartEnv(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A session's own process may attach only to its own pane. Its topmost ancestor below the
// daemon must be a child the daemon started itself (a double-forked process, re-parented to
// the daemon, has lost its pane), and that child was started for the token's pane: its
// start-up environment, which no descendant can rewrite, names the pane.
Error CheckPaneDescent(const ControlAdmission& a, const McpSession& sess) {
  if (!a.pane_origin) return {};
  pid_t top = a.peer.ancestors.empty() ? a.peer.pid : a.peer.ancestors.back();
  if (top > 0 && agent::procwait::IsOwnChild(top) &&
      StartEnv(top, "KEVRO_PANE_ID") == sess.pane_id) {
    return {};
  }
  return Coded("forbidden", "that MCP token belongs to a pane this process does not run in");
}

Error NotMinted() { return Coded("forbidden", "that MCP token is not one this daemon minted"); }

template <class T>
std::string EncodeResult(const T& v) {
  auto text = json::Encode(v);
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace

Error errMCPNotAttached() {
  return Coded("conflict", "this connection has not attached to a pane yet");
}

bool postMCPAnswer(ControlConnection& conn, int64_t id, const Error& err,
                   std::string_view result) {
  Error werr = conn.post(ResponseFrame(id, err, result, std::nullopt));
  return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
}

bool connMCPAttach(ControlConnection& conn, ControlRequest& req) {
  Server* srv = conn.host().mcpServer();
  if (!srv) return postMCPAnswer(conn, req.id, NotMinted(), {});
  auto leave = conn.host().enterGate(true);
  if (!leave.ok()) return postMCPAnswer(conn, req.id, leave.error(), {});
  struct Leave {
    std::function<void()> fn;
    ~Leave() { fn(); }
  } left{std::move(leave).value()};

  if (conn.mcp().attached()) {
    return postMCPAnswer(conn, req.id,
                         Coded("conflict", "this connection has already attached to a pane"), {});
  }
  McpSessions& sessions = *srv->agents().mcp;
  std::shared_ptr<McpSession> sess = sessions.ByToken(req.token);
  if (!sess) return postMCPAnswer(conn, req.id, NotMinted(), {});
  if (Error err = CheckPaneDescent(conn.admission(), *sess)) {
    Logf("kevro: control connection {} (pid {}) presented the MCP token of pane {}: {}", conn.id(),
         conn.admission().peer.pid, sess->pane_id, err);
    return postMCPAnswer(conn, req.id, err, {});
  }
  if (!sessions.Bind(conn.shared_from_this(), sess) || !conn.mcp().bind(sess)) {
    sessions.Unbind(conn.shared_from_this());
    return postMCPAnswer(conn, req.id, NotMinted(), {});
  }
  AttachResult r;
  r.pane_id = sess->pane_id;
  r.workspace_id = srv->store()->WorkspaceIDForPane(sess->pane_id).first;
  r.provider = sess->provider;
  r.tools = mcpToolsFor(srv->plugins(), *srv->store(), *sess);
  return postMCPAnswer(conn, req.id, {}, EncodeResult(r));
}

bool connMCPTools(ControlConnection& conn, ControlRequest& req) {
  Server* srv = conn.host().mcpServer();
  std::shared_ptr<McpSession> sess = conn.mcp().session();
  if (!srv || !sess) return postMCPAnswer(conn, req.id, errMCPNotAttached(), {});
  ToolsResult r{mcpToolsFor(srv->plugins(), *srv->store(), *sess)};
  return postMCPAnswer(conn, req.id, {}, EncodeResult(r));
}

void ServerControlHost::unbindMCP(const std::shared_ptr<ControlConn>& conn) {
  server_->agents().mcp->Unbind(conn);
}

}  // namespace rorara::server
