// Keeping a 25 MiB PNG for a pane whose folder already holds 60 MiB (hash, write, evict down
// to the 64 MiB limit), against the floor of a SHA-256 of the same bytes plus one write(2) of
// them to a new file. The folder is put back to its 60 MiB before every round, untimed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/ids.h"
#include "internal/panemedia/panemedia.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kImage = 25u << 20;
constexpr size_t kFill = 60u << 20;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-media-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Png(size_t total) {
  std::string d("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\0\0\0\x01\0", 24);
  d.resize(total, 'p');
  return d;
}

// Six 10 MiB files, the oldest first.
void Fill(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  std::string chunk(kFill / 6, 'f');
  for (int i = 0; i < 6; ++i) {
    std::ofstream(folder + "/old" + std::to_string(i) + ".png", std::ios::binary) << chunk;
  }
}

void BM_KeepImage25MiB(benchmark::State& state) {
  TempDir dir;
  auto store = rorara::panemedia::Store::Open(dir.path() + "/pane-media");
  std::string img = Png(kImage);
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fill(dir.path() + "/pane-media/p_bench");
    std::memcpy(img.data() + 100, &round, sizeof round);
    ++round;
    state.ResumeTiming();
    auto kept = store->Put("p_bench", "image/png", img);
    if (!kept.ok()) {
      state.SkipWithError(kept.error().text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}
BENCHMARK(BM_KeepImage25MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorSha256Write25MiB(benchmark::State& state) {
  TempDir dir;
  std::string img = Png(kImage);
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(img.data() + 100, &round, sizeof round);
    std::string path = dir.path() + "/f" + std::to_string(round++);
    state.ResumeTiming();
    std::string digest = rorara::Sha256Hex(img);
    benchmark::DoNotOptimize(digest);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    size_t off = 0;
    while (fd >= 0 && off < img.size()) {
      ssize_t n = ::write(fd, img.data() + off, img.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}
BENCHMARK(BM_FloorSha256Write25MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
