// The rescan every plugins.list makes: TreeDigest with a warm cache over a settled plug-in
// folder of 10,000 files, against the floor of a bare fstatat walk of the same tree. The
// ratio is reported as a counter of the digest run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/plugin/extproc/extproc.h"

namespace {

namespace fs = std::filesystem;

const std::string& Folder() {
  static const std::string folder = [] {
    std::string dir = fs::temp_directory_path() / ("bench_extproc_" + std::to_string(getpid()));
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(dir + "/d" + std::to_string(d));
      for (int f = 0; f < 100; ++f) {
        std::ofstream(dir + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".js")
            << "export const n = " << d * 100 + f << ";\n";
      }
    }
    // Settled: older than the cache's racy window.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::atexit([] { fs::remove_all(Folder()); });
    return dir;
  }();
  return folder;
}

size_t Walk(int dirfd) {
  size_t n = 0;
  int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = fdopendir(dup_fd);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      n += Walk(sub);
      close(sub);
    } else {
      ++n;
    }
  }
  closedir(d);
  return n;
}

double floor_ns = 0;

void BM_FstatatWalk(benchmark::State& state) {
  const std::string& dir = Folder();
  auto began = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    benchmark::DoNotOptimize(Walk(fd));
    close(fd);
    ++runs;
  }
  floor_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count() / runs;
}
BENCHMARK(BM_FstatatWalk)->Unit(benchmark::kMillisecond);

void BM_TreeDigestWarm(benchmark::State& state) {
  const std::string& dir = Folder();
  rorara::plugin::extproc::DigestCache cache;
  (void)rorara::plugin::extproc::TreeDigest(dir, &cache);
  auto began = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    auto tree = rorara::plugin::extproc::TreeDigest(dir, &cache);
    if (!tree.ok()) state.SkipWithError(tree.error().text().c_str());
    ++runs;
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count() / runs;
  if (floor_ns > 0) state.counters["ratio_to_fstatat_walk"] = ns / floor_ns;
}
BENCHMARK(BM_TreeDigestWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
