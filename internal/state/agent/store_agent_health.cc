// Whether a working agent session has gone silent for longer than is normal for what it is
// doing: the latest sign of life, the background tasks it has open, the stall verdict, and
// the permission requests its other threads raised. All of it is live only.
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

// Recounts the open tasks by kind; true when the counts shown to clients changed.
bool RecountBackground(AgentInfo& a) {
  AgentBackground b;
  for (const auto& [id, kind] : a.open_tasks) {
    if (kind == "subagent") {
      ++b.subagents;
    } else {
      ++b.scripts;
    }
  }
  std::optional<AgentBackground> next;
  if (b.scripts != 0 || b.subagents != 0) next = b;
  if (next == a.background) return false;
  a.background = next;
  return true;
}

}  // namespace

bool Store::NoteAgentStreamActivity(const std::string& pane_id, int64_t at_ms) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return false;
  AgentInfo& a = *p->agent;
  if (at_ms > a.last_stream_activity) a.last_stream_activity = at_ms;
  if (!a.health) return false;
  a.health.reset();
  ++rev_;
  return true;
}

bool Store::NoteAgentQuietTask(const std::string& pane_id, const std::string& task_id,
                               const std::string& kind, bool open) {
  if (task_id.empty()) return false;
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return false;
  AgentInfo& a = *p->agent;
  bool changed;
  if (open) {
    if (p->status == "running" &&
        (a.open_tasks.size() < kMaxOpenTasks || a.open_tasks.count(task_id))) {
      a.open_tasks[task_id] = kind;
    }
    changed = RecountBackground(a);
    if (a.turn != "idle") a.quiet_tasks.insert(task_id);
  } else {
    a.quiet_tasks.erase(task_id);
    a.open_tasks.erase(task_id);
    changed = RecountBackground(a);
  }
  if (changed) ++rev_;
  return changed;
}

bool Store::EvaluateAgentHealth(int64_t now_ms, const HealthPolicy& policy) {
  std::lock_guard lock(mu_);
  bool any = false;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (!p.agent) continue;
        AgentInfo& a = *p.agent;
        std::optional<AgentHealth> verdict;
        if (a.working_since > 0) {
          int64_t since = std::max(a.working_since, a.last_stream_activity);
          HealthInput in{a.vendor, a.tool, static_cast<int64_t>(a.quiet_tasks.size()), false};
          if (p.awaiting) {
            for (const AwaitChild& c : p.awaiting->children) {
              if (c.status == "running") in.sub_sessions = true;
            }
          }
          auto [limit, quiet] = policy(in);
          if (limit > 0 && now_ms - since >= limit) {
            verdict = AgentHealth{"possibly_stalled", since, quiet};
          }
        }
        if (verdict == a.health) continue;
        a.health = std::move(verdict);
        any = true;
      }
    }
  }
  if (any) ++rev_;
  return any;
}

bool Store::SetAgentSourceActionWait(const std::string& pane_id, const std::string& request_id,
                                     bool waiting) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return false;
  AgentInfo& a = *p->agent;
  if (!waiting) {
    // Closing never clears the overflow: a request beyond the cap may still be open.
    if (a.source_action_waits.erase(request_id) == 0) return false;
    ++rev_;
    return true;
  }
  if (a.source_action_waits.count(request_id)) return false;
  if (a.source_action_waits.size() < kMaxSourceActionWaits) {
    a.source_action_waits.insert(request_id);
  } else if (a.source_action_overflow) {
    return false;
  } else {
    a.source_action_overflow = true;
  }
  attentionEventLocked(*p);
  ++rev_;
  return true;
}

}  // namespace rorara::state
