// Admission facts, the hello handshake, the per-frame pipeline and teardown of a control
// connection.
#include "internal/server/control/control_conn.h"
#include "internal/server/remote/devices.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/build/build.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_lanes.h"
#include "internal/server/control/control_reader.h"
#include "internal/server/pluginpage/plugin_page.h"
#include "internal/server/external/external.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

std::atomic<uint64_t> control_conn_seq{0};

constexpr int kSupportedProtocols[] = {2, 1};

constexpr std::string_view kDaemonFeatures[] = {
    "schedule_keepalive",
    "schedule_weekdays",
    "schedule_ids",
    "ssh_host_from_keepass",
    "link_connect",
    "graceful_pause",
    "babysit_session",
    "ssh_host_keepass_refs",
    "pr_list",
    "workspace_init",
    "pr_view",
    "daemon_restart",
};

bool HasFeature(const std::vector<std::string>& features, std::string_view word) {
  return std::find(features.begin(), features.end(), word) != features.end();
}

}  // namespace

uint64_t NextControlConnSeq() { return ++control_conn_seq; }

ControlConnection::ControlConnection(std::shared_ptr<ControlHost> host,
                                     std::shared_ptr<ControlSocket> socket,
                                     ControlAdmission admission)
    : host_(std::move(host)),
      socket_(std::move(socket)),
      admission_(std::move(admission)),
      id_(Hex(RandomBytes(6))),
      seq_(NextControlConnSeq()),
      caller_(admission_.identity + "#" + std::to_string(seq_)),
      write_timeout_(host_->writeTimeout() > std::chrono::nanoseconds::zero()
                         ? host_->writeTimeout()
                         : std::chrono::nanoseconds(kControlWriteTimeout)),
      close_grace_(host_->closeGrace() > std::chrono::nanoseconds::zero() ? host_->closeGrace()
                                                                          : write_timeout_),
      ctx_(Context::Background().WithCancel()),
      mcp_(std::make_shared<McpBinding>()) {}

ControlConnection::~ControlConnection() = default;

bool ControlConnection::Open() {
  reconnects_ = host_->registerConnection(admission_.identity);
  lanes_ = std::make_unique<ControlLanes>(this, host_->laneTuning());
  if (!host_->addControl(shared_from_this())) {
    close();
    return false;
  }
  registered_ = true;
  return true;
}

void ControlConnection::Teardown() {
  endAndClose();
  waitWriter();
}

bool ControlConnection::TeardownWithoutWaiting() {
  // Only the reader gives lanes work, and it has ended, so idle lanes stay idle.
  if (mcp_->attached() || (lanes_ && !lanes_->idle())) return false;
  endAndClose();
  std::lock_guard lock(mu_);
  return !writer_started_ || writer_done_;
}

void ControlConnection::endAndClose() {
  ctx_.Cancel();
  if (lanes_) lanes_->Stop();
  if (registered_.exchange(false)) host_->removeControl(shared_from_this());
  if (mcp_->attached()) host_->unbindMCP(shared_from_this());
  // Data-rate and incident limiters, the browser bridge, client-machine
  // reports and relay waits are released here by their subsystems once they exist.
  close();
}

bool ControlConnection::mcpAttached() const { return mcp_->attached(); }

int ControlConnection::protocolVersion() const {
  std::lock_guard lock(mu_);
  return protocol_;
}

ControlConnection::View ControlConnection::view() const {
  std::lock_guard lock(mu_);
  return View{protocol_, plugin_panes_, artifacts_};
}

std::string ControlConnection::helloResult(int version) {
  json::Writer w;
  w.BeginObject();
  w.Key("protocol");
  w.Int(version);
  w.Key("daemon");
  w.String(host_->daemonName());
  w.Key("build");
  json::EncodeInto(w, host_->buildInfo());
  w.Key("name");
  w.String(host_->machineName());
  w.Key("machine_id");
  w.String(host_->machineID());
  w.Key("scopes");
  json::EncodeInto(w, admission_.scopes.list());
  w.Key("features");
  w.BeginArray();
  // "artifact_data" and "artifacts_account" follow once page data and the sync exist.
  for (std::string_view f : kDaemonFeatures) w.String(f);
  if (host_->hasArtifactStore()) w.String("artifacts");
  w.EndArray();
  if (state::Store* store = host_->store()) {
    auto cross = store->GetSettings().cross_machine_agents;
    if (cross && !*cross) {
      w.Key("cross_machine_agents");
      w.Bool(false);
    }
  }
  w.Key("fleet");
  w.BeginObject();  // outside a fleet until the fleet record exists
  w.EndObject();
  w.Key("connection_id");
  w.String(id_);
  if (host_->machineNameIsDefault()) {
    w.Key("name_is_default");
    w.Bool(true);
  }
  w.EndObject();
  return w.Take();
}

