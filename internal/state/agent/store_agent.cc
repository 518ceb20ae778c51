// The agent part of a pane: its identity, settings, usage totals, held prompts and watched
// sessions. These setters record facts the agent runtime reports: a failed save is logged and
// the change stays, to be written by the next save.
#include <cmath>

#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

Pane* Store::agentPaneLocked(std::string_view pane_id) {
  Pane* p = findPaneLocked(pane_id);
  return p && p->agent ? p : nullptr;
}

const Pane* Store::agentPaneLocked(std::string_view pane_id) const {
  return const_cast<Store*>(this)->agentPaneLocked(pane_id);
}

void Store::recordEarlierLocked(Pane& p, const std::string& old_session_id) {
  auto boundary = fresh_boundaries_.find(p.id);
  if (boundary == fresh_boundaries_.end()) return;
  int64_t at = boundary->second;
  fresh_boundaries_.erase(boundary);  // a boundary is used at most once
  if (old_session_id.empty()) return;
  AgentInfo& a = *p.agent;
  std::vector<EarlierConversation> next;
  for (const EarlierConversation& e : a.earlier) {
    if (e.session_id != old_session_id) next.push_back(e);
  }
  next.push_back({old_session_id, !a.transcript_cwd.empty() ? a.transcript_cwd : p.cwd, at});
  if (next.size() > kMaxEarlier) next.erase(next.begin(), next.end() - kMaxEarlier);
  a.earlier = std::move(next);
}

void Store::SetAgentSession(const std::string& pane_id, const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  AgentInfo& a = *p->agent;
  if (a.session_id == session_id) {
    note_forks_.erase(p->id);
    fresh_boundaries_.erase(p->id);
    rememberPaneSessionLocked(*p);
    return;
  }
  std::string old = a.session_id;
  recordEarlierLocked(*p, old);
  if (!old.empty()) a.transcript_cwd.clear();
  a.session_id = session_id;
  forkNoteLocked(*p, old);
  adoptPaneNoteLocked(*p);
  rememberPaneSessionLocked(*p);
  commitOutsideFactLocked("agent session id");
}

void Store::setAgentTextLocked(std::string_view pane_id, std::string AgentInfo::*field,
                               const std::string& value, std::string_view what) {
  Pane* p = agentPaneLocked(pane_id);
  if (!p || (*p->agent).*field == value) return;
  (*p->agent).*field = value;
  commitOutsideFactLocked(what);
}

void Store::SetAgentModel(const std::string& pane_id, const std::string& model) {
  if (model.empty()) return;
  std::lock_guard lock(mu_);
  setAgentTextLocked(pane_id, &AgentInfo::model, model, "agent model");
}

void Store::SetAgentCLIVersion(const std::string& pane_id, const std::string& version) {
  if (version.empty()) return;
  std::lock_guard lock(mu_);
  setAgentTextLocked(pane_id, &AgentInfo::cli_version, version, "agent cli version");
}

void Store::SetAgentPermissionMode(const std::string& pane_id, const std::string& mode) {
  if (mode.empty()) return;
  std::lock_guard lock(mu_);
  setAgentTextLocked(pane_id, &AgentInfo::permission_mode, mode, "agent permission mode");
}

void Store::SetAgentEffort(const std::string& pane_id, const std::string& effort) {
  std::lock_guard lock(mu_);
  setAgentTextLocked(pane_id, &AgentInfo::effort, effort, "agent effort");
}

void Store::SetAgentSpeed(const std::string& pane_id, const std::string& speed_mode) {
  std::lock_guard lock(mu_);
  setAgentTextLocked(pane_id, &AgentInfo::speed_mode, speed_mode, "agent speed");
}

void Store::SetAgentTelemetry(const std::string& pane_id, const std::string& level) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  p->agent->telemetry_level = level;
  ++rev_;
}

void Store::SetAgentTool(const std::string& pane_id, const std::string& tool) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  p->agent->tool = tool;
  ++rev_;
}

void Store::SetAgentCache(const std::string& pane_id, int64_t expires_at_s,
                          const std::string& source) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  p->agent->cache_expires_at = expires_at_s;
  p->agent->cache_source = source;
  ++rev_;
}

bool Store::ClearAgentCache(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || (p->agent->cache_expires_at == 0 && p->agent->cache_source.empty())) return false;
  p->agent->cache_expires_at = 0;
  p->agent->cache_source.clear();
  ++rev_;
  return true;
}

