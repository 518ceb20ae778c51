// agent.capacity.continue: the person's Continue after a Codex turn whose compaction stayed
// at capacity through every retry. The pane's recorded recovery is checked, the live
// session claims it (the session is the authority), and "Continue" goes to the pane on the
// daemon's behalf, queued behind a running turn like any prompt.
#include <fmt/format.h>

#include "internal/agent/log.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/server/agents/agent_capacity.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

Error ContinueRefusal(const std::string& reason) {
  static const std::map<std::string, std::string> kTexts = {
      {"stale", "this recovery is no longer the session's current one"},
      {"consumed", "it was already used"},
      {"cancelled", "the recovery was cancelled"},
      {"active", "Codex is still working"},
      {"unknown", "Codex did not confirm that the conversation is idle"},
      {"unsupported", "this Codex CLI is not qualified for it"},
      {"disconnected", "the session is not running"},
  };
  auto it = kTexts.find(reason);
  json::Writer w;
  w.BeginObject();
  w.Key("reason");
  w.String(reason);
  w.EndObject();
  return Coded("invalid_state",
               "Continue is not available: " + (it == kTexts.end() ? reason : it->second),
               w.Take());
}

}  // namespace

Error AgentPanes::capacityContinue(const std::string& pane_id, const std::string& recovery_id) {
  if (recovery_id.empty()) return BadRequest("recovery_id is required");
  std::optional<state::Pane> pane = srv.store_->GetPane(pane_id);
  if (!pane) return Errorf("capacity continue: {}", state::ErrNotFound);
  if (!pane->IsAgent()) return BadRequest("agent.capacity.continue requires an agent pane");
  const auto& rec = pane->agent->capacity_recovery;
  if (!rec || rec->id != recovery_id) return ContinueRefusal("stale");
  if (rec->state == "consumed") return ContinueRefusal("consumed");
  if (rec->state == "cancelled") return ContinueRefusal("cancelled");
  if (rec->state == "observing") return ContinueRefusal("active");
  if (rec->state != "eligible") return ContinueRefusal("unsupported");
  std::shared_ptr<AgentRun> run = runIfAny(pane_id);
  std::optional<ReservedSend> live = run ? run->sessionWithGen() : std::nullopt;
  if (!live) return ContinueRefusal("disconnected");
  auto* continuer = dynamic_cast<agent::CapacityContinuer*>(live->sess.get());
  if (!continuer) return ContinueRefusal("unsupported");
  if (Error err = continuer->ClaimCapacityContinue(recovery_id)) {
    if (const agent::CapacityRefusal* r = As<agent::CapacityRefusal>(err)) {
      return ContinueRefusal(r->reason);
    }
    return err;
  }
  // Clearing an open question and ending a cache keepalive on the person's behalf belong to
  // the coordination host (seam).
  agent::UserMessage msg;
  msg.text = "Continue";
  msg.origin = "daemon";
  auto now = run->enqueue(msg);
  if (!now.ok()) {
    run->log->Append(SessionNote(now.error().text()));
    return {};
  }
  if (!*now) {
    publishQueued(run);
    return {};
  }
  AgentSendOpts opts;
  opts.hold_for_move = true;
  opts.async = true;
  deliver(run, std::move(msg), opts);
  return {};
}

HandlerResult AgentCapacityContinueHandler(ControlHost& host, ControlRequest& req) {
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  if (!sh || !sh->server()) return Fail(Errorf("agent.capacity.continue: no agent panes"));
  if (Error err = sh->server()->agents().capacityContinue(req.pane_id, req.recovery_id)) {
    return Fail(err);
  }
  return Answered(false);
}

}  // namespace rorara::server
