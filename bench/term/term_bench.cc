// Output throughput of a terminal session against tmux running the same child, and the
// per-chunk cost of the output readers and the ring on typical output.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/term/echo_filter.h"
#include "internal/term/ring.h"
#include "internal/term/scanners.h"
#include "internal/term/session.h"
#include "internal/term/status.h"

namespace rorara::term {
namespace {

using namespace std::chrono_literals;

int64_t TotalBytes() {
  const char* v = std::getenv("BENCH_TERM_BYTES");
  return v != nullptr ? std::atoll(v) : int64_t{1} << 30;
}

// 80-byte lines of text, the given number of bytes in all.
std::string ChildScript(int64_t bytes) {
  return fmt::format(
      "yes 'the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrs' | "
      "head -c {}",
      bytes);
}

void BM_SessionThroughput(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int64_t bytes = TotalBytes();
  for (auto _ : state) {
    std::atomic<bool> exited{false};
    Config cfg;
    cfg.command = {"/bin/sh", "-c", ChildScript(bytes)};
    cfg.cols = 80;
    cfg.rows = 24;
    cfg.hooks.on_exit = [&](int) { exited = true; };
    auto start = std::chrono::steady_clock::now();
    auto s = Session::Spawn(std::move(cfg));
    if (!s.ok()) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    std::atomic<int64_t> dropped{0};
    std::vector<std::thread> readers;
    std::atomic<bool> stop{false};
    for (int i = 0; i < subscribers; ++i) {
      readers.emplace_back([&] {
        Sub sub = (*s)->Subscribe();
        while (!stop) {
          auto ev = sub.C->RecvFor(50ms);
          if (ev) {
            benchmark::DoNotOptimize(ev->chunk.bytes().size());
          } else if (sub.C->closed()) {
            ++dropped;  // fell behind: subscribe again, as a pane stream would
            sub = (*s)->Subscribe();
          }
        }
      });
    }
    while (!exited) std::this_thread::sleep_for(1ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& t : readers) t.join();
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    state.counters["drops"] = static_cast<double>(dropped.load());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_SessionThroughput)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TmuxThroughput(benchmark::State& state) {
  const int64_t bytes = TotalBytes();
  const std::string sock = fmt::format("rorara-bench-{}", getpid());
  for (auto _ : state) {
    std::string cmd = fmt::format(
        "tmux -L {0} -f /dev/null new-session -d -x 80 -y 24 \"{1}; tmux -L {0} wait-for -S done\" "
        "&& "
        "tmux -L {0} wait-for done",
        sock, ChildScript(bytes));
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::system(fmt::format("tmux -L {} kill-server 2>/dev/null", sock).c_str());
    if (rc != 0) {
      state.SkipWithError("tmux failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_TmuxThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 32 KiB of output of one kind.
std::string Corpus(int kind) {
  std::string out;
  int i = 0;
  while (out.size() < 32768) {
    switch (kind) {
      case 0:  // a compiler log with colours
        out += fmt::format(
            "\x1b[1msrc/module{}/file_{}.cc:{}:{}: \x1b[35mwarning: \x1b[0munused variable "
            "'value_{}' [\x1b[35m-Wunused-variable\x1b[0m]\r\n  {} |   int value_{} = {};\r\n",
            i % 17, i, i * 7 % 900, i % 80, i, i * 3, i, i);
        break;
      case 1:  // a recursive listing
        if (i % 20 == 0) out += fmt::format("\r\n./dir{}/sub{}:\r\n", i / 20, i % 7);
        out += fmt::format("file_{}.txt  notes_{}.md  image_{}.png  archive_{}.tar.gz\r\n", i, i, i,
                           i);
        break;
      default:  // full-screen redraws
        if (i == 0) out += "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h";
        out += fmt::format("\x1b[{};1H\x1b[K\x1b[38;5;{}m{:>5}\x1b[0m \x1b[48;5;236m{:<60}\x1b[0m",
                           i % 24 + 1, i % 256, i, "process name and arguments");
        if (i % 24 == 23) out += "\x1b]0;top - load 0.42\x07\x1b[H";
        break;
    }
    ++i;
  }
  out.resize(32768);
  return out;
}

void BM_ChunkReaders(benchmark::State& state) {
  const std::string chunk = Corpus(static_cast<int>(state.range(0)));
  Ring ring;
  StatusScanner statuses;
  MarkScanner marks;
  auto echo = std::make_shared<EchoFilter>(80);
  LineTracker lines(echo);
  for (auto _ : state) {
    benchmark::DoNotOptimize(statuses.Feed(chunk));
    benchmark::DoNotOptimize(ring.Append(chunk));
    benchmark::DoNotOptimize(marks.Feed(chunk));
    benchmark::DoNotOptimize(lines.Feed(chunk));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  state.SetLabel(state.range(0) == 0 ? "compiler log" : state.range(0) == 1 ? "ls -R" : "redraws");
}
BENCHMARK(BM_ChunkReaders)->Arg(0)->Arg(1)->Arg(2);

// Each reader alone on the compiler log, to see where the time goes.
void BM_EachReader(benchmark::State& state) {
  const std::string chunk = Corpus(0);
  Ring ring;
  StatusScanner statuses;
  MarkScanner marks;
  LineTracker lines(std::make_shared<EchoFilter>(80));
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    switch (which) {
      case 0:
        benchmark::DoNotOptimize(statuses.Feed(chunk));
        break;
      case 1:
        benchmark::DoNotOptimize(ring.Append(chunk));
        break;
      case 2:
        benchmark::DoNotOptimize(marks.Feed(chunk));
        break;
      default:
        benchmark::DoNotOptimize(lines.Feed(chunk));
        break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  const char* names[] = {"status scanner", "ring append", "mark scanner", "line tracker"};
  state.SetLabel(names[which]);
}
BENCHMARK(BM_EachReader)->DenseRange(0, 3);

}  // namespace
}  // namespace rorara::term

BENCHMARK_MAIN();