bool Store::SetAgentUsage(const std::string& pane_id, int64_t context_used, int64_t context_size,
                          std::optional<double> cost_usd) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return false;
  AgentInfo& a = *p->agent;
  bool changed = false;
  if (context_used > 0 && context_used != a.context_used) {
    a.context_used = context_used;
    changed = true;
  }
  if (context_size > 0 && context_size != a.context_size) {
    a.context_size = context_size;
    changed = true;
  }
  // A cost JSON cannot carry (NaN, infinity) would make every broadcast fail to encode.
  if (cost_usd && std::isfinite(*cost_usd) && a.cost_usd != cost_usd) {
    a.cost_usd = cost_usd;
    changed = true;
  }
  if (changed) ++rev_;
  return changed;
}

void Store::FinishAgentTurn(const std::string& pane_id, const TurnTokens& turn) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return;
  AgentInfo& a = *p->agent;
  auto sum = [](const TokenParts& t) { return t.input + t.output + t.cache_write + t.cache_read; };
  int64_t total = 0;
  if (!turn.by_model.empty()) {
    for (const ModelTurnTokens& m : turn.by_model) total += sum(m.parts);
  } else {
    total = sum(turn.parts);
  }
  if (total > 0) {
    a.tokens += total;
    if (!a.token_split) a.token_split.emplace();
    a.token_split->Record(turn);
  }
  a.turns += 1;
  if (turn.speed && turn.speed->output_tokens >= 20 && turn.speed->generation_ms > 0) {
    const SpeedTurn& s = *turn.speed;
    if (!a.speed) a.speed.emplace();
    a.speed->output_tokens += s.output_tokens;
    a.speed->generation_ms += s.generation_ms;
    if (s.requests > 0 && s.ttft_ms > 0) {
      a.speed->ttft_total_ms += s.ttft_ms * s.requests;
      a.speed->ttft_requests += s.requests;
    }
    a.speed->turns += 1;
  }
  if (turn.replied) a.incoming_seq += 1;
  commitOutsideFactLocked("agent totals");
}

bool Store::NoteAgentActivity(const std::string& pane_id, int64_t at_s) {
  if (at_s <= 0) return false;
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || at_s <= p->agent->last_active_at) return false;
  p->agent->last_active_at = at_s;
  ++rev_;
  return true;
}

bool Store::SetAgentHeld(const std::string& pane_id, const std::vector<HeldPrompt>& held) {
  std::lock_guard lock(mu_);
  // The final save of a shutdown has written the held prompts; they stay as written.
  if (running_frozen_) return false;
  Pane* p = agentPaneLocked(pane_id);
  if (!p || SameHeld(p->agent->held, held)) return false;
  p->agent->held = held;
  p->agent->queued = QueuedFromHeld(held);
  commitOutsideFactLocked("held prompts");
  return true;
}

std::map<std::string, std::vector<HeldPrompt>> Store::HeldPrompts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<HeldPrompt>> out;
  for (const Workspace& w : state_.workspaces)
    for (const Tab& t : w.tabs)
      for (const Pane& p : t.panes)
        if (p.agent && !p.agent->held.empty()) out[p.id] = p.agent->held;
  return out;
}

bool Store::SetObservedAgent(const std::string& pane_id, const std::string& session_id,
                             const std::string& model) {
  if (session_id.empty()) return false;
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p || p->kind != kKindTerminal) return false;
  if (p->agent && !p->agent->observed) return false;  // a session the daemon drives
  if (p->agent && p->agent->session_id == session_id) {
    if (!model.empty() && model != p->agent->model) {
      p->agent->model = model;
      ++rev_;
    }
    return true;
  }
  AgentInfo a;
  a.vendor = "claude";
  a.model = model;
  a.session_id = session_id;
  a.observed = true;
  p->agent = std::move(a);
  ++rev_;
  return true;
}

bool Store::ClearObservedAgent(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p || !p->agent->observed) return false;
  p->agent = std::nullopt;
  ++rev_;
  return true;
}

void Store::ArmFreshBoundary(const std::string& pane_id, int64_t at_ms) {
  std::lock_guard lock(mu_);
  const Pane* p = agentPaneLocked(pane_id);
  if (!p || p->agent->session_id.empty()) return;
  fresh_boundaries_[pane_id] = at_ms;
}

void Store::DisarmFreshBoundary(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  fresh_boundaries_.erase(pane_id);
}

}  // namespace rorara::state
