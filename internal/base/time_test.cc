#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace rorara {
namespace {

using namespace std::chrono_literals;

SystemTime FromUnixNanos(int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}
int64_t UnixNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int64_t kRef = 1136214245;  // 2006-01-02T15:04:05Z

TEST(TimeTest, UnixUnitsRoundDown) {
  EXPECT_EQ(UnixMilli(FromUnixMilli(1700000000123)), 1700000000123);
  EXPECT_EQ(UnixSeconds(FromUnixMilli(1700000000999)), 1700000000);
  EXPECT_EQ(UnixMilli(FromUnixNanos(-1)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixMilli(-1)), -1);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(kRef)), kRef);
}

TEST(TimeTest, FormatsRFC3339AndStamp) {
  struct Case {
    int64_t nanos;
    const char* whole;
    const char* nano;
  };
  const Case cases[] = {
      {kRef * 1'000'000'000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {kRef * 1'000'000'000 + 500'000'000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {kRef * 1'000'000'000 + 999'999'999, "2006-01-02T15:04:05Z",
       "2006-01-02T15:04:05.999999999Z"},
      {kRef * 1'000'000'000 + 120'000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.00012Z"},
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-1'000'000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {951782400LL * 1'000'000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SystemTime t = FromUnixNanos(c.nanos);
    EXPECT_EQ(FormatRFC3339(t), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    Result<SystemTime> back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(UnixNanos(*back), c.nanos) << c.nano;
  }
  EXPECT_EQ(FormatStamp(FromUnixNanos(kRef * 1'000'000'000 + 999'000'000)), "20060102T150405Z");
}

TEST(TimeTest, ParsesOffsetsAndRefusesBadTimes) {
  struct Good {
    const char* text;
    int64_t nanos;
  };
  const Good good[] = {
      {"2006-01-02T15:04:05Z", kRef * 1'000'000'000},
      {"2006-01-02T17:04:05+02:00", kRef * 1'000'000'000},
      {"2006-01-02T09:34:05-05:30", kRef * 1'000'000'000},
      {"2006-01-02T15:04:05.1234567891Z", kRef * 1'000'000'000 + 123'456'789},  // cut at nine
      {"2006-01-02T15:04:05.01+00:00", kRef * 1'000'000'000 + 10'000'000},
  };
  for (const Good& g : good) {
    Result<SystemTime> t = ParseRFC3339(g.text);
    ASSERT_TRUE(t.ok()) << g.text << ": " << t.error().text();
    EXPECT_EQ(UnixNanos(*t), g.nanos) << g.text;
  }
  struct Bad {
    const char* text;
    const char* reason;
  };
  const Bad bad[] = {
      {"", "not an RFC 3339 time"},
      {"2006-01-02 15:04:05Z", "not an RFC 3339 time"},
      {"2006-01-02T15:04:05", "not an RFC 3339 time"},
      {"2006-01-02T15:04:05z", "not an RFC 3339 time"},
      {"2006-01-02T15:04:05.Z", "not an RFC 3339 time"},
      {"2006-01-02T15:04:05+0200", "not an RFC 3339 time"},
      {"2006-01-02T15:04:05Zjunk", "extra text after the time"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2006-02-29T15:04:05Z", "day out of range"},
      {"2006-01-00T15:04:05Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:05Z", "minute out of range"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"2006-01-02T15:04:05+24:00", "time zone offset out of range"},
  };
  for (const Bad& b : bad) {
    Result<SystemTime> t = ParseRFC3339(b.text);
    ASSERT_FALSE(t.ok()) << b.text;
    EXPECT_EQ(t.error().text(), fmt::format("parsing time \"{}\": {}", b.text, b.reason));
  }
}

TEST(FakeClockTest, SleepAdvancesAndWaitersWakeOnAdvanceOrStop) {
  FakeClock clock(FromUnixSeconds(kRef));
  auto steady = clock.SteadyNow();
  clock.Sleep(90s);
  EXPECT_EQ(UnixSeconds(clock.Now()), kRef + 90);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);

  std::optional<bool> woke;
  std::thread waiter([&] { woke = clock.WaitFor({}, 10s); });
  clock.AwaitWaiters(1);
  clock.Advance(9s);  // not yet due
  EXPECT_EQ(clock.waiters(), 1u);
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(woke, true);

  std::stop_source stop;
  std::thread stopped([&] { woke = clock.WaitFor(stop.get_token(), 1h); });
  clock.AwaitWaiters(1);
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(woke, false);
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_TRUE(RealClock().WaitFor({}, 1ms));
}

TEST(ZoneTest, OffsetsAcrossTheYearAndWallTimes) {
  Result<Zone> berlin = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().text();
  EXPECT_EQ(berlin->name(), "Europe/Berlin");

  // 2025-07-01T10:00:00Z and 2025-01-15T10:00:00Z.
  CivilTime summer = berlin->In(FromUnixSeconds(1751364000));
  EXPECT_EQ(summer.offset_seconds, 7200);
  EXPECT_EQ(summer.abbreviation, "CEST");
  EXPECT_EQ(summer.hour, 12);
  EXPECT_EQ(summer.weekday, 2);  // Tuesday
  CivilTime winter = berlin->In(FromUnixSeconds(1736935200));
  EXPECT_EQ(winter.offset_seconds, 3600);
  EXPECT_EQ(winter.abbreviation, "CET");
  EXPECT_EQ(winter.hour, 11);

  EXPECT_EQ(berlin->At(2025, 7, 1, 12, 0, 0), FromUnixSeconds(1751364000));
  EXPECT_EQ(berlin->At(2025, 1, 15, 11, 0, 0), FromUnixSeconds(1736935200));
  // Fields carry over: the 32nd of December is the 1st of January.
  EXPECT_EQ(berlin->At(2024, 12, 32, 9, 0, 0), berlin->At(2025, 1, 1, 9, 0, 0));
  EXPECT_EQ(berlin->At(2025, 13, 0, 9, 0, 0), berlin->At(2025, 12, 31, 9, 0, 0));
  // 2025-03-30 02:30 does not exist (clocks go 02:00 -> 03:00 at 01:00Z): 01:30Z.
  EXPECT_EQ(berlin->At(2025, 3, 30, 2, 30, 0), FromUnixSeconds(1743298200));
  // 2025-10-26 02:30 happens twice (00:30Z and 01:30Z): the second.
  EXPECT_EQ(berlin->At(2025, 10, 26, 2, 30, 0), FromUnixSeconds(1761442200));

  Result<std::string> shown =
      berlin->Format(FromUnixSeconds(1740992400) + 500ms, "%Y-%m-%d %H:%M:%S %a %Z");
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  EXPECT_EQ(*shown, "2025-03-03 10:00:00 Mon CET");

  Result<std::string> ny =
      FormatInZone(FromUnixSeconds(1751364000), "America/New_York", "%H:%M %Z");
  ASSERT_TRUE(ny.ok());
  EXPECT_EQ(*ny, "06:00 EDT");
}

TEST(ZoneTest, NamesThatAreRefusedOrSpecial) {
  for (const char* name :
       {"Mars/Olympus_Mons", "../../etc/passwd", "/etc/localtime", "europe/berlin"}) {
    EXPECT_FALSE(Zone::Load(name).ok()) << name;
    EXPECT_FALSE(ValidZone(name)) << name;
  }
  EXPECT_EQ(Zone::Load("Mars/Olympus_Mons").error().text(), "unknown time zone Mars/Olympus_Mons");
  for (const char* name : {"", "UTC"}) {
    Result<Zone> utc = Zone::Load(name);
    ASSERT_TRUE(utc.ok());
    EXPECT_EQ(utc->name(), "UTC");
    EXPECT_EQ(utc->In(FromUnixSeconds(kRef)).hour, 15);
    EXPECT_EQ(*utc->Format(FromUnixSeconds(kRef), "%H:%M %Z"), "15:04 UTC");
  }

  const char* saved = std::getenv("TZ");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(Zone::Local().name(), "Asia/Tokyo");
  EXPECT_EQ(Zone::Load("Local")->name(), "Asia/Tokyo");
  setenv("TZ", ":/usr/share/zoneinfo/Europe/Paris", 1);
  EXPECT_EQ(Zone::Local().name(), "Europe/Paris");
  setenv("TZ", "", 1);
  EXPECT_EQ(Zone::Local().name(), "UTC");
  if (old)
    setenv("TZ", old->c_str(), 1);
  else
    unsetenv("TZ");
}

}  // namespace
}  // namespace rorara

namespace rorara {
namespace {

struct Stamped {
  SystemTime at{};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("at", &Stamped::at, json::kOmitEmpty));
  }
};

TEST(TimeJsonTest, WritesRfc3339AndLeavesOutZero) {
  EXPECT_EQ(*json::Encode(Stamped{}), "{}");
  Stamped s{FromUnixMilli(1773480600500)};
  Result<std::string> text = json::Encode(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"at":"2026-03-14T09:30:00.5Z"})");
  Stamped back;
  ASSERT_FALSE(json::Decode(*text, back));
  EXPECT_EQ(back.at, s.at);
  EXPECT_TRUE(json::Decode(R"({"at":"yesterday"})", back));
}

TEST(DurationTest, ParsesGoDurationsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    int64_t ns;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"-0", 0},
           {"90s", 90'000'000'000},
           {"300ms", 300'000'000},
           {"1.5h", 5'400'000'000'000},
           {"2h45m", 9'900'000'000'000},
           {"-1.5s", -1'500'000'000},
           {"+.5s", 500'000'000},
           {"1\u00b5s", 1000},
           {"1us2ns", 1002},
           {"9223372036854775807ns", INT64_MAX},
           {"-9223372036854775808ns", INT64_MIN},
       }) {
    Result<std::chrono::nanoseconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  for (std::string_view bad : {"", "90", "s", ".s", "1.5", "1d", "1 s", "-",
                               "9223372036854775808ns", "3000000h", "1e3s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("90").error().text(), R"(time: missing unit in duration "90")");
  EXPECT_EQ(ParseDuration("1d").error().text(), R"(time: unknown unit "d" in duration "1d")");
}

}  // namespace
}  // namespace rorara
