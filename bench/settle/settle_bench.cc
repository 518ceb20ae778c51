// pane.settle on a state of 200 agent panes: the round trip from the request to its answer
// over the control protocol (the save and the state.changed that precedes the answer
// included), the store's settle alone (its one save), and the floor of writing the same state
// document once in this process (serialise, write, fsync, rename). Each settle row reports
// floor_ratio, its time over the floor's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/control/loopback_daemon.h"
#include "internal/base/ids.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/statefile.h"
#include "internal/state/store.h"

namespace {

using namespace rorara;
using rorara::bench::Client;
using rorara::bench::Daemon;

constexpr int kPanes = 200;

// 8 workspaces with tabs of 5 idle agent panes each, all running.
state::State Model() {
  state::State s;
  for (int w = 0; w < 8; ++w) {
    state::Workspace ws;
    ws.id = NewId("w");
    ws.name = "project " + std::to_string(w);
    ws.cwd = "/src/project-" + std::to_string(w);
    s.workspaces.push_back(std::move(ws));
  }
  for (int i = 0; i < kPanes; ++i) {
    state::Workspace& ws = s.workspaces[i % 8];
    if (ws.tabs.empty() || ws.tabs.back().panes.size() >= 5) {
      state::Tab t;
      t.id = NewId("t");
      t.name = "Work item " + std::to_string(i);
      ws.tabs.push_back(std::move(t));
    }
    state::Pane p;
    p.id = NewId("p");
    p.kind = std::string(state::kKindAgent);
    p.title = "Port the settings page to the new layout";
    p.status = "running";
    p.cwd = ws.cwd;
    p.cols = 120;
    p.rows = 40;
    p.last_text = "The tests pass; the branch is ready for review.";
    p.last_viewed_at = 1700000000;
    state::AgentInfo a;
    a.vendor = "claude";
    a.model = "claude-model-large";
    a.session_id = NewHexId32();
    a.permission_mode = "manual";
    a.turn = "idle";
    a.turns = 12;
    p.agent = std::move(a);
    ws.tabs.back().panes.push_back(std::move(p));
  }
  return s;
}

std::string TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_settle_XXXXXX").string();
  return mkdtemp(tmpl.data());
}

double floor_ns = 0;  // the save floor's mean, for the settle row's ratio

void BM_StateSaveFloor(benchmark::State& st) {
  const std::string dir = TempFolder();
  auto store = state::Store::FromState(Model(), "", "/home/u");
  const state::State doc = store->SnapshotRev().state;
  const std::string path = dir + "/state.json";
  auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : st) {
    if (Error err = state::SaveState(path, doc, {})) st.SkipWithError(err.text().c_str());
    ++n;
  }
  floor_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                 .count() /
             static_cast<double>(n ? n : 1);
  st.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateSaveFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Settles and unsettles one pane in turn: every request changes the mark, so every one saves.
void BM_SettleRoundTrip(benchmark::State& st) {
  const std::string dir = TempFolder();
  state::State model = Model();
  const std::string pane = model.workspaces[0].tabs[0].panes[0].id;
  auto store = state::Store::FromState(std::move(model), dir + "/state.json", "/home/u");
  if (Error err = store->Save()) {
    st.SkipWithError(err.text().c_str());
    return;
  }
  {
    Daemon d(std::move(store));
    Client c(d.port());
    c.Send(R"({"id":1,"type":"hello","protocols":[2]})");
    c.Answer();
    const std::string settle[2] = {
        R"({"id":2,"type":"pane.settle","pane_id":")" + pane + R"(","settled":true})",
        R"({"id":3,"type":"pane.settle","pane_id":")" + pane + R"(","settled":false})"};
    int i = 0;
    auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : st) {
      c.Send(settle[i ^= 1]);
      std::string answer = c.Answer();
      if (answer.find("\"error\"") != std::string::npos) {
        st.SkipWithError(answer.c_str());
        break;
      }
      ++n;
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
            .count() /
        static_cast<double>(n ? n : 1);
    if (floor_ns > 0) st.counters["floor_ratio"] = ns / floor_ns;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettleRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The store's settle by the person with its save, without the protocol and the broadcast.
void BM_SettleInStore(benchmark::State& st) {
  const std::string dir = TempFolder();
  state::State model = Model();
  const std::string pane = model.workspaces[0].tabs[0].panes[0].id;
  auto store = state::Store::FromState(std::move(model), dir + "/state.json", "/home/u");
  bool settled = false;
  auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : st) {
    settled = !settled;
    auto changed = store->SettlePaneBy(pane, settled, std::chrono::system_clock::now(), "person");
    if (!changed.ok() || !*changed) {
      st.SkipWithError("the settle changed nothing");
      break;
    }
    ++n;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(n ? n : 1);
  if (floor_ns > 0) st.counters["floor_ratio"] = ns / floor_ns;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettleInStore)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
