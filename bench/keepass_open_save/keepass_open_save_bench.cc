// Opening, saving one changed entry and filtering a database of 10,000 entries (KDBX 4,
// AES-KDF, 1,000 rounds), each also as a ratio to keepassxc-cli doing the like on the same file
// in the same run ("ls -R" for the open, "add" for the save).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "internal/kdbx/kdbx.h"
#include "internal/kdbx/kdbx_testing.h"

namespace {

using namespace rorara::kdbx;
constexpr char kPw[] = "bench-pw";

const std::string& File() {
  static const std::string path = [] {
    std::string p = std::filesystem::temp_directory_path() / ("kdbx-bench-" + std::to_string(::getpid()) + ".kdbx");
    testing::Variant v;
    v.kdf = "aes";
    v.rounds = 1000;
    v.entries = 10000;
    if (rorara::Error e = testing::MakeVariant(p, kPw, v)) std::abort();
    return p;
  }();
  return path;
}

// Seconds one keepassxc-cli run takes, measured once per command.
double CliSeconds(const std::vector<std::string>& args) {
  static std::map<std::string, double> measured;
  if (auto it = measured.find(args[0]); it != measured.end()) return it->second;
  auto t0 = std::chrono::steady_clock::now();
  auto [rc, out] = testing::Cli(args, std::string(kPw) + "\n");
  if (rc != 0) return 0;
  return measured[args[0]] =
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Ratio(benchmark::State& state, double cli_seconds, double ours_total) {
  if (cli_seconds > 0 && state.iterations() > 0) {
    state.counters["ratio_to_cli"] = (ours_total / state.iterations()) / cli_seconds;
    state.counters["cli_ms"] = cli_seconds * 1000;
  }
}

void BM_Open(benchmark::State& state) {
  const std::string& f = File();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto db = DB::Open(f, kPw, "");
    benchmark::DoNotOptimize(db);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Ratio(state, testing::HaveCli() ? CliSeconds({"ls", "-R", "-q", f}) : 0, total);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_SaveOneChangedEntry(benchmark::State& state) {
  std::shared_ptr<DB> db = *DB::Open(File(), kPw, "");
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    EntryInput in;
    in.path = "Root/Group 0/Entry 0";
    in.group = {"Root", "Group 0"};
    in.title = "Entry 0";
    in.fields = {{"UserName", "user" + std::to_string(++n), false}, {"Password", std::nullopt, false}};
    auto t0 = std::chrono::steady_clock::now();
    auto saved = db->SaveEntry(db->Revision(), in);
    if (!saved.ok()) state.SkipWithError(saved.error().text().c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Ratio(state, testing::HaveCli() ? CliSeconds({"add", "-q", "-u", "x", File(), "Bench added"}) : 0,
        total);
}
BENCHMARK(BM_SaveOneChangedEntry)->Unit(benchmark::kMillisecond);

void BM_Filter(benchmark::State& state) {
  std::shared_ptr<DB> db = *DB::Open(File(), kPw, "");
  std::vector<Entry> entries = db->Entries();
  for (auto _ : state) benchmark::DoNotOptimize(FilterEntries(entries, "group 7 user79"));
}
BENCHMARK(BM_Filter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
