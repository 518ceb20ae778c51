// The pane's schedule collection in the store: who may set, replace, pause, resume, cancel
// and stop which schedule, the per-pane limit, and the one storing step every change takes.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool PersonOrAgentSchedule(const Schedule& s) { return !ScheduleDaemonOwn(s); }

std::vector<const Schedule*> LiveUser(const std::vector<Schedule>& list) {
  std::vector<const Schedule*> out;
  for (const Schedule& s : list) {
    if (PersonOrAgentSchedule(s) && !ScheduleEnded(s)) out.push_back(&s);
  }
  return out;
}

const Schedule* FindID(const std::vector<Schedule>& list, std::string_view id) {
  for (const Schedule& s : list) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string WireOf(const std::optional<Schedule>& s) {
  if (!s) return "";
  auto text = json::Encode(*s);
  return text.ok() ? *text : "";
}

// The target of a request (no id: by the rules of who asks).
Result<std::optional<Schedule>> TargetSchedule(const Pane& p, const std::string& id,
                                               const std::string& setter) {
  const std::vector<Schedule> list = PaneScheduleList(p);
  if (!id.empty()) {
    const Schedule* s = FindID(list, id);
    if (s == nullptr) return ScheduleRefused("this session has no schedule " + id);
    if (setter != "person" && ScheduleDaemonOwn(*s)) {
      return ScheduleRefused("schedule " + id +
                             " is the daemon's own (a cache keepalive or a usage-limit "
                             "continuation); only the person can change it");
    }
    return std::optional<Schedule>(*s);
  }
  std::vector<const Schedule*> live = LiveUser(list);
  if (live.size() > 1) {
    std::string ids;
    for (const Schedule* s : live) ids += (ids.empty() ? "" : ", ") + s->id;
    return ScheduleRefused(
        fmt::format("this session has {} schedules; name one by id ({})", live.size(), ids));
  }
  std::optional<Schedule> mirror = MirrorSchedule(list);
  if (setter == "person") return mirror;
  if (live.size() == 1) return std::optional<Schedule>(*live.front());
  if (mirror && PersonOrAgentSchedule(*mirror)) return mirror;
  return std::optional<Schedule>();
}

Result<std::string> PlaceSchedule(const Pane& p, const std::string& setter, ScheduleSpec& spec) {
  if (spec.add && !spec.schedule_id.empty()) {
    return ScheduleBadRequest("a set takes add or schedule_id, not both");
  }
  if (setter != "person") {
    spec.schedule_id.clear();
    spec.add = true;
  }
  const std::vector<Schedule> list = PaneScheduleList(p);
  if (!spec.schedule_id.empty() && FindID(list, spec.schedule_id) == nullptr) {
    return ScheduleRefused("this session has no schedule " + spec.schedule_id);
  }
  if (spec.kind == "keepalive") {
    const Schedule* keep = nullptr;
    for (const Schedule& s : list) {
      if (s.kind != "keepalive") continue;
      if (keep == nullptr || !ScheduleEnded(s)) keep = &s;
    }
    if (!spec.schedule_id.empty() && (keep == nullptr || keep->id != spec.schedule_id)) {
      return ScheduleRefused("a keepalive can only replace the session's keepalive");
    }
    return keep == nullptr ? std::string() : keep->id;
  }
  std::string target = spec.schedule_id;
  std::vector<const Schedule*> live = LiveUser(list);
  if (target.empty() && !spec.add) {
    if (live.size() > 1) {
      return ScheduleRefused(fmt::format(
          "this session has {} schedules; update Kevro to choose which one to replace",
          live.size()));
    }
    if (live.size() == 1) {
      target = live.front()->id;
    } else if (auto mirror = MirrorSchedule(list); mirror && PersonOrAgentSchedule(*mirror)) {
      target = mirror->id;
    }
  }
  size_t others = 0;
  for (const Schedule* s : live) others += s->id != target ? 1 : 0;
  if (others >= kMaxSchedules) return ScheduleRefused(kScheduleCapText);
  return target;
}

}  // namespace

// The list change without saving: replace, drop or append, prune, choose the mirror.
void SetScheduleEntry(Pane& p, const std::string& id, const std::optional<Schedule>& s) {
  std::vector<Schedule> next;
  bool matched = false;
  for (Schedule& e : PaneScheduleList(p)) {
    if (!id.empty() && e.id == id) {
      matched = true;
      if (s) next.push_back(*s);
      continue;
    }
    next.push_back(std::move(e));
  }
  if (!matched && s) next.push_back(*s);
  p.schedules = PruneEndedSchedules(std::move(next));
  p.schedule = MirrorSchedule(p.schedules);
}

