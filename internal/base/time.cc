#include "internal/base/time.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "internal/base/format.h"

namespace rorara {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SysSeconds = std::chrono::time_point<std::chrono::system_clock, seconds>;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The UTC calendar fields of t.
struct Split {
  date::year_month_day ymd;
  int64_t second_of_day;
  int64_t nanos;
};

Split SplitTime(SystemTime t) {
  auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  auto day = std::chrono::floor<days>(ns);
  auto rest = ns - day;
  auto secs = std::chrono::floor<seconds>(rest);
  return {date::year_month_day(date::sys_days(day.time_since_epoch())), secs.count(),
          (rest - secs).count()};
}

std::string FormatFields(const Split& s) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(s.ymd.year()),
                     static_cast<unsigned>(s.ymd.month()), static_cast<unsigned>(s.ymd.day()),
                     s.second_of_day / 3600, s.second_of_day / 60 % 60, s.second_of_day % 60);
}

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parsing time {}: {}", Quote(text), reason);
}

const date::time_zone* AsZone(const void* p) { return static_cast<const date::time_zone*>(p); }

}  // namespace

int64_t UnixMilli(SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixSeconds(SystemTime t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}
SystemTime FromUnixMilli(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }
SystemTime FromUnixSeconds(int64_t s) { return SystemTime(seconds(s)); }

std::string FormatRFC3339(SystemTime t) { return FormatFields(SplitTime(t)) + "Z"; }

std::string FormatRFC3339Nano(SystemTime t) {
  Split s = SplitTime(t);
  std::string out = FormatFields(s);
  if (s.nanos != 0) {
    std::string frac = fmt::format("{:09}", s.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

namespace {

// The leading decimal digits of s as a number; false when it overflows 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > (uint64_t(1) << 63) / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > (uint64_t(1) << 63)) return false;
  }
  out = x;
  s.remove_prefix(i);
  return true;
}

// The leading fraction digits of s: their value (as far as it fits) and the power of ten
// they stand over.
void LeadingFraction(std::string_view& s, uint64_t& out, double& scale) {
  size_t i = 0;
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (uint64_t(1) << 63) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > (uint64_t(1) << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  out = x;
  s.remove_prefix(i);
}

uint64_t DurationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t(60) * 1000000000;
  if (u == "h") return uint64_t(3600) * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return NewError("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  const uint64_t limit = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    const bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return NewError("time: missing unit in duration " + Quote(text));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = DurationUnit(u);
    if (unit == 0) {
      return NewError("time: unknown unit " + Quote(u) + " in duration " + Quote(text));
    }
    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > limit - 1) return invalid();
  return std::chrono::nanoseconds(int64_t(total));
}

std::string FormatStamp(SystemTime t) {
  Split s = SplitTime(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(s.ymd.year()),
                     static_cast<unsigned>(s.ymd.month()), static_cast<unsigned>(s.ymd.day()),
                     s.second_of_day / 3600, s.second_of_day / 60 % 60, s.second_of_day % 60);
}

Result<SystemTime> ParseRFC3339(std::string_view text) {
  const std::string_view s = text;
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return ParseError(text, "not an RFC 3339 time");
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (s[at] == '.') {
    size_t start = ++at;
    int digits = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (at == start) return ParseError(text, "not an RFC 3339 time");
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om)) {
      return ParseError(text, "not an RFC 3339 time");
    }
    if (oh > 23 || om > 59) return ParseError(text, "time zone offset out of range");
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return ParseError(text, "not an RFC 3339 time");
  }
  if (at != s.size()) return ParseError(text, "extra text after the time");
  if (month < 1 || month > 12) return ParseError(text, "month out of range");
  date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (day < 1 || !ymd.ok()) return ParseError(text, "day out of range");
  if (hour > 23) return ParseError(text, "hour out of range");
  if (minute > 59) return ParseError(text, "minute out of range");
  if (second > 59) return ParseError(text, "second out of range");
  int64_t unix_secs = static_cast<int64_t>(date::sys_days(ymd).time_since_epoch().count()) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(seconds(unix_secs) + nanoseconds(nanos)));
}

// The real clock.
namespace {
class SystemClock : public Clock {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point SteadyNow() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool WaitFor(std::stop_token stop, nanoseconds d) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock;  // shared by threads until exit
  return *clock;
}

struct FakeClock::State {
  std::mutex mu;  // guards everything below
  std::condition_variable_any cv;
  SystemTime now;
  nanoseconds elapsed{0};  // since construction, for SteadyNow
  size_t waiters = 0;
};

FakeClock::FakeClock(SystemTime start) : state_(std::make_shared<State>()) { state_->now = start; }

SystemTime FakeClock::Now() {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() {
  std::lock_guard lock(state_->mu);
  // An arbitrary steady origin far from zero, so subtracting intervals stays positive.
  return std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365)) +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(state_->elapsed);
}

void FakeClock::Sleep(nanoseconds d) { Advance(d); }

void FakeClock::Advance(nanoseconds d) {
  if (d <= nanoseconds::zero()) return;
  std::lock_guard lock(state_->mu);
  state_->now += std::chrono::duration_cast<SystemTime::duration>(d);
  state_->elapsed += d;
  state_->cv.notify_all();
}

bool FakeClock::WaitFor(std::stop_token stop, nanoseconds d) {
  std::unique_lock lock(state_->mu);
  if (stop.stop_requested()) return false;
  nanoseconds target = state_->elapsed + d;
  ++state_->waiters;
  state_->cv.notify_all();  // AwaitWaiters
  bool passed = state_->cv.wait(lock, stop, [&] { return state_->elapsed >= target; });
  --state_->waiters;
  return passed;
}

