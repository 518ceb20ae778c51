// The terminal host's operations that open, read, type into, watch, grant and hand off the
// terminal panes of a caller's workspace.
#include <chrono>
#include <thread>

#include "internal/plugin/errors.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_table.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/plugins/terminal_host.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/git_refresh.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace {

// Events a watch may fall behind before the session drops it.
constexpr int kWatchBuffer = 1024;
constexpr auto kFolderCheckLimit = std::chrono::seconds(5);

DriverCaller driverCaller(const terminal::Caller& c) {
  return DriverCaller{c.pane_id, c.workspace_id, c.vendor};
}

// The registry's unknown pane is the tools' unknown terminal.
Error notFoundAsTerminal(Error err, const std::string& pane_id) {
  if (err && Is(err, state::ErrNotFound)) return terminalNotFound(pane_id);
  return err;
}

Result<NativeAdmission::Leave> backgroundTicket(Server& srv) {
  return srv.nativeAdmission().background(Context::Background());
}

// Runs the ticket's leave on every path out of a call.
struct LeaveOnExit {
  NativeAdmission::Leave leave;
  ~LeaveOnExit() {
    if (leave) leave();
  }
};

}  // namespace

Result<std::string> terminalHost::Open(const Context& ctx, const terminal::Caller& caller,
                                       const std::vector<std::string>& argv,
                                       const std::string& folder, const std::string& title) {
  return open(ctx, caller, argv, folder, title, false);
}

Result<std::string> terminalHost::open(const Context& ctx, const terminal::Caller& caller,
                                       const std::vector<std::string>& argv,
                                       const std::string& folder, const std::string& title,
                                       bool keep) {
  (void)ctx;  // pane creation does not wait on anything the call could cancel
  ASSIGN_OR_RETURN(NativeAdmission::Leave leave, srv_.nativeEnterMode(true));
  LeaveOnExit ticket{std::move(leave)};
  state::Store& store = *srv_.store();
  auto [tab_id, has_tab] = store.TabIDForPane(caller.pane_id);
  if (!has_tab) return Errorf("the calling pane is gone: {}", plugin::ErrNotReady);
  auto [ws_id, has_ws] = store.WorkspaceIDForPane(caller.pane_id);
  if (!has_ws || ws_id != caller.workspace_id) {
    return Errorf("the calling pane is not in its workspace any more: {}", plugin::ErrNotReady);
  }
  state::Store::Creator creator = store.PaneCreator(caller.pane_id);
  if (!creator.found) return Errorf("the calling pane is gone: {}", plugin::ErrNotReady);

  PaneCreateRequest req;
  req.tab_id = tab_id;
  req.scopes = creator.scopes ? ScopeSet::Of(*creator.scopes) : ScopeSet::All();
  req.scopes.serial = creator.serial;
  req.keep_on_exit = keep;
  req.opened_by = caller.pane_id;
  auto opened = srv_.openTerminalPane(argv, folder, req);
  if (!opened.ok()) return Errorf("open the pane: {}", opened.error());
  const std::string id = opened->id;
  if (!title.empty()) srv_.namePluginPane(id, title);
  Error granted = srv_.drivers().grantDriver(id, driverCaller(caller), "grant");
  // The exit path retires a helper only while its opener drives it: one that finished
  // before the grant is retired here.
  if (!granted && keep) srv_.retireExitedHelper(id);
  srv_.broadcastState();
  if (granted) return granted;
  return id;
}

Result<terminal::Snapshot> terminalHost::Snapshot(const terminal::Caller& caller,
                                                  const std::string& pane_id) {
  auto pane = reachable(caller, pane_id);
  if (!pane) return terminalNotFound(pane_id);
  terminal::Snapshot snap;
  snap.cols = pane->cols;
  snap.rows = pane->rows;
  snap.exited = pane->status == "exited";
  snap.exit_code = pane->exit_code;
  if (auto s = srv_.session(pane_id)) {
    std::shared_ptr<const std::string> history = s->History();
    term::Snapshot ring = s->ring().Snap();
    size_t saved = history ? history->size() : 0;
    snap.data.reserve(saved + ring.data.size());
    if (history) snap.data.append(*history);
    snap.data.append(ring.data);
  }
  return snap;
}

