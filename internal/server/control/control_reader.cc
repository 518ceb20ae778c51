#include "internal/server/control/control_reader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "internal/base/json.h"
#include "internal/peercheck/peercheck.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_view.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/git/git_actions.h"
#include "internal/server/settings/prefs.h"
#include "internal/server/git/pane_git.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/agents/agent_sessions.h"
#include "internal/server/mcp/mcp_requests.h"
#include "internal/server/panes/pane_context.h"
#include "internal/server/remote/devices.h"
#include "internal/server/workspaces/project_folders.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

// The reader-side types beside ping, state.get and machine.info, and whether each enters
// the native transition gate first (prefs.get does not).
constexpr std::string_view kForwarded[] = {
    "prefs.get",
    "prefs.set",
    "git.branches",
    "git.fetch",
    "git.pull",
    "git.push",
    "git.switch",
    "git.branch.create",
    "git.changes",
    "git.diff",
    "git.log",
    "git.commit.files",
    "pane.changes",
    "pane.wip.push",
    "fleet.capability.adapt.check",
    "pane.context",
    "agent.sessions",
    "codex.conversations",
    "agent.session.delete",
    "extensions.mcp.login",
    "extensions.mcp.logout",
    "extensions.mcp.status",
    "plugins.relay.respond",
    "client.incident.report",
    "client.machines.report",
};

bool Forwarded(std::string_view type) {
  return std::find(std::begin(kForwarded), std::end(kForwarded), type) != std::end(kForwarded);
}

// Sends an answer from the reader; true when queueing it failed.
bool Answer(ControlConnection& conn, int64_t id, const Error& err, std::string_view result) {
  Error werr = conn.post(ResponseFrame(id, err, result, std::nullopt));
  return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
}

std::string MachineInfo(ControlConnection& conn) {
  const ControlAdmission& a = conn.admission();
  ControlHost& host = conn.host();
  json::Writer w;
  w.BeginObject();
  w.Key("transport");
  w.String(ClassifyTransport(a.tls, false, a.remote_addr));
  w.Key("peer");
  auto split = peercheck::SplitHostPort(a.remote_addr);
  w.String(split.ok() ? split->first : a.remote_addr);
  w.Key("device");
  if (auto device = DeviceInfoJSON(host, a.scopes.serial)) {
    (void)w.RawValue(*device);
  } else {
    w.Null();
  }
  w.Key("uptime_seconds");
  auto up = std::chrono::system_clock::now() - host.startedAt();
  w.Int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  w.Key("reconnects");
  w.Int(conn.reconnects());
  if (host.store()) {
    w.Key("projects_root");
    w.String(projectsRoot(*host.store(), host.homeDir()));
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string ClassifyTransport(bool tls, bool native, std::string_view remote_addr) {
  if (native) return "native-pipe";
  if (!tls) return "loopback";
  auto split = peercheck::SplitHostPort(remote_addr);
  std::string host = split.ok() ? split->first : std::string(remote_addr);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    uint32_t v = ntohl(a.s_addr);
    if ((v & 0xFFC00000u) == 0x64400000u) return "tailscale";  // 100.64.0.0/10
  }
  return "tls";
}

bool AnswerLoopbackOnly(ControlConnection& conn, ControlRequest& req, bool* stop) {
  if (!IsLoopbackOnlyType(req.type)) return false;
  Error err;
  if (conn.admission().tls) {
    err = Coded("forbidden", req.type + " is served on the loopback listener only");
  } else if (req.protocol < 2) {
    err = BadRequest(req.type + " requires protocol 2");
  } else if (req.type == "plugins.mcp.attach") {
    *stop = connMCPAttach(conn, req);
    return true;
  } else if (req.type == "plugins.mcp.tools") {
    *stop = connMCPTools(conn, req);
    return true;
  } else if (req.type == "plugins.mcp.call") {
    *stop = connMCPCall(conn, req);
    return true;
  } else {
    err = NotServedYet(req.type);
  }
  *stop = Answer(conn, req.id, err, {});
  return true;
}

void AnswerPairMint(ControlConnection& conn, ControlRequest& req) {
  auto self = conn.shared_from_this();
  conn.host().workers().Submit([self, id = req.id, host = req.host] {
    auto leave = self->host().enterGate(true);
    if (!leave.ok()) {
      Answer(*self, id, leave.error(), {});
      return;
    }
    Result<std::string> payload = PairMint(self->host(), self->admission().tls, host);
    Answer(*self, id, payload.ok() ? Error{} : payload.error(), payload.ok() ? *payload : "");
    (*leave)();
  });
}

bool AnswerSelfRevoke(ControlConnection& conn, ControlRequest& req) {
  return SelfRevoke(conn, req);
}

bool AnswerOnReader(ControlConnection& conn, ControlRequest& req, bool* stop) {
  if (req.type == "ping") {
    *stop = Answer(conn, req.id, {}, "{}");
    return true;
  }
  if (req.type == "state.get") {
    state::Store* store = conn.host().store();
    state::StateSnapshot snap = store->SnapshotRev();
    state::State shaped = StateForProtocol(conn.host(), req.protocol, req.plugin_panes,
                                           req.artifacts, snap.state, req.scope_set);
    Result<std::string> frame = OkResponseWritten(req.id, [&](json::Writer& w) {
      w.BeginObject();
      w.Key("state");
      Error err = json::EncodeInto(w, shaped);
      w.EndObject();
      return err;
    });
    Error werr = conn.postStateReply(
        frame.ok() ? std::move(frame).value()
                   : ErrorResponse(req.id, Errorf("encode state: {}", frame.error())),
        snap.rev);
    *stop = werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
    return true;
  }
  if (req.type == "machine.info") {
    *stop = Answer(conn, req.id, {}, MachineInfo(conn));
    return true;
  }
  if (!Forwarded(req.type)) return false;
  if (req.protocol < 2) {
    *stop = Answer(conn, req.id, BadRequest(req.type + " requires protocol 2"), {});
    return true;
  }
  std::function<void()> leave;
  if (req.type != "prefs.get") {
    auto entered = conn.host().enterGate(true);
    if (!entered.ok()) {
      *stop = Answer(conn, req.id, entered.error(), {});
      return true;
    }
    leave = std::move(entered).value();
  }
  if (isGitActionType(req.type)) {
    *stop = connGitAction(conn, req);
  } else if (isPaneGitType(req.type)) {
    *stop = connPaneGit(conn, req);
  } else if (req.type == "prefs.get" || req.type == "prefs.set") {
    *stop = AnswerPrefs(conn, req);
  } else if (req.type == "pane.context") {
    *stop = connPaneContext(conn, req);
  } else if (req.type == "client.incident.report") {
    *stop = connClientIncidentReport(conn, req);
  } else if (req.type == "agent.sessions") {
    *stop = connAgentSessions(conn, req);
  } else if (req.type == "codex.conversations") {
    *stop = connCodexConversations(conn, req);
  } else if (req.type == "agent.session.delete") {
    *stop = connAgentSessionDelete(conn, req);
  } else {
    // Pane context, saved sessions, MCP sign-in, relayed answers and machine reports are
    // answered here once their subsystems exist.

    *stop = Answer(conn, req.id, NotServedYet(req.type), {});
  }
  if (leave) leave();
  return true;
}

}  // namespace rorara::server
