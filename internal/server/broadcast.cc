#include "internal/base/json.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

void Server::broadcastState() {
  state::StateSnapshot snap = store_->SnapshotRev();
  broadcastSnapshot(snap.rev, snap.state);
}

void Server::broadcastSnapshot(uint64_t rev, const state::State& snapshot) {
  // Before the fan-out, in order: the peer carrier notes the workspaces, the pause engine is
  // kicked, the session-count ledger observes the active sessions, the card assignee
  // checks are noted and the card-queue reconciler is woken (seams of their owners).
  std::vector<std::shared_ptr<ControlConn>> controls;
  {
    std::lock_guard lock(mu_);
    controls.assign(controls_.begin(), controls_.end());
  }
  for (const auto& c : controls) c->queueState(rev, snapshot);
}

void Server::broadcastPaneExited(const std::string& pane_id, int code) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("event");
  w.Key("event");
  w.String("pane.exited");
  w.Key("pane_id");
  w.String(pane_id);
  w.Key("exit_code");
  w.Int(code);
  w.EndObject();
  broadcastWhere(0, nullptr, w.Take() + "\n");
}

void Server::broadcastWhere(int min_protocol, const std::function<bool(const ControlConn&)>& filter,
                            const std::string& frame) {
  std::vector<std::shared_ptr<ControlConn>> controls;
  {
    std::lock_guard lock(mu_);
    controls.assign(controls_.begin(), controls_.end());
  }
  for (const auto& c : controls) {
    if (c->protocolVersion() < min_protocol) continue;
    if (filter && !filter(*c)) continue;
    c->queueEvent(frame);
  }
}

}  // namespace rorara::server
