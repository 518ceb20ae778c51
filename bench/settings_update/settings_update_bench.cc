// A one-key settings.update beside a tab.rename on the built daemon: each stores one change,
// saves the state file and broadcasts the state, so the two should cost about the same.
// Both run alternately in one benchmark, so machine noise falls on both alike; the counters
// are their p50 and p99 in microseconds and the ratios settings.update / tab.rename.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "internal/daemontest/daemontest.h"

namespace {

using namespace rorara;
using rorara::cmd::Control;
using rorara::cmd::Field;

constexpr char kTab[] = "t_000000000001";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_SettingsUpdateBesideTabRename(benchmark::State& state) {
  daemontest::TempDir dir;
  daemontest::Daemon d(RORARA_BINARY, dir.path());
  std::filesystem::create_directories(std::filesystem::path(d.StatePath()).parent_path());
  std::ofstream(d.StatePath())
      << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":"/tmp","tabs":[{"id":")"
      << kTab << R"(","name":"main","panes":[]}]}]})";
  if (!d.Start()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  Control c(d.port());
  std::vector<double> settings, rename;
  int64_t i = 0;
  for (auto _ : state) {
    const bool on = (i++ % 2) == 0;
    auto t0 = std::chrono::steady_clock::now();
    std::string r = c.Request(std::string(R"({"type":"settings.update","auto_restart":)") +
                              (on ? "false" : "true") + "}");
    auto t1 = std::chrono::steady_clock::now();
    std::string r2 = c.Request(R"({"type":"tab.rename","tab_id":")" + std::string(kTab) +
                               R"(","name":")" + (on ? "one" : "two") + R"("})");
    auto t2 = std::chrono::steady_clock::now();
    if (Field(r, {"type"}) != "ok" || Field(r2, {"type"}) != "ok") {
      state.SkipWithError(("refused: " + r + " " + r2).c_str());
      break;
    }
    settings.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    rename.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double s50 = Percentile(settings, 0.5), s99 = Percentile(settings, 0.99);
  const double r50 = Percentile(rename, 0.5), r99 = Percentile(rename, 0.99);
  state.counters["settings_p50_us"] = s50;
  state.counters["settings_p99_us"] = s99;
  state.counters["rename_p50_us"] = r50;
  state.counters["rename_p99_us"] = r99;
  state.counters["p50_ratio"] = r50 > 0 ? s50 / r50 : 0;
  state.counters["p99_ratio"] = r99 > 0 ? s99 / r99 : 0;
}
BENCHMARK(BM_SettingsUpdateBesideTabRename)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
