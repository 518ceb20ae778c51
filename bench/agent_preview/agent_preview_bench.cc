// The agent preview over a long streamed answer: 1 MiB and 8 MiB in 64-byte pieces through
// nextPreview, beside only copying the pieces into a 2048-byte ring. The preview's cost per
// piece is bounded by the stream cap, so the ratio of the two stays flat as the answer grows.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/agent/event.h"
#include "internal/server/agents/agent_preview.h"

namespace {

using namespace rorara;

agent::Event Piece(size_t i) {
  agent::Event ev;
  ev.type = "message.assistant";
  ev.streaming = true;
  // 64 bytes: words, with a sentence end now and then.
  std::string text = "the quick brown fox jumps over the lazy dog and runs on and on ";
  if (i % 7 == 0) text[62] = '.';
  ev.blocks.push_back(agent::Block{"text", text.substr(0, 64), 0});
  return ev;
}

void BM_NextPreview(benchmark::State& state) {
  const size_t pieces = static_cast<size_t>(state.range(0)) / 64;
  std::vector<agent::Event> evs;
  for (size_t i = 0; i < 16; ++i) evs.push_back(Piece(i));
  for (auto _ : state) {
    std::string stream;
    size_t got = 0;
    for (size_t i = 0; i < pieces; ++i) {
      got += server::nextPreviewInPlace(stream, evs[i % evs.size()]).has_value();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_NextPreview)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_RingCopy(benchmark::State& state) {
  const size_t pieces = static_cast<size_t>(state.range(0)) / 64;
  std::vector<agent::Event> evs;
  for (size_t i = 0; i < 16; ++i) evs.push_back(Piece(i));
  for (auto _ : state) {
    char ring[2048];
    size_t at = 0;
    for (size_t i = 0; i < pieces; ++i) {
      const std::string& t = evs[i % evs.size()].blocks[0].text;
      for (char c : t) ring[at++ % sizeof(ring)] = c;
    }
    benchmark::DoNotOptimize(ring);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingCopy)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
