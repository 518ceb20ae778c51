// Times as the records and messages write them, the injectable clock, and IANA zones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara {

using SystemTime = std::chrono::system_clock::time_point;

// Whole units since the Unix epoch, rounded down (also before 1970).
int64_t UnixMilli(SystemTime t);
int64_t UnixSeconds(SystemTime t);
SystemTime FromUnixMilli(int64_t ms);
SystemTime FromUnixSeconds(int64_t s);

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(SystemTime t);
// Up to nine fraction digits, trailing zeros dropped ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(SystemTime t);
// Reads either form, with "Z" or a numeric offset ("+02:00"); fraction digits beyond nine
// are cut. Refuses out-of-range fields (month 13, 30 February, hour 24, second 60).
Result<SystemTime> ParseRFC3339(std::string_view text);
// A duration as Go writes one: an optional sign, then decimal numbers with optional
// fractions, each followed by a unit ("ns", "us", "µs", "ms", "s", "m", "h"), as in "300ms",
// "-1.5h" or "2h45m"; the bare "0" too. The total must fit in a signed 64-bit count of
// nanoseconds. Refusals read `time: invalid duration "TEXT"` (or missing unit, unknown unit).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "20060102T150405Z" in UTC.
std::string FormatStamp(SystemTime t);

// The clock that drives retries, budgets and rate limits; tests inject a fake.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() = 0;
  // Steady time for intervals.
  virtual std::chrono::steady_clock::time_point SteadyNow() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Waits until d has passed on this clock or stop is requested. True when the time
  // passed, false when stopped. On a fake clock only Advance and Sleep move the time.
  virtual bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) = 0;
};
// The real clock, shared.
Clock& RealClock();

// A clock for tests: time moves only when told. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start);
  SystemTime Now() override;
  // Starts at an arbitrary steady time and moves with Now.
  std::chrono::steady_clock::time_point SteadyNow() override;
  // Advances the time by d instead of waiting (and wakes waiters that are due).
  void Sleep(std::chrono::nanoseconds d) override;
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) override;
  void Advance(std::chrono::nanoseconds d);
  // Threads blocked in WaitFor right now.
  size_t waiters();
  // Blocks until at least n threads are blocked in WaitFor, so a test advances the time
  // only once a background loop is waiting on it.
  void AwaitWaiters(size_t n);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A wall-clock reading in a zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;         // 1 Monday to 7 Sunday
  int offset_seconds = 0;  // east of UTC
  std::string abbreviation;
};

// An IANA zone ("Europe/Berlin") from the system zone database, or UTC. Cheap to copy.
class Zone {
 public:
  Zone();  // UTC

  // "" and "UTC" give UTC; "Local" the machine's zone; other names must be in the
  // database ("unknown time zone Mars/Base").
  static Result<Zone> Load(std::string_view name);
  static Zone UTC();
  // $TZ when set ("" meaning UTC), else the zone of /etc/localtime, else UTC.
  static Zone Local();

  const std::string& name() const { return name_; }
  CivilTime In(SystemTime t) const;
  // The instant at which this zone's wall clock reads the given time. Fields out of range
  // carry over (month 13 is January of the next year, day 0 the last of the month
  // before). A time skipped by a change of offset, or shown twice, resolves the way Go's
  // time.Date does (a skipped 02:30 in Berlin is 03:30 summer time; a doubled one the
  // second, winter-time, reading).
  SystemTime At(int year, int month, int day, int hour, int minute, int second,
                int64_t nanosecond = 0) const;
  // strftime-like specifiers of the date library ("%Y-%m-%d %H:%M", "%a", "%Z").
  Result<std::string> Format(SystemTime t, std::string_view format) const;

 private:
  std::string name_ = "UTC";
  const void* tz_ = nullptr;  // the database's zone; null for UTC
};

// Shorthands of Zone::Load and Zone::Format.
Result<std::string> FormatInZone(SystemTime t, std::string_view zone, std::string_view format);
bool ValidZone(std::string_view zone);

}  // namespace rorara

// A time in a record is RFC 3339 text in UTC with up to nine fraction digits; the zero
// time (the epoch) counts as empty for omission.
template <>
struct rorara::json::Codec<rorara::SystemTime> {
  static Error Encode(Writer& w, const SystemTime& t);
  static Error Decode(const Value& v, SystemTime& out, DecodeState& st);
  static bool IsEmpty(const SystemTime& t) { return t == SystemTime{}; }
};
