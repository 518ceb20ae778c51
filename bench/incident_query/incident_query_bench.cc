// One incidents query (severity "error") over a full store: six files of 2 MiB, the most the
// store keeps. Beside it, in the same run and over the same files, `jq -c
// 'select(.severity=="error")'` and `grep -c`; the ratios say what the query's checks of
// every line cost over a plain filter and a plain scan.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/diagnostics/store.h"

namespace rorara::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr int kSamples = 10;

struct Fixture {
  std::string root, dir, files;
  std::shared_ptr<Store> store;
  Fixture() {
    char tmpl[] = "/tmp/rorara_bench_incidents_XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = root + "/incidents";
    fs::create_directories(dir);
    const char* severities[] = {"error", "warning", "fatal"};
    int n = 0;
    for (std::string set : {"incidents.jsonl", "clients.jsonl"}) {
      for (std::string gen : {".2", ".1", ""}) {
        std::string path = dir + "/" + set + gen;
        std::ofstream out(path, std::ios::binary);
        int64_t size = 0;
        while (size < kMaxFileBytes - 1024) {
          char id[16];
          std::snprintf(id, sizeof id, "inc_%010d", n);
          std::string line;
          if (set == "clients.jsonl") {
            line = std::string(R"({"id":")") + id +
                   R"(","at":"2026-10-26T09:00:00.5Z","source":"client","severity":")" +
                   severities[n % 3] +
                   R"(","category":"control","code":"request_refused","stage":"request",)"
                   R"("errorType":"TypeError","window":{"label":"main","run":"abcd1234"},)"
                   R"("versions":{"client":"1.2.3","daemon":"1.0.0"},"reason":"timeout",)"
                   R"("timings":{"requestId":12,"connection":"0a1b2c3d4e5f","queuedMs":3},)"
                   R"("received_at":"2026-10-26T09:00:01.000Z","via":{"transport":"loopback"},)"
                   R"("correlation_id":"req:0a1b2c3d4e5f:12"})";
          } else {
            line = std::string(R"({"id":")") + id +
                   R"(","at":"2026-10-26T09:00:00.000Z","source":"daemon","severity":")" +
                   severities[n % 3] +
                   R"(","category":"pane","code":"spawn_failed","stage":"runtime",)"
                   R"("versions":{"daemon":"1.0.0"},"pane_id":"p_1","workspace_id":"w_1",)"
                   R"("message":"claude spawn failed: claude not found. Looked on PATH"})";
          }
          line += "\n";
          out << line;
          size += static_cast<int64_t>(line.size());
          ++n;
        }
        files += " " + path;
      }
    }
    Options o;
    o.home = "";
    store = Store::Open(root, o);
  }
  ~Fixture() {
    store->Close();
    fs::remove_all(root);
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

Query ErrorQuery() {
  Query q;
  q.severity = "error";
  q.known_request = [](std::string_view) { return true; };
  return q;
}

template <class F>
double MedianMs(F run) {
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void BM_IncidentQuery(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    Page p = f.store->Query(ErrorQuery());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_IncidentQuery)->Unit(benchmark::kMillisecond);

// The query beside jq and grep over the same files, as medians of single runs.
void BM_IncidentQueryRatios(benchmark::State& state) {
  Fixture& f = Shared();
  std::string jq = "jq -c 'select(.severity==\"error\")'" + f.files + " >/dev/null";
  std::string grep = "grep -c '\"severity\":\"error\"'" + f.files + " >/dev/null";
  for (auto _ : state) {
    double query = MedianMs([&] { benchmark::DoNotOptimize(f.store->Query(ErrorQuery())); });
    double jq_ms = MedianMs([&] { (void)std::system(jq.c_str()); });
    double grep_ms = MedianMs([&] { (void)std::system(grep.c_str()); });
    state.counters["query_ms"] = query;
    state.counters["jq_ms"] = jq_ms;
    state.counters["grep_ms"] = grep_ms;
    state.counters["query_over_jq"] = query / jq_ms;
    state.counters["query_over_grep"] = query / grep_ms;
  }
}
BENCHMARK(BM_IncidentQueryRatios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rorara::diagnostics

BENCHMARK_MAIN();
