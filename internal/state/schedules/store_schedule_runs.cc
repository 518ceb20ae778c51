// Runs of schedules in the store: which panes have one due, claiming a run, holding it back
// (pending, attention), and finishing, failing or releasing it. No task, no lock of its own.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

std::string AttentionReason(const std::string& reason) {
  std::string r = CleanScheduleReason(reason);
  return r.empty() ? "the run could not be delivered" : r;
}

void Expire(Schedule& s) { EndSchedule(s, "expired", "reached the time limit"); }

}  // namespace

Result<std::pair<Pane*, std::optional<Schedule>>> Store::pickScheduleLocked(
    const std::string& pane_id, const SchedulePick& pick) {
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  return std::make_pair(p, pick(*p));
}

Result<std::pair<Pane*, Schedule>> Store::runLocked(const std::string& pane_id,
                                                    const std::string& occurrence) {
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  if (!occurrence.empty()) {
    for (const Schedule& s : PaneScheduleList(*p)) {
      if (s.occurrence == occurrence) return std::make_pair(p, s);
    }
  }
  return ScheduleRefused("no scheduled run is being delivered");
}

std::vector<PaneScheduleRef> Store::DueSchedules(int64_t now_ms) const {
  std::lock_guard lock(mu_);
  std::vector<PaneScheduleRef> out;
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (!p.IsAgent() || p.agent->observed) continue;
        auto target = DeliveryTarget(p, now_ms);
        if (target && ScheduleDue(*target, now_ms)) out.push_back({p.id, *target});
      }
    }
  }
  return out;
}

std::vector<PaneScheduleRef> Store::SchedulesIn(const std::vector<std::string>& statuses) const {
  std::lock_guard lock(mu_);
  std::vector<PaneScheduleRef> out;
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        for (const Schedule& s : PaneScheduleList(p)) {
          if (std::find(statuses.begin(), statuses.end(), s.status) != statuses.end()) {
            out.push_back({p.id, s});
          }
        }
      }
    }
  }
  return out;
}

Result<std::optional<ScheduleRun>> Store::ClaimScheduleRun(const std::string& pane_id,
                                                           int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto picked, pickScheduleLocked(pane_id, [now_ms](const Pane& p) {
                     return DeliveryTarget(p, now_ms);
                   }));
  auto& [p, target] = picked;
  if (!target) return std::optional<ScheduleRun>();
  Schedule s = *target;
  if (RetimeKeepalive(*p, s, now_ms) && ScheduleEnded(s)) {
    RETURN_IF_ERROR(putScheduleLocked(*p, s, p->agent_schedule_barred).error());
    return std::optional<ScheduleRun>();
  }
  if (!ScheduleDue(s, now_ms)) {
    RETURN_IF_ERROR(putScheduleLocked(*p, s, p->agent_schedule_barred).error());
    return std::optional<ScheduleRun>();
  }
  if (now_ms >= s.expires_at) {
    Expire(s);
    RETURN_IF_ERROR(putScheduleLocked(*p, s, p->agent_schedule_barred).error());
    return std::optional<ScheduleRun>();
  }
  FoldSchedule(s, now_ms);
  ScheduleRun run;
  run.prior = s;
  ++s.runs;
  s.status = "running";
  s.last_run_at = now_ms;
  s.occurrence = s.id + ":" + std::to_string(s.runs);
  run.heading = ScheduleHeading(s);
  s.missed = 0;
  RETURN_IF_ERROR(putScheduleLocked(*p, s, p->agent_schedule_barred).error());
  run.occurrence = s.occurrence;
  run.instruction = s.instruction;
  run.schedule = s;
  return std::optional<ScheduleRun>(std::move(run));
}

Result<bool> Store::MarkSchedulePending(const std::string& pane_id, int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto picked, pickScheduleLocked(pane_id, [now_ms](const Pane& p) {
                     return DeliveryTarget(p, now_ms);
                   }));
  auto& [p, target] = picked;
  if (!target) return false;
  Schedule s = *target;
  if (s.status == "scheduled" && s.next_due != 0 && now_ms >= s.next_due) {
    s.status = "pending";
  } else if (s.status != "pending") {
    return false;
  }
  if (now_ms < s.expires_at) {
    FoldSchedule(s, now_ms);
  } else {
    Expire(s);
  }
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

Result<bool> Store::ScheduleAttention(const std::string& pane_id, const std::string& reason,
                                      int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto picked, pickScheduleLocked(pane_id, [now_ms](const Pane& p) {
                     return DeliveryTarget(p, now_ms);
                   }));
  auto& [p, target] = picked;
  if (!target || (target->status != "scheduled" && target->status != "pending")) {
    return ScheduleRefused("the schedule is not waiting to run");
  }
  Schedule s = *target;
  s.status = "attention";
  s.reason = AttentionReason(reason);
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

