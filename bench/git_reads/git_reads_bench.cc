// git.changes and the first page of git.log on a checkout of 20,000 files and 5,000
// commits: the daemon's reads (what the off-lane task runs) beside the same git commands run
// by a shell loop in that checkout. Each benchmark times single calls and reports their p50
// and p99 in milliseconds, the shell loop's, and the two ratios (the goal: under 1.1).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/git/changes.h"
#include "internal/git/log.h"

namespace rorara::git {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr int kCommits = 5000;
constexpr int kSamples = 40;

void Run(const std::string& line) {
  if (std::system(line.c_str()) != 0)
    std::fprintf(stderr, "fixture step failed: %s\n", line.c_str());
}

struct Fixture {
  std::string root, w;
  Fixture() {
    char tmpl[] = "/tmp/rorara_bench_reads_XXXXXX";
    root = ::mkdtemp(tmpl);
    w = root + "/w";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    Run("git init -q -b main " + w);
    std::ofstream s(root + "/stream", std::ios::binary);
    // One commit of every file, then one small change per commit.
    s << "commit refs/heads/main\ncommitter b <b@example.invalid> 1700000000 +0000\ndata "
         "5\nfiles\n";
    for (int f = 0; f < kFiles; ++f) {
      std::string body = "line one of " + std::to_string(f) + "\nline two\nline three\n";
      s << "M 100644 inline d" << f / 200 << "/f" << f << ".txt\ndata " << body.size() << "\n"
        << body << "\n";
    }
    for (int c = 1; c < kCommits; ++c) {
      std::string body = "version " + std::to_string(c) + "\n";
      std::string msg = "change " + std::to_string(c);
      s << "commit refs/heads/main\ncommitter b <b@example.invalid> " << 1700000000 + c
        << " +0000\ndata " << msg.size() << "\n"
        << msg << "\nM 100644 inline d" << c % 100 << "/f" << (c % 100) * 200 << ".txt\ndata "
        << body.size() << "\n"
        << body << "\n";
    }
    s.close();
    Run("git -C " + w + " fast-import --quiet <" + root + "/stream && git -C " + w +
        " reset -q --hard main && git -C " + w + " tag v1 main~100");
    // A working day's changes: ten edited, five staged, three new.
    for (int f = 0; f < 10; ++f) {
      std::ofstream(w + "/d0/f" + std::to_string(f) + ".txt", std::ios::app) << "more\n";
    }
    Run("git -C " + w + " add d0/f0.txt d0/f1.txt d0/f2.txt d0/f3.txt d0/f4.txt");
    for (int f = 0; f < 3; ++f) std::ofstream(w + "/new" + std::to_string(f) + ".txt") << "n\n";
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Per-iteration times of the same commands in a bash loop (its clock is a builtin, so the
// loop forks nothing but git).
std::vector<double> ShellLoop(const std::string& w, const std::string& commands) {
  std::string script = "cd '" + w + "'; for i in $(seq " + std::to_string(kSamples) +
                       "); do s=$EPOCHREALTIME; " + commands +
                       " ; e=$EPOCHREALTIME; echo \"$s $e\"; done";
  std::string out_file = Shared().root + "/loop.out";
  std::ofstream(Shared().root + "/loop.sh") << script;
  Run("bash " + Shared().root + "/loop.sh >" + out_file + " 2>/dev/null");
  std::ifstream in(out_file);
  std::vector<double> ms;
  double s = 0, e = 0;
  while (in >> s >> e) ms.push_back((e - s) * 1000);
  return ms;
}

void Report(benchmark::State& st, const std::vector<double>& own, const std::vector<double>& sh) {
  double p50 = Percentile(own, 0.5), p99 = Percentile(own, 0.99);
  double s50 = Percentile(sh, 0.5), s99 = Percentile(sh, 0.99);
  st.counters["p50_ms"] = p50;
  st.counters["p99_ms"] = p99;
  st.counters["shell_p50_ms"] = s50;
  st.counters["shell_p99_ms"] = s99;
  st.counters["ratio_p50"] = p50 / s50;
  st.counters["ratio_p99"] = p99 / s99;
}

template <typename F>
std::vector<double> Time(benchmark::State& st, F call) {
  std::vector<double> ms;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return ms;
}

const std::string kPrefix =
    "git -c core.fsmonitor=false -c core.quotePath=false --no-optional-locks "
    "--literal-pathspecs --no-replace-objects";
const std::string kDiff = " --no-ext-diff --no-textconv --no-color --no-relative -M";

void BM_Changes(benchmark::State& st) {
  Fixture& f = Shared();
  auto own = Time(st, [&] {
    auto c = ReadChanges(Context::Background(), f.w);
    if (!c.ok() || c->Totals.Files != 10) st.SkipWithError("git.changes failed");
  });
  auto sh = ShellLoop(
      f.w, "git rev-parse --show-toplevel >/dev/null; " + kPrefix +
               " status --porcelain=v2 -z --untracked-files=all --find-renames >/dev/null; " +
               kPrefix + " diff --numstat -z" + kDiff + " --cached >/dev/null; " + kPrefix +
               " diff --numstat -z" + kDiff +
               " >/dev/null; cat new0.txt new1.txt new2.txt >/dev/null");
  Report(st, own, sh);
}
BENCHMARK(BM_Changes)->Iterations(kSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogFirstPage(benchmark::State& st) {
  Fixture& f = Shared();
  auto own = Time(st, [&] {
    auto l = ReadLog(Context::Background(), f.w, "", "");
    if (!l.ok() || l->Commits.size() != 200) st.SkipWithError("git.log failed");
  });
  auto sh = ShellLoop(
      f.w, "git rev-parse --show-toplevel >/dev/null; " + kPrefix +
               " for-each-ref '--format=%(objectname)%00%(*objectname)%00%(refname)%00%(symref)' "
               "refs/heads refs/remotes refs/tags >/dev/null; " +
               kPrefix + " rev-parse --verify --quiet HEAD >/dev/null; " + kPrefix +
               " log -z --date-order --no-color --no-show-signature "
               "'--format=%H%x1f%P%x1f%at%x1f%an%x1f%s' --skip=0 --max-count=201 --branches "
               "--remotes --tags --end-of-options HEAD -- >/dev/null");
  Report(st, own, sh);
}
BENCHMARK(BM_LogFirstPage)->Iterations(kSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rorara::git

BENCHMARK_MAIN();
