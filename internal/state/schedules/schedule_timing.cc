// The record's pure rules: building a schedule, cleaning its texts, the calendar of every
// kind, folding missed occurrences, the end of a run and the words of its heading.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/state/errors.h"
#include "internal/state/schedules/schedules.h"

namespace rorara::state {

namespace {

constexpr int64_t kMinEveryS = 900;
constexpr int64_t kMaxEveryS = 2592000;
constexpr int64_t kDayMs = 86400000;

bool Contains(const std::vector<int>& days, int d) {
  return std::find(days.begin(), days.end(), d) != days.end();
}

std::string ShowDue(int64_t ms, const Zone& z) {
  CivilTime c = z.In(FromUnixMilli(ms));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string MissedNote(int64_t missed) {
  if (missed == 0) return "";
  if (missed == 1) return "; 1 missed run folded in";
  return fmt::format("; {} missed runs folded in", missed);
}

std::string WindowWord(std::string_view window) {
  if (window == "five_hour") return "5 hour";
  if (window == "seven_day") return "weekly";
  return "usage";
}

// Removes invalid UTF-8, then every rune `drop` names.
template <typename Drop>
std::string KeepRunes(std::string_view in, Drop drop) {
  std::string out;
  while (!in.empty()) {
    DecodedRune d = DecodeRune(in);
    const bool bad = d.rune == kRuneError && d.size == 1;
    if (!bad && !drop(d.rune)) out.append(in.substr(0, d.size));
    in.remove_prefix(d.size);
  }
  return out;
}

bool C0C1OrDel(char32_t r) { return r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f); }

}  // namespace

Error ScheduleBadRequest(std::string text) { return MakeError(std::move(text), {ErrBadRequest}); }
Error ScheduleRefused(std::string text) { return MakeError(std::move(text), {ErrInvalidState}); }

std::string NormalizeScheduleSetter(std::string_view by) {
  if (by == "person" || by == "daemon") return std::string(by);
  return "agent";
}

std::string CleanScheduleInstruction(std::string_view in) {
  std::string out = KeepRunes(in, [](char32_t r) {
    if (r == '\n' || r == '\t') return false;
    return C0C1OrDel(r) || r == 0x2028 || r == 0x2029 || IsCategory(r, "Cf");
  });
  // Trailing White_Space only: leading indentation is part of the instruction.
  std::string_view trimmed = TrimSpace(out);
  size_t end = static_cast<size_t>(trimmed.data() - out.data()) + trimmed.size();
  if (trimmed.empty()) end = 0;
  out.resize(end);
  return out;
}

std::string CleanScheduleReason(std::string_view in) {
  std::string flat;
  while (!in.empty()) {
    DecodedRune d = DecodeRune(in);
    const bool bad = d.rune == kRuneError && d.size == 1;
    if (!bad) {
      if (d.rune == '\n' || d.rune == '\t' || d.rune == '\r') {
        flat.push_back(' ');
      } else if (!C0C1OrDel(d.rune)) {
        flat.append(in.substr(0, d.size));
      }
    }
    in.remove_prefix(d.size);
  }
  std::string out;
  std::string_view rest = flat;
  bool gap = false;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    if (IsSpace(d.rune)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return std::string(ClipRunes(out, 500));
}

bool ParseScheduleAt(std::string_view at, int& hour, int& minute) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (at.size() != 5 || at[2] != ':' || !digit(at[0]) || !digit(at[1]) || !digit(at[3]) ||
      !digit(at[4])) {
    return false;
  }
  hour = (at[0] - '0') * 10 + (at[1] - '0');
  minute = (at[3] - '0') * 10 + (at[4] - '0');
  return hour <= 23 && minute <= 59;
}

SystemTime NextDailyAfter(SystemTime r, int hour, int minute, const Zone& z) {
  CivilTime c = z.In(r);
  SystemTime today = z.At(c.year, c.month, c.day, hour, minute, 0);
  if (hour * 60 + minute > c.hour * 60 + c.minute && today > r) return today;
  SystemTime next = z.At(c.year, c.month, c.day + 1, hour, minute, 0);
  // A change of offset never yields a candidate at or before the reference.
  if (next <= r) next = z.At(c.year, c.month, c.day + 2, hour, minute, 0);
  return next;
}

SystemTime NextDailyOnDays(SystemTime r, int hour, int minute, const Zone& z,
                           const std::vector<int>& days) {
  SystemTime cand = NextDailyAfter(r, hour, minute, z);
  for (int i = 0; i < 8 && !days.empty() && !Contains(days, z.In(cand).weekday); ++i) {
    cand = NextDailyAfter(cand, hour, minute, z);
  }
  return cand;
}

std::string DailyWords(const std::vector<int>& days) {
  if (days.empty()) return "daily";
  static constexpr std::string_view kNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  std::string out = "on ";
  bool first = true;
  for (int d = 1; d <= 7; ++d) {
    if (!Contains(days, d)) continue;
    if (!first) out += ", ";
    out += kNames[d - 1];
    first = false;
  }
  return out;
}

std::string EveryWords(int64_t s) {
  std::string unit = "second";
  int64_t n = s;
  if (s != 0 && s % 86400 == 0) {
    unit = "day";
    n = s / 86400;
  } else if (s != 0 && s % 3600 == 0) {
    unit = "hour";
    n = s / 3600;
  } else if (s != 0 && s % 60 == 0) {
    unit = "minute";
    n = s / 60;
  }
  if (n == 1) return "1 " + unit;
  return fmt::format("{} {}s", n, unit);
}

std::string ScheduleHeading(const Schedule& s) {
  const Zone z = ScheduleZone(s.zone);
  const std::string d = ShowDue(s.next_due, z);
  if (s.kind == "keepalive") {
    return fmt::format("Cache keepalive run {} (due {} {}).", s.runs, d, s.zone);
  }
  if (s.by == "daemon") {
    return fmt::format("Usage limit reset ({} limit, due {} {}).", WindowWord(s.window), d, s.zone);
  }
  if (s.kind == "once") return fmt::format("Scheduled run (once, due {} {}).", d, s.zone);
  if (s.kind == "every") {
    return fmt::format("Scheduled run {} of {} (every {}, due {} {}{}).", s.runs, s.max_runs,
                       EveryWords(s.every_s), d, s.zone, MissedNote(s.missed));
  }
  return fmt::format("Scheduled run {} of {} ({} at {} {}, due {}{}).", s.runs, s.max_runs,
                     DailyWords(s.weekdays), s.at, s.zone, d, MissedNote(s.missed));
}

std::string RunHeadingPrefix(const Schedule& s) {
  if (s.occurrence.empty()) return "";
  Schedule c = s;
  c.missed = 0;
  std::string h = ScheduleHeading(c);
  if (h.size() >= 2 && h.compare(h.size() - 2, 2, ").") == 0) h.resize(h.size() - 2);
  return h;
}

Result<Schedule> NewSchedule(const std::string& setter, const Zone& zone, int64_t now_ms,
                             const ScheduleSpec& spec) {
  if (spec.instruction.size() > 8000) {
    return ScheduleBadRequest("the instruction is longer than 2000 characters");
  }
  Schedule s;
  s.kind = spec.kind;
  s.instruction = CleanScheduleInstruction(spec.instruction);
  s.purpose = CleanScheduleReason(spec.purpose);
  s.zone = zone.name();
  s.status = "scheduled";
  s.by = setter;
  s.max_runs = spec.max_runs == 0 ? 30 : std::clamp<int64_t>(spec.max_runs, 1, 100);
  const int64_t hours = spec.max_hours == 0 ? 720 : std::clamp<int64_t>(spec.max_hours, 1, 720);
  s.started_at = now_ms;
  s.expires_at = now_ms + hours * 3600000;
  if (s.kind != "once" && s.kind != "every" && s.kind != "daily") {
    return ScheduleBadRequest("kind must be once, every, daily or keepalive");
  }
  if (!spec.days.empty() && s.kind != "daily") {
    return ScheduleBadRequest("days apply only to a daily schedule");
  }
  if (s.instruction.empty()) return ScheduleBadRequest("the instruction is empty");
  if (RuneCount(s.instruction) > 2000) {
    return ScheduleBadRequest("the instruction is longer than 2000 characters");
  }
  if (s.kind == "once") {
    if (spec.at_ms == 0) return ScheduleBadRequest("a one-time schedule needs a time");
    if (spec.at_ms < now_ms + 60000) {
      return ScheduleBadRequest("a one-time run must be at least 60 seconds from now");
    }
    if (spec.at_ms > now_ms + 31622400000LL) {
      return ScheduleBadRequest("a one-time run must be at most 366 days from now");
    }
    s.next_due = spec.at_ms;
    s.expires_at = spec.at_ms + kDayMs;
  } else if (s.kind == "daily") {
    int h = 0, m = 0;
    if (!ParseScheduleAt(spec.at, h, m)) {
      return ScheduleBadRequest("a daily time must be HH:MM, from 00:00 to 23:59");
    }
    std::set<int64_t> seen;
    for (int64_t d : spec.days) {
      if (d < 1 || d > 7 || !seen.insert(d).second) {
        return ScheduleBadRequest(
            "days must be weekdays from 1 (Monday) to 7 (Sunday), each at most once");
      }
    }
    if (seen.size() < 7) {
      for (int64_t d : seen) s.weekdays.push_back(static_cast<int>(d));
    }
    s.at = spec.at;
    s.next_due = UnixMilli(NextDailyOnDays(FromUnixMilli(now_ms), h, m, zone, s.weekdays));
  } else {
    if (spec.every_s < kMinEveryS) {
      return ScheduleBadRequest("a repeating schedule must be at least 900 seconds (15 minutes) apart");
    }
    if (spec.every_s > kMaxEveryS) {
      return ScheduleBadRequest("a repeating schedule must be at most 30 days apart");
    }
    s.every_s = spec.every_s;
    s.next_due = now_ms + spec.every_s * 1000;
  }
  return s;
}

bool FoldSchedule(Schedule& s, int64_t now_ms) {
  if (s.next_due == 0 || s.next_due > now_ms) return false;
  if (s.kind == "daily") {
    int h = 0, m = 0;
    if (!ParseScheduleAt(s.at, h, m)) return false;
    const Zone z = ScheduleZone(s.zone);
    bool moved = false;
    for (int i = 0; i < 1000; ++i) {
      int64_t cand = UnixMilli(NextDailyOnDays(FromUnixMilli(s.next_due), h, m, z, s.weekdays));
      if (cand > now_ms) break;
      s.next_due = cand;
      ++s.missed;
      moved = true;
    }
    return moved;
  }
  if (s.kind == "every") {
    const int64_t interval = s.every_s * 1000;
    if (interval <= 0) return false;
    const int64_t n = (now_ms - s.next_due) / interval;
    s.missed += n;
    s.next_due += n * interval;
    return n > 0;
  }
  return false;
}

int64_t NextAfterRun(const Schedule& s, int64_t now_ms) {
  if (s.kind == "keepalive") return std::max(s.last_run_at + 900000, now_ms + 3540000);
  if (s.kind == "daily") {
    int h = 0, m = 0;
    ParseScheduleAt(s.at, h, m);
    return UnixMilli(
        NextDailyOnDays(FromUnixMilli(now_ms), h, m, ScheduleZone(s.zone), s.weekdays));
  }
  const int64_t interval = s.every_s * 1000;
  const int64_t first = s.last_run_at + interval;
  if (interval <= 0 || now_ms < first) return first;
  return first + interval * ((now_ms - first) / interval + 1);
}

void EndSchedule(Schedule& s, std::string status, std::string reason) {
  s.status = std::move(status);
  s.reason = std::move(reason);
  s.next_due = 0;
  s.paused_remaining_ms = 0;
  s.awaiting_cache_ttl = false;
}

void AdvanceSchedule(Schedule& s, int64_t now_ms) {
  if (s.kind == "once") return EndSchedule(s, "completed", "ran once");
  if (s.runs >= s.max_runs) return EndSchedule(s, "completed", "reached the run limit");
  if (now_ms >= s.expires_at) return EndSchedule(s, "expired", "reached the time limit");
  s.next_due = NextAfterRun(s, now_ms);
  if (s.status == "paused") {
    if (s.kind == "every") s.paused_remaining_ms = std::max<int64_t>(0, s.next_due - now_ms);
  } else {
    s.status = "scheduled";
  }
}

bool ScheduleEnded(const Schedule& s) {
  return s.status == "expired" || s.status == "cancelled" || s.status == "completed";
}

bool ScheduleDaemonOwn(const Schedule& s) { return s.kind == "keepalive" || s.by == "daemon"; }

bool ScheduleDue(const Schedule& s, int64_t now_ms) {
  return s.status == "pending" || (s.status == "scheduled" && s.next_due != 0 && now_ms >= s.next_due);
}

std::string ScheduleRunText(const std::string& heading, const std::string& instruction,
                            const Schedule& s) {
  std::string text = heading + "\n" + instruction;
  if (!ScheduleDaemonOwn(s)) {
    text +=
        "\nWhen the task this schedule exists for is complete, call session_schedule with action "
        "\"stop\" and a short reason.";
  }
  return text;
}

}  // namespace rorara::state
