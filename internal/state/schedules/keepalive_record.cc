// What the collection and the runs need of a prompt-cache keepalive: its record, the checks
// that refuse one, and the due rule that keeps runs a minute ahead of the cache's expiry.
#include <algorithm>

#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/schedules/schedules.h"

namespace rorara::state {

namespace {

constexpr int64_t kHourMs = 3600000;

// The due time by the cache's expiry, or 0 when the session has no cache to expire.
int64_t KeepaliveDue(const Pane& p, const Schedule& s) {
  if (!p.agent || p.agent->cache_expires_at <= 0) return 0;
  int64_t due = p.agent->cache_expires_at * 1000 - 60000;
  if (s.last_run_at > 0 && due < s.last_run_at + 900000) due = s.last_run_at + 900000;
  return due;
}

}  // namespace

Result<Schedule> NewKeepalive(const Pane& p, const std::string& setter, const Zone& zone,
                              const std::string& cache_ttl, int64_t now_ms,
                              const ScheduleSpec& spec) {
  if (setter != "person") return ScheduleRefused("only the person can set a cache keepalive");
  if (spec.duration_s < 900 || spec.duration_s > 18000) {
    return ScheduleBadRequest(
        "a cache keepalive must last 900 to 18000 seconds (15 minutes to 5 hours)");
  }
  const AgentInfo& a = *p.agent;
  if (a.vendor != "claude") return ScheduleRefused("cache keepalive is only for Claude sessions");
  const std::string need = "cache keepalive needs the 1-hour prompt cache; ";
  if (a.profile && !a.profile->prompt_cache_1h) {
    return ScheduleRefused(need + "this session's API profile uses the 5-minute cache");
  }
  if (spec.reported_cache_ttl_ms > 0 && spec.reported_cache_ttl_ms < kHourMs) {
    return ScheduleRefused(need + "this session's last turn reported the 5-minute cache");
  }
  if (!a.profile && spec.env_key_short_cache && spec.reported_cache_ttl_ms < kHourMs) {
    return ScheduleRefused(
        need + "this session runs on an API key from its environment, whose cache is the "
               "5-minute one");
  }
  if (cache_ttl == "5m") {
    return ScheduleRefused(need + "this machine's prompt cache setting is 5 minutes");
  }
  if (a.cache_expires_at <= 0) {
    return ScheduleRefused("this session has no prompt cache to keep warm yet; send a message first");
  }
  if (now_ms >= a.cache_expires_at * 1000) {
    return ScheduleRefused(
        "this session's prompt cache already expired; send a message to rebuild it first");
  }
  Schedule s;
  s.kind = "keepalive";
  s.instruction = "Reply with OK only.";
  s.zone = zone.name();
  s.status = "scheduled";
  s.by = "person";
  s.max_runs = std::max<int64_t>(1, spec.duration_s / 900);
  s.started_at = now_ms;
  s.expires_at = now_ms + spec.duration_s * 1000;
  if (spec.reported_cache_ttl_ms != 0) {
    s.next_due = KeepaliveDue(p, s);
  } else {
    s.awaiting_cache_ttl = true;
  }
  return s;
}

bool RetimeKeepalive(const Pane& p, Schedule& s, int64_t now_ms) {
  if (s.kind != "keepalive" || ScheduleEnded(s) || !s.occurrence.empty() || s.awaiting_cache_ttl) {
    return false;
  }
  const Schedule before = s;
  const int64_t due = KeepaliveDue(p, s);
  if (s.status == "scheduled" || s.status == "pending") {
    if (due != 0) s.next_due = due;
    if (s.status == "pending" && s.next_due > now_ms) s.status = "scheduled";
  }
  const int64_t expiry = p.agent ? p.agent->cache_expires_at * 1000 : 0;
  if (s.next_due != 0 && now_ms >= std::max(s.next_due + 60000, expiry)) {
    EndSchedule(s, "completed", "the prompt cache expired before a refresh could be sent");
  }
  return !(s == before);
}

}  // namespace rorara::state