Result<const Pane*> Store::drivenAgentPaneLocked(std::string_view pane_id) const {
  const Pane* p = findPaneLocked(pane_id);
  if (p == nullptr) return Errorf("no pane {}: {}", pane_id, ErrNotFound);
  if (!p->IsAgent() || p->agent->observed) {
    return Errorf("pane {} is not an agent session the daemon drives: {}", pane_id,
                  ErrInvalidState);
  }
  return p;
}

Result<Pane*> Store::drivenAgentPaneLocked(std::string_view pane_id) {
  ASSIGN_OR_RETURN(const Pane* p, std::as_const(*this).drivenAgentPaneLocked(pane_id));
  return const_cast<Pane*>(p);
}

Result<bool> Store::putScheduleEntryLocked(Pane& p, const std::string& id,
                                           const std::optional<Schedule>& s, bool bar) {
  const std::vector<Schedule> list = PaneScheduleList(p);
  std::optional<Schedule> before;
  if (const Schedule* found = id.empty() ? nullptr : FindID(list, id)) before = *found;
  if (before == s && bar == p.agent_schedule_barred) return false;
  std::vector<Schedule> kept_list = p.schedules;
  Box<Schedule> kept_mirror = p.schedule;
  const bool kept_bar = p.agent_schedule_barred;
  SetScheduleEntry(p, id, s);
  p.agent_schedule_barred = bar;
  if (Error err = saveLocked()) {
    p.schedules = std::move(kept_list);
    p.schedule = std::move(kept_mirror);
    p.agent_schedule_barred = kept_bar;
    return err;
  }
  if (WireOf(before) == WireOf(s)) return false;
  ++rev_;
  return true;
}

Result<bool> Store::putScheduleLocked(Pane& p, const Schedule& s, bool bar) {
  const std::vector<Schedule> list = PaneScheduleList(p);
  std::string id;
  if (FindID(list, s.id) != nullptr) {
    id = s.id;
  } else if (auto mirror = MirrorSchedule(list)) {
    id = mirror->id;
  }
  return putScheduleEntryLocked(p, id, s, bar);
}

Result<std::pair<Schedule, std::string>> Store::planScheduleLocked(Pane& p,
                                                                   const std::string& setter,
                                                                   int64_t now_ms,
                                                                   ScheduleSpec spec) {
  if (spec.kind == "keepalive" && setter != "person") {
    return ScheduleRefused("only the person can set a cache keepalive");
  }
  if (setter == "agent" && p.agent_schedule_barred) {
    return ScheduleRefused("the person cancelled a schedule here; only the person can set a new one");
  }
  ASSIGN_OR_RETURN(std::string target, PlaceSchedule(p, setter, spec));
  ASSIGN_OR_RETURN(Zone zone, SpecZone(spec.zone));
  Result<Schedule> built =
      spec.kind == "keepalive"
          ? NewKeepalive(p, setter, zone, effectiveSettingsLocked().cache_ttl, now_ms, spec)
          : NewSchedule(setter, zone, now_ms, spec);
  if (!built.ok()) return built.error();
  return std::make_pair(std::move(*built), std::move(target));
}

Result<Schedule> Store::PlanPaneSchedule(const std::string& pane_id, const std::string& setter,
                                         int64_t now_ms, ScheduleSpec spec) {
  const std::string by = NormalizeScheduleSetter(setter);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  ASSIGN_OR_RETURN(auto plan, planScheduleLocked(*p, by, now_ms, std::move(spec)));
  return plan.first;
}

Result<Schedule> Store::SetPaneSchedule(const std::string& pane_id, const std::string& setter,
                                        int64_t now_ms, ScheduleSpec spec) {
  const std::string by = NormalizeScheduleSetter(setter);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  ASSIGN_OR_RETURN(auto plan, planScheduleLocked(*p, by, now_ms, std::move(spec)));
  Schedule s = std::move(plan.first);
  s.id = newID("sc");
  const bool bar = by == "person" ? false : p->agent_schedule_barred;
  RETURN_IF_ERROR(putScheduleEntryLocked(*p, plan.second, s, bar).error());
  return s;
}

