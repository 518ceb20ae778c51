// The account and provider an agent session runs on: out of its usage pool, the provider
// profile, and a compaction-capacity recovery.
#include <algorithm>

#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

bool Ended(const Schedule& s) {
  return s.status == "expired" || s.status == "cancelled" || s.status == "completed";
}

// Removes the daemon's usage-limit continuation while it still waits for its time (live, no
// run in flight); true when one was removed.
bool DropWaitingLimitContinuation(Pane& p) {
  auto daemon = [](const Schedule& s) { return s.by == "daemon"; };
  if (p.schedules.empty()) {
    // A pane that holds only its mirrored schedule counts as holding that one.
    if (!p.schedule || !daemon(*p.schedule) || Ended(*p.schedule) ||
        p.schedule->status == "running") {
      return false;
    }
    p.schedule = std::nullopt;
    return true;
  }
  std::vector<Schedule>& list = p.schedules;
  // One with a run in flight stands for the continuation: it is not waiting.
  if (std::any_of(list.begin(), list.end(),
                  [&](const Schedule& s) { return daemon(s) && s.status == "running"; })) {
    return false;
  }
  auto waiting = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!daemon(*it) || Ended(*it)) continue;
    if (waiting == list.end() || it->next_due < waiting->next_due) waiting = it;
  }
  if (waiting == list.end()) return false;
  std::string id = waiting->id;
  list.erase(waiting);
  if (p.schedule && p.schedule->id == id) {
    p.schedule = list.empty() ? Box<Schedule>() : Box<Schedule>(list.front());
  }
  return true;
}

}  // namespace

void Store::SetAgentPoolOut(const std::string& pane_id,
                            const std::optional<AgentPoolOut>& pool_out) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || p->agent->pool_out == pool_out) return;
  p->agent->pool_out = pool_out;
  ++rev_;
}

Error Store::SetAgentProfile(const std::string& pane_id,
                             const std::optional<ProviderProfile>& profile) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.agent) return Errorf("pane {} has no agent session: {}", pane_id, ErrNotFound);
  AgentInfo& a = *p.agent;
  // A model the old profile named came from that profile.
  if (a.profile && !a.profile->model.empty()) a.model.clear();
  bool switched = a.profile.has_value() != profile.has_value() ||
                  (a.profile && profile && a.profile->id != profile->id);
  if (switched) {
    p.session_grants = std::nullopt;
    keepaliveEndedLocked(p, "the session switched profile");
  }
  if (profile) {
    ProviderProfile copy = *profile;
    copy.credit.reset();
    if (!copy.model.empty()) a.model = copy.model;
    a.profile = std::move(copy);
  } else {
    a.profile.reset();
  }
  a.pool_out.reset();
  DropWaitingLimitContinuation(p);
  rememberPaneSessionLocked(p);
  commitOutsideFactLocked("agent profile switch");
  return {};
}

bool Store::SetAgentCapacityRecovery(const std::string& pane_id,
                                     const std::optional<AgentCapacityRecovery>& recovery) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || p->agent->capacity_recovery == recovery) return false;
  p->agent->capacity_recovery = recovery;
  ++rev_;
  return true;
}

bool Store::CancelAgentCapacityRecovery(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || !p->agent->capacity_recovery) return false;
  AgentCapacityRecovery& r = *p->agent->capacity_recovery;
  if (r.state != "observing" && r.state != "eligible") return false;
  r.state = "cancelled";
  ++rev_;
  return true;
}

}  // namespace rorara::state
