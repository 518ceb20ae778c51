// Snapshot, encoding, save and pane creation of a store near its limits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/state/model.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

// 32 workspaces sharing `panes` agent panes with notes, spread over tabs of 4.
State BigModel(int panes) {
  State s;
  Settings settings;
  settings.max_panes = 256;
  s.settings = settings;
  for (int w = 0; w < 32; ++w) {
    Workspace ws;
    ws.id = NewId("w");
    ws.name = "workspace " + std::to_string(w);
    ws.cwd = "/src/project-" + std::to_string(w);
    s.workspaces.push_back(std::move(ws));
  }
  for (int i = 0; i < panes; ++i) {
    Workspace& ws = s.workspaces[i % 32];
    if (ws.tabs.empty() || ws.tabs.back().panes.size() >= 4) {
      Tab t;
      t.id = NewId("t");
      t.name = "Fix the login flow " + std::to_string(i);
      t.name_source = "automatic";
      ws.tabs.push_back(std::move(t));
    }
    Pane p;
    p.id = NewId("p");
    p.kind = "agent";
    p.title = "Refactor the settings page and its tests";
    p.status = i < 200 ? "running" : "exited";
    p.parked = p.park_stopped = i >= 200;
    p.cwd = ws.cwd;
    p.cols = 120;
    p.rows = 40;
    p.last_text = "All 42 tests pass; the branch is ready for review.";
    p.own_note = Note{"Waiting on the API review before merging.", 1700000000000};
    AgentInfo a;
    a.vendor = "claude";
    a.model = "claude-model-large";
    a.session_id = NewHexId32();
    a.permission_mode = "default";
    a.turn = "idle";
    a.context_used = 81234;
    a.context_size = 200000;
    a.tokens = 123456;
    a.turns = 17;
    a.cost_usd = 1.25;
    a.queued.push_back(QueuedPrompt{.id = "q1", .text = "Then update the changelog."});
    p.agent = std::move(a);
    ws.tabs.back().panes.push_back(std::move(p));
  }
  return s;
}

void BM_SnapshotRev(benchmark::State& st) {
  auto store = Store::FromState(BigModel(st.range(0)), "", "/home/u");
  for (auto _ : st) benchmark::DoNotOptimize(store->SnapshotRev());
}
BENCHMARK(BM_SnapshotRev)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_SnapshotAndEncode(benchmark::State& st) {
  auto store = Store::FromState(BigModel(st.range(0)), "", "/home/u");
  size_t bytes = 0;
  for (auto _ : st) {
    StateSnapshot snap = store->SnapshotRev();
    auto text = json::Encode(snap.state);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotAndEncode)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Encoding alone, of one snapshot taken beforehand.
void BM_Encode(benchmark::State& st) {
  auto store = Store::FromState(BigModel(st.range(0)), "", "/home/u");
  StateSnapshot snap = store->SnapshotRev();
  for (auto _ : st) benchmark::DoNotOptimize(json::Encode(snap.state));
}
BENCHMARK(BM_Encode)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

std::string TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_state_XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void BM_Save(benchmark::State& st) {
  std::string dir = TempFolder();
  auto store = Store::FromState(BigModel(st.range(0)), dir + "/state.json", "/home/u");
  for (auto _ : st) {
    if (Error err = store->Save()) st.SkipWithError(err.text().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Save)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// CreatePane with its rollback copy (no disk) followed by the delete that makes room again.
void BM_CreatePane(benchmark::State& st) {
  State model = BigModel(st.range(0));
  std::string tab = model.workspaces[0].tabs[0].id;
  auto store = Store::FromState(std::move(model), "", "/home/u");
  for (auto _ : st) {
    auto p = store->CreatePane(tab, PaneSpec{.kind = "terminal"});
    if (!p.ok()) {
      st.SkipWithError(p.error().text().c_str());
      break;
    }
    st.PauseTiming();
    (void)store->DeletePane(p->id);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_CreatePane)->Arg(256)->Arg(1023)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rorara::state
BENCHMARK_MAIN();
