// The turn of an agent session, the permission requests and questions it waits on, the
// plug-in call card that waits for the person and the working clock derived from them. All
// of it is live only: nothing here writes the state file except the attention events and the
// tag clearing it sets off.
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

void Store::updateWorkingSinceLocked(Pane& p) {
  AgentInfo& a = *p.agent;
  bool working = p.status == "running" && !a.observed && a.turn == "running" &&
                 !a.pending_plugin_call && a.working_permission_waits.empty();
  if (working) {
    if (a.working_since == 0) a.working_since = nowMs();
    return;
  }
  a.working_since = 0;
  a.health.reset();
}

namespace {

// "question" while the turn waits and every open wait is a question.
void UpdateWaitingFor(AgentInfo& a) {
  a.waiting_for.clear();
  if (a.turn != "awaiting_permission" || a.working_permission_waits.empty()) return;
  for (const auto& [id, question] : a.working_permission_waits) {
    if (!question) return;
  }
  a.waiting_for = "question";
}

}  // namespace

void Store::SetAgentTurn(const std::string& pane_id, const std::string& turn) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  AgentInfo& a = *p->agent;
  bool writing_handoff = p->handoff && p->handoff->state == "writing";
  if (turn == "awaiting_permission" ||
      (a.turn == "running" && turn == "idle" && !writing_handoff)) {
    attentionEventLocked(*p);
  }
  bool in_turn = a.turn == "running" || a.turn == "awaiting_permission";
  if (!in_turn && turn != "idle") clearTagLocked(*p, "done");
  a.turn = turn;
  if (turn == "idle") {
    a.working_permission_waits.clear();
    a.health.reset();
    a.quiet_tasks.clear();
  }
  updateWorkingSinceLocked(*p);
  UpdateWaitingFor(a);
  ++rev_;
}

bool Store::setAgentWait(const std::string& pane_id, const std::string& request_id, bool waiting,
                         bool question) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return false;
  AgentInfo& a = *p->agent;
  if (waiting) {
    // A request that arrives after its turn ended is not recorded.
    if (a.turn == "idle") return false;
    a.working_permission_waits[request_id] = question;
  } else {
    if (a.working_permission_waits.erase(request_id) == 0) return false;
    if (a.working_permission_waits.empty() && a.turn == "awaiting_permission") a.turn = "running";
  }
  updateWorkingSinceLocked(*p);
  UpdateWaitingFor(a);
  ++rev_;
  return true;
}

bool Store::SetAgentPermissionWait(const std::string& pane_id, const std::string& request_id,
                                   bool waiting) {
  return setAgentWait(pane_id, request_id, waiting, false);
}

bool Store::SetAgentQuestionWait(const std::string& pane_id, const std::string& request_id) {
  return setAgentWait(pane_id, request_id, true, true);
}

void Store::ClearAgentWorkingSince(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || (p->agent->working_since == 0 && !p->agent->health)) return;
  p->agent->working_since = 0;
  p->agent->health.reset();
  ++rev_;
}

void Store::SetAgentPendingPluginCall(const std::string& pane_id,
                                      const std::optional<PendingPluginCall>& card) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  AgentInfo& a = *p->agent;
  if (card) {
    attentionEventLocked(*p);
    a.pending_plugin_call = *card;
  } else {
    if (!a.pending_plugin_call) return;
    a.pending_plugin_call = std::nullopt;
  }
  updateWorkingSinceLocked(*p);
  ++rev_;
}

}  // namespace rorara::state