Error terminalHost::Send(const terminal::Caller& caller, const std::string& pane_id,
                         std::string_view input) {
  ASSIGN_OR_RETURN(NativeAdmission::Leave leave, backgroundTicket(srv_));
  LeaveOnExit ticket{std::move(leave)};
  if (!reachable(caller, pane_id)) return terminalNotFound(pane_id);
  // A stored secret waiting for its prompt would refuse typing here; secret typing into
  // terminal panes does not exist yet.
  Error err = srv_.drivers().typeAsDriver(pane_id, driverCaller(caller), [&]() -> Error {
    auto s = srv_.session(pane_id);
    if (!s || !s->Running()) return terminal::ErrExited;
    auto wrote = s->Write(input);
    if (wrote.ok()) return {};
    if (Is(wrote.error(), term::ErrClosed)) return terminal::ErrExited;
    return Errorf("type into the pane: {}", wrote.error());
  });
  return err;
}

Result<std::shared_ptr<Chan<std::string>>> terminalHost::Watch(const Context& ctx,
                                                               const terminal::Caller& caller,
                                                               const std::string& pane_id) {
  if (!reachable(caller, pane_id)) return terminalNotFound(pane_id);
  auto out = std::make_shared<Chan<std::string>>(1);
  auto s = srv_.session(pane_id);
  if (!s) {
    out->Close();
    return out;
  }
  term::Sub sub = s->Subscribe(kWatchBuffer);
  if (!s->Running()) {
    s->Unsubscribe(sub);
    out->Close();
    return out;
  }
  std::thread([s = std::move(s), sub, out, ctx] {
    std::stop_token stop = ctx.token();
    for (;;) {
      std::optional<term::Event> ev = sub.C->Recv(stop);
      if (!ev || ev->kind == term::EventKind::kExit) break;
      if (!out->Send(std::string(ev->chunk.bytes()), stop)) break;
    }
    s->Unsubscribe(sub);
    out->Close();
  }).detach();
  return out;
}

Error terminalHost::Grant(const terminal::Caller& caller, const std::string& pane_id,
                          const std::string& kind) {
  ASSIGN_OR_RETURN(NativeAdmission::Leave leave, backgroundTicket(srv_));
  LeaveOnExit ticket{std::move(leave)};
  if (!reachable(caller, pane_id)) return terminalNotFound(pane_id);
  if (Error err = srv_.drivers().grantDriver(pane_id, driverCaller(caller), kind)) {
    return notFoundAsTerminal(err, pane_id);
  }
  srv_.broadcastState();
  return {};
}

Error terminalHost::Handoff(const terminal::Caller& caller, const std::string& pane_id,
                            const std::string& note) {
  ASSIGN_OR_RETURN(NativeAdmission::Leave leave, backgroundTicket(srv_));
  LeaveOnExit ticket{std::move(leave)};
  if (!reachable(caller, pane_id)) return terminalNotFound(pane_id);
  Error err = srv_.drivers().handoffToPerson(pane_id, driverCaller(caller), note);
  if (!err) {
    srv_.broadcastState();
    return {};
  }
  if (Is(err, state::ErrNotFound)) return terminalNotFound(pane_id);
  if (const auto* coded = As<CodedError>(err); coded && coded->code == "bad_request") {
    return terminal::ErrNotDriver;
  }
  return err;
}

std::pair<bool, bool> terminalHost::FolderGone(const std::string& folder) {
  return folderGoneWithin(Context::Background(), folder, kFolderCheckLimit);
}

}  // namespace rorara::server
