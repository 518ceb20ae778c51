// A text turn of the real agent CLIs (pinned under conformance/) on the scripted model
// endpoint, through the daemon and alone, for each CLI that is installed:
//  - BM_TextTurn/<vendor>: the median of 10 of each of
//      alone_ms   the CLI run alone for one prompt (claude -p, codex exec) until it exits;
//      daemon_ms  pane.create with that prompt until turn.finished reaches the client, which
//                 like the lone run includes the CLI's start;
//      added_ms   daemon_ms - alone_ms, the daemon's added latency per turn;
//      warm_ms    a further prompt to a running pane until turn.finished.
// A CLI that is not installed is left out with a line saying so.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/real_cli_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "internal/daemontest/daemontest.h"

namespace {

namespace fs = std::filesystem;
using namespace rorara;
using namespace rorara::cmd;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 10;
constexpr char kPrompt[] = "Say the scripted greeting.";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Reads the pane stream until the turn ends; false when it does not within two minutes.
bool TurnFinished(Stream& s) {
  return s.Type("turn.finished", std::chrono::minutes(2)).has_value();
}

void BM_TextTurn(benchmark::State& state, const std::string& vendor) {
  for (auto _ : state) {
    daemontest::TempDir dir("rorara_bench_realcli");
    const std::string work = dir.path() + "/work";
    fs::create_directories(work);
    ModelEndpoint endpoint(
        std::string(RORARA_SOURCE_DIR) + "/conformance/scripts/" + vendor + ".json", dir.path());
    std::string why;
    if (!endpoint.Started(&why)) {
      state.SkipWithError(("the model endpoint did not start: " + why).c_str());
      return;
    }
    std::vector<std::string> env = RealCliEnv(vendor, dir.path(), endpoint.Url());

    std::vector<double> alone;
    for (int i = 0; i < kSamples; ++i) {
      std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work};
      for (const std::string& a : CliAlone(vendor, kPrompt)) argv.push_back(a);
      auto t0 = Clock::now();
      daemontest::Child cli(argv, env);
      int status = cli.Wait();
      alone.push_back(Ms(Clock::now() - t0));
      if (status != 0 ||
          (cli.out() + cli.err()).find("Hello from the scripted model.") == std::string::npos) {
        state.SkipWithError((vendor + " alone did not answer: " + cli.out() + cli.err()).c_str());
        return;
      }
    }

    daemontest::Daemon d(RORARA_BINARY, dir.path(), env);
    std::ofstream(d.StatePath())
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":)"
        << Quoted(work) << R"(,"tabs":[{"id":")" << kTab << R"(","name":"main","panes":[]}]}]})";
    if (!d.Start()) {
      state.SkipWithError(("the daemon did not start: " + d.child().err()).c_str());
      return;
    }
    Control c(d.port());
    std::vector<double> cold, warm;
    for (int i = 0; i < kSamples; ++i) {
      auto t0 = Clock::now();
      std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                R"(","kind":"agent","agent":{"vendor":")" + vendor +
                                R"("},"first_message":)" + Quoted(kPrompt) + "}");
      std::string id = Field(r, {"result", "pane", "id"});
      Stream s;
      if (id.empty() || s.Open(d.port(), id) != 101 || !TurnFinished(s)) {
        state.SkipWithError(("no turn through the daemon: " + r + d.child().err()).c_str());
        return;
      }
      cold.push_back(Ms(Clock::now() - t0));
      // The same pane again, its CLI already running.
      auto t1 = Clock::now();
      s.Send(R"({"type":"send","text":)" + Quoted(kPrompt) + "}");
      if (!TurnFinished(s)) {
        state.SkipWithError("no second turn through the daemon");
        return;
      }
      warm.push_back(Ms(Clock::now() - t1));
      (void)c.Request(R"({"type":"pane.close","pane_id":")" + id + "\"}");
    }
    state.counters["alone_ms"] = Median(alone);
    state.counters["daemon_ms"] = Median(cold);
    state.counters["added_ms"] = Median(cold) - Median(alone);
    state.counters["warm_ms"] = Median(warm);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const std::string vendor : {"claude", "codex"}) {
    if (PinnedCli(vendor).empty()) {
      std::cout << "bench_realcli: BM_TextTurn/" << vendor
                << " left out: " << NotInstalledNote(vendor) << "\n";
      continue;
    }
    benchmark::RegisterBenchmark(("BM_TextTurn/" + vendor).c_str(), BM_TextTurn, vendor)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
