// Replaying a pane's worth of output (768 KiB) into screen text at common sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/vtscreen/vtscreen.h"

namespace {

constexpr size_t kBytes = 768 * 1024;

// Shell-like output: plain lines, coloured lines, a progress line redrawn in place and,
// every so often, a full-screen redraw like an editor or a pager makes.
std::string MixedOutput() {
  std::string out;
  out.reserve(kBytes + 4096);
  unsigned seed = 1;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; out.size() < kBytes; ++i) {
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        out += "src/module_" + std::to_string(i) + ".cc: compiled in " +
               std::to_string(next() % 1000) + " ms, " + std::string(next() % 40, 'x') + "\r\n";
        break;
      case 4:
      case 5:
        out += "\x1b[1;32mok\x1b[0m test_" + std::to_string(i) + " \x1b[38;5;" +
               std::to_string(next() % 256) + "mpassed\x1b[m (" + std::to_string(next() % 99) +
               "ms)\r\n";
        break;
      case 6:
        out += "\x1b[31merror:\x1b[0m \x1b[1mexpected ';'\x1b[22m at line " +
               std::to_string(next() % 500) + " \xE2\x86\x92 fix \xE4\xB8\x96\xE7\x95\x8C\r\n";
        break;
      case 7:
        for (int p = 0; p <= 100; p += 25) out += "\rprogress " + std::to_string(p) + "%\x1b[K";
        out += "\r\n";
        break;
      case 8:
        out += "$ \x1b[?2004hls -la\x1b[?2004l\r\n";
        break;
      case 9:
        if (i % 200 == 9) {
          out += "\x1b[?1049h\x1b[H\x1b[2J";
          for (int row = 1; row <= 50; ++row) {
            out += "\x1b[" + std::to_string(row) + ";1H\x1b[7m" + std::to_string(row) +
                   "\x1b[27m ~ editor line with some text on it";
          }
          out += "\x1b[?1049l";
        } else {
          out += "\r\n";
        }
        break;
    }
  }
  return out;
}

const std::string& Input() {
  static const std::string input = MixedOutput();
  return input;
}

void BM_Render(benchmark::State& state) {
  const std::string& in = Input();
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  for (auto _ : state) {
    rorara::vtscreen::Screen s = rorara::vtscreen::Render(in, cols, rows);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_Render)->Args({80, 24})->Args({200, 50})->Unit(benchmark::kMillisecond);

void BM_Lines(benchmark::State& state) {
  const std::string& in = Input();
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  for (auto _ : state) {
    rorara::vtscreen::Screen s = rorara::vtscreen::Lines(in, cols, rows, 500);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_Lines)->Args({80, 24})->Args({200, 50})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