size_t FakeClock::waiters() {
  std::lock_guard lock(state_->mu);
  return state_->waiters;
}

void FakeClock::AwaitWaiters(size_t n) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->waiters >= n; });
}

// Zones.

Zone::Zone() = default;

Zone Zone::UTC() { return Zone(); }

Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return Local();
  if (name.front() == '/' || name.find("..") != std::string_view::npos) {
    return Errorf("invalid time zone name {}", Quote(name));
  }
  try {
    date::get_tzdb();
  } catch (const std::exception& e) {
    return Errorf("time zone database unavailable: {}", e.what());
  }
  try {
    const date::time_zone* tz = date::locate_zone(std::string(name));
    Zone zone;
    zone.name_ = std::string(name);
    zone.tz_ = tz;
    return zone;
  } catch (const std::exception&) {
    return Errorf("unknown time zone {}", name);
  }
}

Zone Zone::Local() {
  if (const char* env = std::getenv("TZ")) {
    std::string_view name = env;
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kDir = "/usr/share/zoneinfo/";
    if (name.substr(0, kDir.size()) == kDir) name.remove_prefix(kDir.size());
    Result<Zone> zone = Load(name);
    return zone.ok() ? *zone : Zone();
  }
  try {
    const date::time_zone* tz = date::current_zone();
    Zone zone;
    zone.name_ = std::string(tz->name());
    zone.tz_ = tz;
    return zone;
  } catch (const std::exception&) {
    return Zone();
  }
}

CivilTime Zone::In(SystemTime t) const {
  CivilTime c;
  auto secs = std::chrono::floor<seconds>(t);
  if (tz_ != nullptr) {
    date::sys_info info = AsZone(tz_)->get_info(SysSeconds(secs));
    c.offset_seconds = static_cast<int>(info.offset.count());
    c.abbreviation = info.abbrev;
  } else {
    c.abbreviation = "UTC";
  }
  Split s = SplitTime(t + seconds(c.offset_seconds));
  c.year = static_cast<int>(s.ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(s.ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(s.ymd.day()));
  c.hour = static_cast<int>(s.second_of_day / 3600);
  c.minute = static_cast<int>(s.second_of_day / 60 % 60);
  c.second = static_cast<int>(s.second_of_day % 60);
  c.nanosecond = static_cast<int>(s.nanos);
  c.weekday = static_cast<int>(date::weekday(date::sys_days(s.ymd)).iso_encoding());
  return c;
}

SystemTime Zone::At(int year, int month, int day, int hour, int minute, int second,
                    int64_t nanosecond) const {
  int64_t months = static_cast<int64_t>(year) * 12 + (month - 1);
  int64_t y = FloorDiv(months, 12);
  int64_t m = months - y * 12 + 1;
  date::year_month_day first{date::year(static_cast<int>(y)), date::month(static_cast<unsigned>(m)),
                             date::day(1)};
  int64_t day_number = date::sys_days(first).time_since_epoch().count() + (day - 1);
  int64_t unix_secs = day_number * 86400 + static_cast<int64_t>(hour) * 3600 +
                      static_cast<int64_t>(minute) * 60 + second +
                      FloorDiv(nanosecond, 1'000'000'000);
  int64_t nanos = nanosecond - FloorDiv(nanosecond, 1'000'000'000) * 1'000'000'000;
  if (tz_ != nullptr) {
    // Go's time.Date: look the wall time up as though it were UTC, and when the instant it
    // gives falls outside that offset's span, take the offset in force at that instant.
    const date::time_zone* tz = AsZone(tz_);
    date::sys_info info = tz->get_info(SysSeconds(seconds(unix_secs)));
    int64_t offset = info.offset.count();
    if (offset != 0) {
      SysSeconds utc(seconds(unix_secs - offset));
      if (utc < info.begin || utc >= info.end) offset = tz->get_info(utc).offset.count();
      unix_secs -= offset;
    }
  }
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(seconds(unix_secs) + nanoseconds(nanos)));
}

Result<std::string> Zone::Format(SystemTime t, std::string_view format) const {
  std::string spec(format);
  auto secs = std::chrono::floor<seconds>(t);
  try {
    if (tz_ == nullptr) return date::format(spec.c_str(), secs);  // %Z reads "UTC"
    return date::format(spec.c_str(), date::make_zoned(AsZone(tz_), secs));
  } catch (const std::exception& e) {
    return Errorf("format time {}: {}", Quote(format), e.what());
  }
}

Result<std::string> FormatInZone(SystemTime t, std::string_view zone, std::string_view format) {
  ASSIGN_OR_RETURN(Zone z, Zone::Load(zone));
  return z.Format(t, format);
}

bool ValidZone(std::string_view zone) { return Zone::Load(zone).ok(); }

}  // namespace rorara

namespace rorara::json {

Error Codec<SystemTime>::Encode(Writer& w, const SystemTime& t) {
  w.String(FormatRFC3339Nano(t));
  return {};
}

Error Codec<SystemTime>::Decode(const Value& v, SystemTime& out, DecodeState& st) {
  if (v.IsNull()) return {};
  if (!v.IsString()) {
    st.WrongType(v, "time");
    return {};
  }
  Result<SystemTime> t = ParseRFC3339(v.String());
  if (!t) return Errorf("parse time {}: {}", Quote(v.String()), t.error());
  out = *t;
  return {};
}

}  // namespace rorara::json
