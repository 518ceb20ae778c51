// The entry browser's listing of an unchanged 10,000-entry database (2,000 rows, one stat
// for the outside-change check, the JSON answer), per request, as a ratio to a floor in the
// same run: the same rows built from the open handle without the check and without JSON.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/kdbx/kdbx.h"
#include "internal/kdbx/kdbx_testing.h"
#include "internal/plugin/context.h"
#include "internal/plugin/keepass/keepass.h"

namespace {

using namespace rorara;
constexpr char kPw[] = "bench-pw";

struct fixture {
  std::string dir, db;
  std::shared_ptr<plugin::keepass::Plugin> p;
  std::shared_ptr<kdbx::DB> handle;
};

fixture& Fixture() {
  static fixture* f = [] {
    auto* out = new fixture;
    out->dir = std::filesystem::temp_directory_path() / ("keepass-list-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out->dir + "/state");
    out->db = out->dir + "/list.kdbx";
    kdbx::testing::Variant v;
    v.kdf = "aes";
    v.rounds = 1000;
    v.entries = 10000;
    if (Error e = kdbx::testing::MakeVariant(out->db, kPw, v)) std::abort();
    out->p = plugin::keepass::Plugin::New({.home = out->dir, .state_dir = out->dir + "/state", .now = {}, .after_func = {}});
    if (out->p->Configure({{"database_path", out->db}})) std::abort();
    plugin::CallContext ctx;
    if (!out->p->Action(ctx, "unlock", {{"password", kPw}}).ok()) std::abort();
    auto h = kdbx::DB::Open(out->db, kPw, "");
    if (!h.ok()) std::abort();
    out->handle = *h;
    return out;
  }();
  return *f;
}

double gFloor = 0;

void BM_Floor(benchmark::State& state) {
  fixture& f = Fixture();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<plugin::keepass::BrowserRow> rows;
    for (const kdbx::Entry& e : f.handle->Entries()) {
      if (rows.size() >= 2000) continue;
      plugin::keepass::BrowserRow r;
      r.id = e.path;
      r.title = e.title;
      r.group = e.group;
      r.username = e.username;
      r.has_totp = e.has_totp;
      auto [url, has] = f.handle->ListHint(e.path);
      r.url = url;
      r.has_password = has;
      rows.push_back(std::move(r));
    }
    auto groups = f.handle->Groups();
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(groups);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  gFloor = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  fixture& f = Fixture();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string json = plugin::keepass::EncodeListing(f.p->BrowseList());
    benchmark::DoNotOptimize(json);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (gFloor > 0) state.counters["ratio_to_floor"] = (total / static_cast<double>(state.iterations())) / gFloor;
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
