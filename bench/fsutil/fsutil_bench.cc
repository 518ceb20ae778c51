// Cost of one whole-file replacement of a 100 KiB file, ordinary and durable. Both flush
// the file's data; the durable form also flushes the folder after the rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/fsutil/atomic_write.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-fsutil-XXXXXX").string();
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

template <rorara::Error (*Write)(const std::string&, std::string_view)>
void BM_Write100KiB(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  const std::string data(100 * 1024, 'x');
  for (auto _ : state) {
    if (rorara::Error err = Write(path, data)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// The same steps without any flush, to show what the flushes cost.
void BM_UnflushedReplace100KiB(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.path() + "/state.json";
  const std::string tmp = dir.path() + "/.state.json-1.tmp";
  const std::string data(100 * 1024, 'x');
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("unflushed replace failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

BENCHMARK(BM_UnflushedReplace100KiB)
    ->Name("UnflushedReplace/100KiB")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write100KiB<rorara::fsutil::AtomicWriteFile>)
    ->Name("AtomicWriteFile/100KiB")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write100KiB<rorara::fsutil::AtomicWriteFileDurable>)
    ->Name("AtomicWriteFileDurable/100KiB")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
