// Schedules: standing instructions a pane's agent receives at set times (once, every N
// seconds, daily in a zone). Pure timing and texts here; the store keeps the collection and
// the runs (store_schedules.cc, store_schedule_runs.cc) and the server's loop delivers them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/state/watch_records.h"

namespace rorara::state {

struct Pane;

// What a request asks of a new schedule; zero values mean "not asked".
struct ScheduleSpec {
  std::string kind;
  std::string instruction;
  std::string purpose;
  int64_t at_ms = 0;
  int64_t every_s = 0;
  std::string at;
  std::vector<int64_t> days;
  int64_t max_runs = 0;
  int64_t max_hours = 0;
  std::string zone;
  int64_t duration_s = 0;
  std::string schedule_id;
  bool add = false;
  // Filled for a keepalive only: the cache lifetime the session last reported (ms, 0 for
  // none) and whether the daemon's environment gives it the 5-minute cache.
  int64_t reported_cache_ttl_ms = 0;
  bool env_key_short_cache = false;
};

// Who acts: "person", "agent" or "daemon".
std::string NormalizeScheduleSetter(std::string_view by);

// Refusals: the text alone, unwrapping to ErrBadRequest or ErrInvalidState.
Error ScheduleBadRequest(std::string text);
Error ScheduleRefused(std::string text);

// The zone rule shared by requests, TZ and stored names; an empty name is refused too.
bool ScheduleZoneNameOK(std::string_view name);
// A stored zone by name; UTC when the name fails the rule or the database lacks it.
Zone ScheduleZone(std::string_view name);
// The zone of a new schedule: the named one (refused when bad), else the daemon's.
Result<Zone> SpecZone(std::string_view name);
std::string DaemonZoneName();
Zone DaemonZone();
// The Windows key name to IANA table (142 entries), for the Windows build of the rule.
std::string WindowsZoneName(std::string_view key_name);
size_t WindowsZoneTableSize();

std::string CleanScheduleInstruction(std::string_view in);
std::string CleanScheduleReason(std::string_view in);
// "HH:MM", 00:00 to 23:59.
bool ParseScheduleAt(std::string_view at, int& hour, int& minute);

SystemTime NextDailyAfter(SystemTime r, int hour, int minute, const Zone& z);
SystemTime NextDailyOnDays(SystemTime r, int hour, int minute, const Zone& z,
                           const std::vector<int>& days);

std::string DailyWords(const std::vector<int>& days);
std::string EveryWords(int64_t seconds);
std::string ScheduleHeading(const Schedule& s);
std::string RunHeadingPrefix(const Schedule& s);

// Builds a once, every or daily schedule (no id) at now_ms in zone.
Result<Schedule> NewSchedule(const std::string& setter, const Zone& zone, int64_t now_ms,
                             const ScheduleSpec& spec);
// Folds missed occurrences up to now; true when it moved anything.
bool FoldSchedule(Schedule& s, int64_t now_ms);
int64_t NextAfterRun(const Schedule& s, int64_t now_ms);
// The end of a run.
void AdvanceSchedule(Schedule& s, int64_t now_ms);

bool ScheduleEnded(const Schedule& s);
bool ScheduleDaemonOwn(const Schedule& s);  // a keepalive or a daemon-set schedule
bool ScheduleDue(const Schedule& s, int64_t now_ms);
// The same ending everywhere: status, reason, and the three timing fields cleared.
void EndSchedule(Schedule& s, std::string status, std::string reason);

// The collection's pure steps.
bool MirrorsBefore(const Schedule& a, const Schedule& b);
std::optional<Schedule> MirrorSchedule(const std::vector<Schedule>& list);
std::vector<Schedule> PruneEndedSchedules(std::vector<Schedule> list);
// The pane's list, a lone mirror counting as a list of one.
std::vector<Schedule> PaneScheduleList(const Pane& p);
// The list change without saving: replace (or drop, with none) the entry with that id, else
// append; then prune and choose the mirror.
void SetScheduleEntry(Pane& p, const std::string& id, const std::optional<Schedule>& s);
// The schedule the loop delivers next, or the mirror; none for none.
std::optional<Schedule> DeliveryTarget(const Pane& p, int64_t now_ms);
// A stored record reconciled at load: false for one that is dropped (and logged).
bool ScheduleUsable(const Schedule& s);
void TidyLoadedSchedule(Schedule& s);
void ReconcileSchedule(Schedule& s, int64_t now_ms);

// The text a run sends: heading LF instruction, plus LF and the stop line for user schedules.
std::string ScheduleRunText(const std::string& heading, const std::string& instruction,
                            const Schedule& s);

// A keepalive's record, refusals, due rule and retime; the keepalive's own operations build on
// them. cache_ttl is the machine setting ("" for auto).
Result<Schedule> NewKeepalive(const Pane& p, const std::string& setter, const Zone& zone,
                              const std::string& cache_ttl, int64_t now_ms,
                              const ScheduleSpec& spec);
bool RetimeKeepalive(const Pane& p, Schedule& s, int64_t now_ms);
// The load clamp of usage-limit continuations; until they land it leaves every schedule alone.
void ClampLimitContinuation(Schedule& s, int64_t now_ms);

// A claimed run.
struct ScheduleRun {
  std::string occurrence;
  std::string heading;
  std::string instruction;
  Schedule schedule;
  Schedule prior;
};

struct PaneScheduleRef {
  std::string pane_id;
  Schedule schedule;
};

}  // namespace rorara::state
