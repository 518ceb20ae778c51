// One refresh pass of the workspace git refresher over 32 real checkouts of 1,000 files,
// beside the same git commands run one after another by a shell loop, and by four shell
// loops side by side. Wall time is the benchmark's real time; "cpu_ms" counts the whole
// work per pass: the process's own threads and every git child (and shell) it reaped;
// "own_cpu_ms" the process's own threads alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/git/repo.h"
#include "internal/git/runner.h"
#include "internal/server/workspaces/git_refresh.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;

constexpr int kCheckouts = 32;
constexpr int kFiles = 1000;

struct Fixture {
  std::string root;
  std::vector<std::string> checkouts;

  Fixture() {
    char tmpl[] = "/tmp/rorara_bench_git_XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      ::setenv(v, "bench@example.invalid", 1);
    }
    for (int c = 0; c < kCheckouts; ++c) {
      std::string w = root + "/w" + std::to_string(c);
      fs::create_directories(w);
      for (int f = 0; f < kFiles; ++f) {
        std::string dir = w + "/d" + std::to_string(f / 100);
        fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(f) + ".txt")
            << "line one of " << f << "\nline two\nline three\n";
      }
      std::string q = "'" + w + "'";
      Run("git init -q -b main " + q + " && git -C " + q + " add -A && git -C " + q +
          " commit -q -m files && git -C " + q +
          " remote add origin https://git.example.invalid/team/repo" + std::to_string(c) + ".git");
      // A working day's changes: ten edited, five staged, three new.
      for (int f = 0; f < 10; ++f) {
        std::ofstream(w + "/d0/f" + std::to_string(f) + ".txt", std::ios::app) << "more\n";
      }
      for (int f = 0; f < 5; ++f) {
        std::ofstream(w + "/d1/f1" + std::to_string(f) + ".txt", std::ios::app) << "staged\n";
      }
      Run("git -C " + q + " add d1");
      for (int f = 0; f < 3; ++f) std::ofstream(w + "/new" + std::to_string(f) + ".txt") << "x\n";
      checkouts.push_back(w);
    }
    std::ofstream script(root + "/loop.sh");
    script << "for d in \"$@\"; do\n"
              "  git -C \"$d\" rev-parse --is-inside-work-tree\n"
              "  git -C \"$d\" -c core.fsmonitor=false --no-optional-locks status "
              "--porcelain=v2 --branch\n"
              "  git -C \"$d\" worktree list --porcelain\n"
              "  for c in --cached ''; do\n"
              "    git -C \"$d\" -c core.fsmonitor=false -c core.quotePath=false "
              "--no-optional-locks --literal-pathspecs --no-replace-objects diff --numstat -z "
              "--no-ext-diff --no-textconv --no-color --no-relative --no-renames $c\n"
              "  done\n"
              "  git -C \"$d\" remote get-url origin\n"
              "done >/dev/null\n";
  }
  ~Fixture() { fs::remove_all(root); }

  static void Run(const std::string& line) {
    if (std::system(line.c_str()) != 0) std::abort();
  }
};

Fixture& Get() {
  static Fixture* f = new Fixture();
  return *f;
}

double CPUSecondsOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}
double CPUSeconds() { return CPUSecondsOf(RUSAGE_SELF) + CPUSecondsOf(RUSAGE_CHILDREN); }

void BM_RefreshPass(benchmark::State& st) {
  Fixture& f = Get();
  state::State model;
  std::set<std::string> live;
  for (int c = 0; c < kCheckouts; ++c) {
    state::Workspace w{.id = "w_" + std::to_string(c), .name = "w", .cwd = f.checkouts[c]};
    state::Tab t{.id = "t_" + std::to_string(c), .name = "main"};
    t.panes.push_back(state::Pane{.id = "p_" + std::to_string(c), .kind = "terminal"});
    w.tabs.push_back(t);
    model.workspaces.push_back(w);
    live.insert("p_" + std::to_string(c));
  }
  auto store = state::Store::FromState(model, "", f.root);
  gitRefresher r(
      storeGitStore(store.get()), [&] { return live; }, git::ReadRepo, [] {},
      gitRefresher::kTimeout);
  r.readOrigin = git::ReadOrigin;
  double cpu = 0, own = 0;
  for (auto _ : st) {
    double before = CPUSeconds(), own_before = CPUSecondsOf(RUSAGE_SELF);
    r.refreshAll();
    cpu += CPUSeconds() - before;
    own += CPUSecondsOf(RUSAGE_SELF) - own_before;
  }
  st.counters["own_cpu_ms"] = benchmark::Counter(own * 1000, benchmark::Counter::kAvgIterations);
  auto facts = store->SnapshotRev().state.workspaces[0];
  if (!facts.git || facts.git->modified != 13 || facts.origin.empty()) {
    st.SkipWithError("the pass did not read the facts");
  }
  st.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RefreshPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// The six commands of a pass for every checkout, by one shell loop or four side by side.
void BM_ShellLoop(benchmark::State& st) {
  Fixture& f = Get();
  int loops = static_cast<int>(st.range(0));
  std::vector<std::string> lines(loops);
  for (int c = 0; c < kCheckouts; ++c) lines[c % loops] += " '" + f.checkouts[c] + "'";
  std::string cmd;
  for (const std::string& l : lines) cmd += "/bin/sh " + f.root + "/loop.sh" + l + " & ";
  cmd += "wait";
  double cpu = 0;
  for (auto _ : st) {
    double before = CPUSeconds();
    Fixture::Run(cmd);
    cpu += CPUSeconds() - before;
  }
  st.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShellLoop)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one git child costs the daemon itself: its start, the output pump and the reaping.
void BM_OneGitRun(benchmark::State& st) {
  Fixture& f = Get();
  double own = 0;
  for (auto _ : st) {
    double before = CPUSecondsOf(RUSAGE_SELF);
    auto r = git::runGitTimeout(Context::Background(), git::headReadTimeout, f.checkouts[0],
                                {"version"});
    own += CPUSecondsOf(RUSAGE_SELF) - before;
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  }
  st.counters["own_cpu_ms"] = benchmark::Counter(own * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OneGitRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace rorara::server

BENCHMARK_MAIN();
