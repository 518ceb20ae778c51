// A WIP push of 2000 new files (200 MiB in all, incompressible): PushWIP, what the
// pane.wip.push task runs, beside the same steps by hand in a bash loop (copy the index,
// add -A into the copy, write-tree, commit-tree, push). Every sample pushes to a fresh bare
// repository, so both sides send the whole commit; one push of each runs first so the
// checkout's objects exist for both. Reports the medians and their ratio (the goal: under
// 1.1).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/git/wip.h"

namespace rorara::git {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 104857;  // 2000 of them: just under 200 MiB
constexpr int kSamples = 3;

void Run(const std::string& line) {
  if (std::system(line.c_str()) != 0)
    std::fprintf(stderr, "fixture step failed: %s\n", line.c_str());
}

struct Fixture {
  std::string root, w;
  int remotes = 0;
  Fixture() {
    char tmpl[] = "/tmp/rorara_bench_wip_XXXXXX";
    root = ::mkdtemp(tmpl);
    w = root + "/w";
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "b", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "b@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "b", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "b@example.invalid", 1);
    Run("git init -q -b main " + w + " && cd " + w +
        " && echo a > a && git add a && git commit -q -m first");
    std::mt19937_64 rng(57);
    std::string body(kFileBytes, '\0');
    for (int f = 0; f < kFiles; ++f) {
      for (size_t i = 0; i + 8 <= body.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(body.data() + i, &v, 8);
      }
      fs::create_directories(w + "/d" + std::to_string(f / 100));
      std::ofstream(w + "/d" + std::to_string(f / 100) + "/f" + std::to_string(f), std::ios::binary)
          << body;
    }
  }
  // A new empty bare repository as origin.
  std::string FreshOrigin() {
    std::string r = root + "/r" + std::to_string(remotes++) + ".git";
    Run("git init -q --bare " + r + " && git -C " + w +
        " remote remove origin 2>/dev/null; git -C " + w + " remote add origin " + r);
    return r;
  }
  ~Fixture() { fs::remove_all(root); }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ShellOnce(Fixture& f, int i) {
  std::string url = f.FreshOrigin();
  std::string script =
      "cd '" + f.w +
      "'; s=$EPOCHREALTIME; d=$(mktemp -d); cp .git/index $d/index; "
      "GIT_INDEX_FILE=$d/index git add -A; t=$(GIT_INDEX_FILE=$d/index git write-tree); "
      "c=$(git commit-tree $t -p HEAD -m m" +
      std::to_string(i) + "); git push -q " + url +
      " $c:refs/heads/wip/s; rm -rf $d; e=$EPOCHREALTIME; echo \"$s $e\"";
  std::ofstream(f.root + "/once.sh") << script;
  Run("bash " + f.root + "/once.sh >" + f.root + "/once.out 2>/dev/null");
  std::ifstream in(f.root + "/once.out");
  double s = 0, e = 0;
  in >> s >> e;
  return (e - s) * 1000;
}

double OwnOnce(Fixture& f, benchmark::State& st, int i) {
  f.FreshOrigin();
  auto t0 = std::chrono::steady_clock::now();
  auto r = PushWIP(Context::Background(), f.w, "wip/o", "m" + std::to_string(i), {});
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  return ms;
}

void BM_WIPPush(benchmark::State& st) {
  static Fixture* f = new Fixture();
  (void)OwnOnce(*f, st, -1);
  (void)ShellOnce(*f, -1);
  std::vector<double> own, sh;
  int i = 0;
  for (auto _ : st) {
    own.push_back(OwnOnce(*f, st, i));
    sh.push_back(ShellOnce(*f, i));
    ++i;
  }
  st.counters["p50_ms"] = Median(own);
  st.counters["shell_p50_ms"] = Median(sh);
  st.counters["ratio_p50"] = Median(own) / Median(sh);
}
BENCHMARK(BM_WIPPush)->Iterations(kSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rorara::git

BENCHMARK_MAIN();
