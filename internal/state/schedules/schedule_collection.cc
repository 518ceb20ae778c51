// The pane's collection without the store: which schedule the mirror shows, pruning of
// ended ones, the next one to deliver, and the checks a stored record passes at load.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/schedules/schedules.h"

namespace rorara::state {

namespace {

bool Live(const Schedule& s) { return !ScheduleEnded(s); }
int64_t Active(const Schedule& s) { return std::max(s.last_run_at, s.started_at); }
bool UserSchedule(const Schedule& s) { return !ScheduleDaemonOwn(s); }

}  // namespace

bool MirrorsBefore(const Schedule& a, const Schedule& b) {
  const bool ra = !a.occurrence.empty(), rb = !b.occurrence.empty();
  if (ra != rb) return ra;
  if (Live(a) != Live(b)) return Live(a);
  if (Live(a)) {
    const int64_t da = a.next_due == 0 ? INT64_MAX : a.next_due;
    const int64_t db = b.next_due == 0 ? INT64_MAX : b.next_due;
    return da < db;
  }
  return Active(a) > Active(b);
}

std::optional<Schedule> MirrorSchedule(const std::vector<Schedule>& list) {
  if (list.empty()) return std::nullopt;
  const Schedule* kept = &list.front();
  for (const Schedule& s : list) {
    if (MirrorsBefore(s, *kept)) kept = &s;
  }
  return *kept;
}

std::vector<Schedule> PruneEndedSchedules(std::vector<Schedule> list) {
  int users = 0;
  std::vector<size_t> ended;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!UserSchedule(list[i])) continue;
    ++users;
    if (ScheduleEnded(list[i]) && list[i].occurrence.empty()) ended.push_back(i);
  }
  if (users <= kMaxSchedules || ended.empty()) return list;
  std::stable_sort(ended.begin(), ended.end(),
                   [&](size_t a, size_t b) { return Active(list[a]) < Active(list[b]); });
  const size_t drop = std::min(ended.size(), static_cast<size_t>(users - kMaxSchedules));
  std::vector<bool> gone(list.size(), false);
  for (size_t i = 0; i < drop; ++i) gone[ended[i]] = true;
  std::vector<Schedule> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!gone[i]) out.push_back(std::move(list[i]));
  }
  return out;
}

std::vector<Schedule> PaneScheduleList(const Pane& p) {
  if (p.schedules.empty() && p.schedule) return {*p.schedule};
  return p.schedules;
}

std::optional<Schedule> DeliveryTarget(const Pane& p, int64_t now_ms) {
  const std::vector<Schedule> list = PaneScheduleList(p);
  for (const Schedule& s : list) {
    if (!s.occurrence.empty()) return s;
  }
  const Schedule* best = nullptr;
  for (const Schedule& s : list) {
    if (!ScheduleDue(s, now_ms)) continue;
    if (best == nullptr) {
      best = &s;
      continue;
    }
    const bool ka = s.kind == "keepalive", kb = best->kind == "keepalive";
    if (ka != kb) {
      if (!ka) best = &s;
      continue;
    }
    if (s.next_due < best->next_due) best = &s;
  }
  if (best != nullptr) return *best;
  if (p.schedule) return *p.schedule;
  return MirrorSchedule(list);
}

bool ScheduleUsable(const Schedule& s) {
  static const std::vector<std::string> kKinds = {"once", "every", "daily", "keepalive"};
  static const std::vector<std::string> kStatuses = {"scheduled", "pending", "running",
                                                     "attention", "paused",  "completed",
                                                     "cancelled", "expired"};
  auto in = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (s.id.empty() || !in(kKinds, s.kind) || !in(kStatuses, s.status)) return false;
  if (s.kind == "every" && (s.every_s < 900 || s.every_s > 2592000)) return false;
  int h = 0, m = 0;
  if (s.kind == "daily" && !ParseScheduleAt(s.at, h, m)) return false;
  if ((!s.weekdays.empty() || s.weekdays_invalid) && (s.kind != "daily" || s.weekdays_invalid)) {
    return false;
  }
  return ScheduleEnded(s) || s.status == "paused" || s.next_due != 0 || s.awaiting_cache_ttl;
}

void TidyLoadedSchedule(Schedule& s) {
  if (s.by != "person" && s.by != "daemon") s.by = "agent";
  if (s.by != "daemon") {
    s.window.clear();
    s.limit_attempts = 0;
  }
  s.limit_attempts = std::clamp<int64_t>(s.limit_attempts, 0, 3);
  if (s.zone.empty()) s.zone = "UTC";
  s.max_runs = std::clamp<int64_t>(s.max_runs, 1, 100);
  s.runs = std::max<int64_t>(0, s.runs);
  s.missed = std::max<int64_t>(0, s.missed);
  s.paused_remaining_ms = std::max<int64_t>(0, s.paused_remaining_ms);
  if (s.last_result != "sent" && s.last_result != "queued" && s.last_result != "skipped" &&
      s.last_result != "failed") {
    s.last_result.clear();
  }
}

void ReconcileSchedule(Schedule& s, int64_t now_ms) {
  if (ScheduleEnded(s)) return;
  if (s.status == "running") {
    if (s.occurrence.empty()) s.status = "scheduled";
    return;
  }
  if (now_ms >= s.expires_at) return EndSchedule(s, "expired", "reached the time limit");
  if (s.status == "scheduled" || s.status == "pending") {
    FoldSchedule(s, now_ms);
    ClampLimitContinuation(s, now_ms);
  }
}

// Usage-limit continuations own this clamp; until they land no schedule is one.
void ClampLimitContinuation(Schedule& s, int64_t now_ms) {
  (void)s;
  (void)now_ms;
}

}  // namespace rorara::state