bool ControlConnection::handshake(const ControlRequest& req) {
  int version = 0;
  for (int p : kSupportedProtocols) {
    if (std::find(req.protocols.begin(), req.protocols.end(), p) != req.protocols.end()) {
      version = p;
      break;
    }
  }
  if (version == 0) {
    // The reader goes on until the close that follows the answer ends it.
    postThenClose(
        ErrorResponse(req.id, Coded("protocol_mismatch", "no offered protocol version is supported",
                                    "{\"supported\":[2,1]}")));
    return false;
  }
  {
    std::lock_guard lock(mu_);
    protocol_ = version;
    plugin_panes_ = HasFeature(req.features, "plugin_panes");
    artifacts_ = HasFeature(req.features, "artifacts");
  }
  if (admission_.tls) NoteDeviceSeen(*host_, admission_.scopes.serial);
  return bool(post(OkResponse(req.id, helloResult(version))));
}

bool ControlConnection::HandleFrame(std::string frame) {
  ControlRequest req;
  if (Error err = DecodeRequestFrame(frame, req)) {
    post(ErrorResponse(MalformedFrameID(frame), MalformedFrameError(err)));
    return false;
  }
  if (req.id < 1) {
    post(ErrorResponse(0, BadRequest("id must be a positive integer")));
    return false;
  }
  View v = view();
  if (v.protocol == 0 && req.type != "hello") {
    post(ErrorResponse(req.id, Coded("handshake_required", "first frame must be hello")));
    return false;
  }
  if (host_->administratorMode()) {
    // No native principal is known to this daemon, so every caller is refused.
    post(ErrorResponse(req.id, Coded("forbidden", "native administrator principal required")));
    return false;
  }
  if (req.type == "hello" && !mcp_->attached()) return handshake(req);
  if (refusePaneOrigin(req)) return false;

  req.protocol = v.protocol;
  req.plugin_panes = v.plugin_panes;
  req.artifacts = v.artifacts;
  req.ctx = ctx_;
  req.caller = caller_;
  req.conn = shared_from_this();
  req.raw = std::move(frame);
  if (admission_.scopes.peer) {
    req.scope_set = ScopeSet::Of(AllScopes());
    req.scope_set.peer = true;
    req.scope_set.serial = admission_.scopes.serial;
  } else {
    req.scope_set = admission_.scopes;
  }

  bool stop = false;
  if (AnswerLoopbackOnly(*this, req, &stop)) return stop;
  if (mcp_->attached()) {
    post(ErrorResponse(req.id, Coded("forbidden", req.type + " is not served to an MCP shim")));
    return false;
  }
  if (req.type == "pair.mint") {
    AnswerPairMint(*this, req);
    return false;
  }
  std::string plugin_scope;
  if ((req.type == "plugins.run" || req.type == "plugins.options") && host_->mcpServer()) {
    plugin_scope = pluginScope(*host_->mcpServer(), req);
  }
  if (req.type == "plugins.pane.call" && host_->mcpServer()) {
    plugin_scope = pluginPaneScope(*host_->mcpServer(), req.pane_id);
  }
  if (Error err = CheckScope(req.scope_set, req, host_->store(), plugin_scope)) {
    post(ErrorResponse(req.id, err));
    return false;
  }
  if (Error err = HiddenPane(req)) {
    post(ErrorResponse(req.id, err));
    return false;
  }
  if (req.type == "devices.revoke" && !admission_.scopes.serial.empty() &&
      req.serial == admission_.scopes.serial) {
    return AnswerSelfRevoke(*this, req);
  }
  if (AnswerOnReader(*this, req, &stop)) return stop;
  if (lanes_->Enqueue(std::move(req))) watchForAnswer();
  return false;
}

bool ControlConnection::refusePaneOrigin(const ControlRequest& req) {
  if (!admission_.pane_origin || ServedToPaneOrigin(req.type)) return false;
  if (!origin_refusal_logged_.exchange(true)) {
    Logf("kevro: control connection {} comes from pid {}, a session's own process; refusing {}",
         id_, admission_.peer.pid, req.type);
  }
  post(ErrorResponse(
      req.id, Coded("forbidden", req.type + " is not served to a session's own processes")));
  return true;
}

Error ControlConnection::HiddenPane(const ControlRequest& req) {
  if (req.pane_id.empty() || (req.plugin_panes && req.artifacts)) return {};
  state::Store* store = host_->store();
  if (!store) return {};
  std::optional<state::Pane> p = store->GetPane(req.pane_id);
  if (!p) return {};
  if ((p->kind == "plugin" && !req.plugin_panes) || (p->kind == "artifact" && !req.artifacts)) {
    return Coded("not_found", fmt::format("no pane {}: {}", req.pane_id, "not found"));
  }
  return {};
}

}  // namespace rorara::server
