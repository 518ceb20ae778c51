// Agent events from a CLI to the pane's log: a fake CLI floods text deltas through the
// adapter's parser and event queue into an event log with one and ten subscribers, beside
// the parser alone; and the memory a full log of 5000 entries holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/parser.h"
#include "internal/agent/log.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"

namespace {

using namespace rorara;
using namespace rorara::agent;

constexpr char kDelta[] =
    R"({"type":"stream_event","session_id":"9c8b7a65-4321-4fed-8cba-0123456789ab",)"
    R"("parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,)"
    R"("delta":{"type":"text_delta","text":"Hello, world. "}}})";

void BM_ParseDelta(benchmark::State& state) {
  claude::Parser p;
  for (auto _ : state) benchmark::DoNotOptimize(p.Parse(kDelta));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseDelta);

// One run of the fake: `lines` deltas through parser, queue and log.
void BM_FloodToLog(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int lines = 200000;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bench-agent-" + std::to_string(::getpid()));
  fs::create_directories(dir / "work");
  std::ofstream(dir / "script.json") << R"({"on_start": [{"flood": {"count": )" << lines
                                     << R"(, "line": )" << kDelta << R"(}}, {"exit": 0}]})";
  claude::Adapter adapter;
  adapter.binary = RORARA_FAKE_CLAUDE;
  adapter.environ = {"PATH=/usr/local/bin:/usr/bin:/bin",
                     "FAKE_CLAUDE_SCRIPT=" + (dir / "script.json").string()};
  Spec spec;
  spec.cwd = (dir / "work").string();
  int64_t events = 0;
  for (auto _ : state) {
    Log log(kLogMaxEvents, kLogMaxBytes);
    std::vector<std::thread> readers;
    std::vector<int64_t> seen(static_cast<size_t>(subscribers), 0);
    for (int i = 0; i < subscribers; ++i) {
      // The pane stream's buffer; a reader that falls that far behind is dropped.
      std::shared_ptr<LogSub> sub = log.Subscribe(1024);
      readers.emplace_back([sub, n = &seen[static_cast<size_t>(i)]] {
        while (sub->c->Recv()) ++*n;
      });
    }
    const int64_t before = events;
    Result<std::shared_ptr<Session>> s = adapter.Start(Context::Background(), spec);
    if (!s.ok()) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    Receiver<Event> q = (*s)->Events();
    while (std::optional<Event> ev = q.Recv()) {
      log.Append(std::move(*ev));
      ++events;
    }
    (void)(*s)->Close();
    log.Close();
    for (std::thread& t : readers) t.join();
    int dropped = 0;
    for (int64_t n : seen) dropped += n < events - before;
    state.counters["dropped_subscribers"] = dropped;
  }
  state.SetItemsProcessed(events);
  fs::remove_all(dir);
}
BENCHMARK(BM_FloodToLog)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t HeapInUse() { return mallinfo2().uordblks; }

// A full log of typical entries: streamed text deltas, final messages, tool calls and
// results.
void BM_FullLogMemory(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto log = std::make_unique<Log>(kLogMaxEvents, kLogMaxBytes);
    for (int i = 0; i < kLogMaxEvents; ++i) {
      Event ev;
      ev.at = 1700000000000 + i;
      switch (i % 4) {
        case 0:
          ev.type = "message.assistant";
          ev.blocks.push_back(Block{"text", "Hello, world. ", 0});
          ev.streaming = true;
          break;
        case 1:
          ev.type = "tool.call";
          ev.call_id = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
          ev.name = "Bash";
          ev.summary = "ls -la";
          ev.input = {{"command", json::Raw{R"("ls -la")"}}};
          break;
        case 2:
          ev.type = "tool.result";
          ev.call_id = "toolu_01ABCDEFGHIJKLMNOPQRSTUV";
          ev.ok = true;
          ev.output = std::string(200, 'o');
          break;
        default:
          ev.type = "message.assistant";
          ev.blocks.push_back(Block{"text", std::string(400, 't'), 0});
          ev.streaming = false;
          ev.message_id = "msg-0123456789";
      }
      log->Append(std::move(ev));
    }
    const size_t held = HeapInUse() - before;
    state.counters["heap_MiB"] = static_cast<double>(held) / (1024.0 * 1024.0);
    state.counters["bytes_per_entry"] = static_cast<double>(held) / kLogMaxEvents;
    state.counters["encoded_MiB"] = log->Bytes() / (1024.0 * 1024.0);
    state.counters["sizeof_Event"] = sizeof(Event);
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_FullLogMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
