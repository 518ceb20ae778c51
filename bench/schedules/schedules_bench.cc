// Daily schedule arithmetic: 10^5 next-occurrence steps over 2000 daily schedules in 50
// zones, then a 1000-step fold of each, beside Python's zoneinfo walking the same steps
// (zoneinfo_walk.py). Reports nanoseconds per step and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/state/schedules/schedules.h"

namespace rorara::state {
namespace {

const char* kZones[] = {
    "Europe/Stockholm", "Europe/London",     "Europe/Berlin",       "Europe/Paris",
    "Europe/Madrid",    "Europe/Rome",       "Europe/Helsinki",     "Europe/Moscow",
    "Europe/Istanbul",  "Europe/Lisbon",     "America/New_York",    "America/Chicago",
    "America/Denver",   "America/Los_Angeles", "America/Anchorage", "America/Sao_Paulo",
    "America/Santiago", "America/Mexico_City", "America/Halifax",   "America/St_Johns",
    "America/Bogota",   "America/Havana",    "Pacific/Honolulu",    "Pacific/Auckland",
    "Pacific/Chatham",  "Pacific/Apia",      "Australia/Sydney",    "Australia/Adelaide",
    "Australia/Perth",  "Australia/Lord_Howe", "Asia/Tokyo",        "Asia/Shanghai",
    "Asia/Kolkata",     "Asia/Kathmandu",    "Asia/Tehran",         "Asia/Dubai",
    "Asia/Jerusalem",   "Asia/Beirut",       "Asia/Singapore",      "Asia/Seoul",
    "Africa/Cairo",     "Africa/Casablanca", "Africa/Johannesburg", "Africa/Lagos",
    "Africa/Nairobi",   "Atlantic/Azores",   "Atlantic/Reykjavik",  "Etc/GMT+2",
    "UTC",              "America/Asuncion"};

struct Daily {
  Zone zone;
  int hour, minute;
  std::vector<int> days;
  Schedule record;
};

std::vector<Daily> Schedules() {
  std::vector<Daily> out;
  for (int i = 0; i < 2000; ++i) {
    Daily d{Zone::Load(kZones[i % 50]).value(), (i * 7) % 24, (i * 13) % 60, {}, {}};
    if (i % 3 == 0) d.days = {1 + i % 7, 1 + (i + 2) % 7};
    std::sort(d.days.begin(), d.days.end());
    d.record.kind = "daily";
    d.record.zone = kZones[i % 50];
    char at[6];
    std::snprintf(at, sizeof at, "%02d:%02d", d.hour, d.minute);
    d.record.at = at;
    d.record.weekdays = d.days;
    out.push_back(std::move(d));
  }
  return out;
}

double PythonNsPerStep() {
  std::string zones;
  for (const char* z : kZones) zones += (zones.empty() ? "" : ",") + std::string(z);
  std::string cmd =
      "python3 " + std::string(RORARA_BENCH_DIR) + "/zoneinfo_walk.py '" + zones + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  char buf[64] = {};
  double ns = 0;
  if (std::fgets(buf, sizeof buf, f) != nullptr) ns = std::atof(buf);
  ::pclose(f);
  return ns;
}

void BM_DailyWalk(benchmark::State& state) {
  std::vector<Daily> all = Schedules();
  const SystemTime start = ParseRFC3339("2025-03-05T07:59:59Z").value();
  int64_t steps = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int k = 0; k < 100000; ++k) {
      const Daily& d = all[k % all.size()];
      benchmark::DoNotOptimize(NextDailyOnDays(start + std::chrono::minutes(k), d.hour,
                                               d.minute, d.zone, d.days));
    }
    for (Daily& d : all) {
      Schedule s = d.record;
      s.next_due = UnixMilli(NextDailyOnDays(start, d.hour, d.minute, d.zone, d.days));
      FoldSchedule(s, INT64_MAX / 2);  // bounded at 1000 steps
      benchmark::DoNotOptimize(s.next_due);
    }
    steps += 100000 + 1000 * static_cast<int64_t>(all.size());
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(steps);
  state.counters["steps"] = benchmark::Counter(static_cast<double>(steps));
  state.counters["ns_per_step"] = benchmark::Counter(
      static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  static const double python = PythonNsPerStep();
  state.counters["python_ns_per_step"] = python;
  state.counters["python_ratio"] = ns > 0 ? python / ns : 0;
}
BENCHMARK(BM_DailyWalk)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace rorara::state

BENCHMARK_MAIN();