Result<std::pair<Pane*, Schedule>> Store::livePaneScheduleLocked(const std::string& pane_id,
                                                                 const std::string& id,
                                                                 const std::string& setter) {
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  ASSIGN_OR_RETURN(std::optional<Schedule> target, TargetSchedule(*p, id, setter));
  if (!target || ScheduleEnded(*target)) {
    return ScheduleRefused("this session has no active schedule");
  }
  return std::make_pair(p, std::move(*target));
}

Result<bool> Store::PauseScheduleID(const std::string& pane_id, const std::string& id,
                                    int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, livePaneScheduleLocked(pane_id, id, "person"));
  auto& [p, s] = found;
  if (s.status == "paused") return false;
  s.status = "paused";
  s.reason.clear();
  if (s.kind == "every") s.paused_remaining_ms = std::max<int64_t>(0, s.next_due - now_ms);
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

Result<bool> Store::ResumeScheduleID(const std::string& pane_id, const std::string& id,
                                     int64_t now_ms) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, livePaneScheduleLocked(pane_id, id, "person"));
  auto& [p, s] = found;
  if (s.status != "paused" && s.status != "attention") return false;
  s.reason.clear();
  if (now_ms >= s.expires_at) {
    EndSchedule(s, "expired", "reached the time limit");
  } else if (s.status == "attention") {
    s.status = "scheduled";
  } else if (!s.occurrence.empty()) {
    s.status = "running";
  } else {
    s.status = "scheduled";
    if (s.kind == "once") {
      s.next_due = std::max(s.next_due, now_ms);
    } else if (s.kind == "daily") {
      int h = 0, m = 0;
      ParseScheduleAt(s.at, h, m);
      s.next_due = UnixMilli(
          NextDailyOnDays(FromUnixMilli(now_ms), h, m, ScheduleZone(s.zone), s.weekdays));
    } else if (s.kind == "every") {
      s.next_due = now_ms + s.paused_remaining_ms;
    } else {
      RetimeKeepalive(*p, s, now_ms);
    }
    s.paused_remaining_ms = 0;
  }
  return putScheduleLocked(*p, s, p->agent_schedule_barred);
}

Result<bool> Store::CancelScheduleID(const std::string& pane_id, const std::string& id,
                                     const std::string& setter, int64_t now_ms) {
  (void)now_ms;
  if (NormalizeScheduleSetter(setter) != "person") {
    return ScheduleRefused(
        "only the person can cancel or pause a schedule; when the task is done, call "
        "session_schedule with action stop");
  }
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Pane * p, drivenAgentPaneLocked(pane_id));
  ASSIGN_OR_RETURN(std::optional<Schedule> target, TargetSchedule(*p, id, "person"));
  if (!target) return false;
  if (ScheduleEnded(*target)) {
    return putScheduleEntryLocked(*p, target->id, std::nullopt, p->agent_schedule_barred);
  }
  Schedule s = *target;
  EndSchedule(s, "cancelled", "");
  // Only a user schedule bars the agent: cancelling the daemon's own (a cache refresh or a
  // continuation) says nothing about the session's own schedules.
  const bool bar = ScheduleDaemonOwn(s) ? p->agent_schedule_barred : true;
  return putScheduleLocked(*p, s, bar);
}

Result<Schedule> Store::CompleteScheduleID(const std::string& pane_id, const std::string& id,
                                           const std::string& setter, const std::string& reason,
                                           int64_t now_ms) {
  (void)now_ms;
  const std::string by = NormalizeScheduleSetter(setter);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto found, livePaneScheduleLocked(pane_id, id, by));
  auto& [p, s] = found;
  std::string why = CleanScheduleReason(reason);
  EndSchedule(s, "completed", why.empty() ? "the task is done" : why);
  RETURN_IF_ERROR(putScheduleLocked(*p, s, p->agent_schedule_barred).error());
  return s;
}

Result<std::vector<Schedule>> Store::PaneSchedules(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(const Pane* p, drivenAgentPaneLocked(pane_id));
  return PaneScheduleList(*p);
}

Result<Schedule> Store::PaneScheduleByID(const std::string& pane_id, const std::string& id,
                                         const std::string& setter) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(const Pane* p, drivenAgentPaneLocked(pane_id));
  ASSIGN_OR_RETURN(std::optional<Schedule> s,
                   TargetSchedule(*p, id, NormalizeScheduleSetter(setter)));
  if (!s) return ScheduleRefused("this session has no schedule " + id);
  return *s;
}

Result<std::optional<Schedule>> Store::AgentScheduleOf(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(const Pane* p, drivenAgentPaneLocked(pane_id));
  return TargetSchedule(*p, "", "agent");
}

}  // namespace rorara::state