Result<bool> Store::ClearScheduleAttention(const std::string& pane_id, int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto picked, pickScheduleLocked(pane_id, [](const Pane& p) {
                     for (const Schedule& s : PaneScheduleList(p)) {
                       if (s.status == "attention") return std::optional<Schedule>(s);
                     }
                     return std::optional<Schedule>();
                   }));
  auto& [p, target] = picked;
  if (!target) return false;
  Schedule s = *target;
  if (now_ms < s.expires_at) {
    s.status = "scheduled";
    s.reason.clear();
  } else {
    Expire(s);
  }
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

Result<bool> Store::ReleaseScheduleRun(const std::string& pane_id, const ScheduleRun& run,
                                       const std::string& reason, int64_t now_ms) {
  (void)now_ms;
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, runLocked(pane_id, run.occurrence));
  auto& [p, s] = found;
  s.occurrence.clear();
  s.runs = run.prior.runs;
  s.missed = run.prior.missed;
  s.last_run_at = run.prior.last_run_at;
  if (s.status == "running") {
    s.status = "attention";
    s.reason = AttentionReason(reason);
  }
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

Result<Schedule> Store::failRunLocked(Pane& p, Schedule s, const std::string& reason) {
  s.occurrence.clear();
  s.last_result = "failed";
  s.runs = std::max<int64_t>(0, s.runs - 1);
  if (s.status == "running") {
    s.status = "attention";
    s.reason = AttentionReason(reason);
  }
  RETURN_IF_ERROR(putScheduleLocked(p, s, p.agent_schedule_barred).error());
  return s;
}

Result<Schedule> Store::FailClaimedRun(const std::string& pane_id, const ScheduleRun& run,
                                       const std::string& reason, int64_t now_ms) {
  (void)now_ms;
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, runLocked(pane_id, run.occurrence));
  found.second.missed = run.prior.missed;
  return failRunLocked(*found.first, std::move(found.second), reason);
}

Result<Schedule> Store::FailScheduleRun(const std::string& pane_id, const std::string& occurrence,
                                        const std::string& reason, int64_t now_ms) {
  (void)now_ms;
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, runLocked(pane_id, occurrence));
  return failRunLocked(*found.first, std::move(found.second), reason);
}

Result<Schedule> Store::FinishScheduleRun(const std::string& pane_id,
                                          const std::string& occurrence,
                                          const std::string& result, int64_t now_ms) {
  if (result != "sent" && result != "queued" && result != "skipped" && result != "failed") {
    return ScheduleBadRequest("result must be sent, queued, skipped or failed");
  }
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, runLocked(pane_id, occurrence));
  auto& [p, s] = found;
  s.occurrence.clear();
  s.last_result = result;
  if (s.status == "running" || s.status == "paused") {
    AdvanceSchedule(s, now_ms);
    if (s.status == "scheduled") RetimeKeepalive(*p, s, now_ms);
  }
  RETURN_IF_ERROR(putScheduleLocked(*p, s, p->agent_schedule_barred).error());
  return s;
}

bool Store::ExpireSchedules(int64_t now_ms) {
  std::lock_guard lock(mu_);
  struct Kept {
    Pane* pane;
    std::vector<Schedule> list;
    Box<Schedule> mirror;
  };
  std::vector<Kept> kept;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        bool touched = false;
        for (const Schedule& s : PaneScheduleList(p)) {
          if (ScheduleEnded(s) || s.status == "running" || s.expires_at > now_ms) continue;
          if (!touched) kept.push_back({&p, p.schedules, p.schedule});
          touched = true;
          Schedule e = s;
          Expire(e);
          SetScheduleEntry(p, e.id, e);
        }
      }
    }
  }
  if (kept.empty()) return false;
  if (Error err = saveLocked()) {
    for (Kept& k : kept) {
      k.pane->schedules = std::move(k.list);
      k.pane->schedule = std::move(k.mirror);
    }
    Logf("kevro: expire schedules: {}", err);
    return false;
  }
  ++rev_;
  return true;
}

Result<bool> Store::PauseScheduleBecause(const std::string& pane_id, const std::string& reason,
                                         int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  std::optional<Schedule> mirror = MirrorSchedule(PaneScheduleList(*p));
  if (!mirror || ScheduleEnded(*mirror)) return ScheduleRefused("this session has no active schedule");
  if (mirror->status == "paused") return false;
  Schedule s = *mirror;
  s.status = "paused";
  s.reason = CleanScheduleReason(reason);
  if (s.kind == "every") s.paused_remaining_ms = std::max<int64_t>(0, s.next_due - now_ms);
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

}  // namespace rorara::state
