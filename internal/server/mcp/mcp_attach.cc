// plugins.mcp.attach and plugins.mcp.tools: a shim names its pane with the pane's token and
// from then on speaks only for that pane.
#include <chrono>
#include <vector>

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

// How long an attach waits for the start of its pane's CLI to be told, when it comes first.
constexpr std::chrono::seconds kRootWait{5};

// A session's own process may attach only to the pane it runs in: the agent pane whose CLI,
// a process the daemon started itself, is the peer or one of its ancestors. A process below
// a terminal pane, or below no pane (a double fork has left its pane), runs in no agent
// pane. The environment is no witness: any process can exec another with whatever pane id
// it likes.
Error CheckPaneDescent(const ControlAdmission& a, const McpSessions& sessions,
                       const std::shared_ptr<McpSession>& sess) {
  if (!a.pane_origin) return {};
  if (a.peer.pid > 0) {
    std::vector<pid_t> chain{a.peer.pid};
    chain.insert(chain.end(), a.peer.ancestors.begin(), a.peer.ancestors.end());
    if (sessions.PaneOfProcess(chain, sess, kRootWait) == sess->pane_id) return {};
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

bool postMCPAnswer(ControlConnection& conn, int64_t id, const Error& err, std::string_view result) {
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
  if (Error err = CheckPaneDescent(conn.admission(), sessions, sess)) {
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
