// Times as the records and messages write them, and the injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara {

using SystemTime = std::chrono::system_clock::time_point;

int64_t UnixMilli(SystemTime t);
int64_t UnixSeconds(SystemTime t);
SystemTime FromUnixMilli(int64_t ms);
SystemTime FromUnixSeconds(int64_t s);

// "2006-01-02T15:04:05Z" in UTC, whole seconds.
std::string FormatRFC3339(SystemTime t);
// Up to nine fraction digits, trailing zeros dropped ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339Nano(SystemTime t);
// Reads either form, with "Z" or a numeric offset.
Result<SystemTime> ParseRFC3339(std::string_view text);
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
};
// The real clock, shared.
Clock& RealClock();

// A clock for tests: time moves only when told.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start);
  SystemTime Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  // Advances the time by d instead of waiting.
  void Sleep(std::chrono::nanoseconds d) override;
  void Advance(std::chrono::nanoseconds d);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// IANA zones ("Europe/Berlin"), through the zone database.
Result<std::string> FormatInZone(SystemTime t, std::string_view zone, std::string_view format);
bool ValidZone(std::string_view zone);

}  // namespace rorara
