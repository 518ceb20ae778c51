// The transcript replay against its floor: ReadHistoryBounded of a 20000-line, 8 MiB
// transcript, and the same file split into lines and parsed by the project's JSON reader
// and nothing else. The ratio of the two is the cost of turning lines into events.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/transcript.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/json.h"

namespace {

namespace fs = std::filesystem;
using rorara::agent::claude::Adapter;
using rorara::agent::claude::ProjectDirName;

struct Fixture {
  fs::path root = fs::temp_directory_path() / ("rorara_transcript_bench_" + std::to_string(::getpid()));
  std::string cwd = "/work/project";
  std::string file;
  Adapter adapter;

  Fixture() {
    fs::create_directories(root / ProjectDirName(cwd));
    adapter.projects_root = root.string();
    file = (root / ProjectDirName(cwd) / "S.jsonl").string();
    std::ofstream out(file);
    // 20000 lines, about 8 MiB: turns of a prompt, a reply and a tool call with its result.
    const std::string pad(280, 'w');
    for (int i = 0; i < 20000; ++i) {
      std::string id = "u" + std::to_string(i);
      switch (i % 4) {
        case 0:
          out << R"({"type":"user","uuid":")" << id
              << R"(","timestamp":"2026-03-01T10:00:00.000Z","message":{"role":"user","content":"Prompt )"
              << pad << R"("}})";
          break;
        case 1:
          out << R"({"type":"assistant","uuid":")" << id
              << R"(","timestamp":"2026-03-01T10:00:01.000Z","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")"
              << pad << R"("},{"type":"tool_use","id":"c)" << i
              << R"(","name":"Bash","input":{"command":"ls -la"}}]}})";
          break;
        case 2:
          out << R"({"type":"user","uuid":")" << id
              << R"(","timestamp":"2026-03-01T10:00:02.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c)"
              << i - 1 << R"(","content":")" << pad << R"("}]}})";
          break;
        default:
          out << R"({"type":"assistant","uuid":")" << id
              << R"(","timestamp":"2026-03-01T10:00:03.000Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":")"
              << pad << R"("}]}})";
      }
      out << "\n";
    }
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& Shared() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_ReadHistoryBounded(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto r = f.adapter.ReadHistoryBounded(f.cwd, "S");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(f.file)));
}
BENCHMARK(BM_ReadHistoryBounded)->Unit(benchmark::kMillisecond);

void BM_SplitAndParseFloor(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::ifstream in(f.file, std::ios::binary);
    std::string line;
    size_t ok = 0;
    while (std::getline(in, line)) ok += rorara::json::Document::Parse(line).ok();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(f.file)));
}
BENCHMARK(BM_SplitAndParseFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
