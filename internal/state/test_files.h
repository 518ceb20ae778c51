// Helpers of the state tests: a temporary folder, whole-file reads and writes, captured log
// lines and a child process that runs as `nobody`, for refusals by file modes (the tests run
// as root in CI, and root ignores modes).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

// Defined in test_files_testing.cc.
namespace rorara::state::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, std::string_view data);

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& dir);

// Captures log lines for the life of the object.
struct LogCapture {
  std::vector<std::string> lines;
  LogSink previous;
  LogCapture();
  ~LogCapture();
};

// Runs body in a forked child that has dropped to `nobody` when the test runs as root, and
// returns the child's exit status (body's result). kCannotDrop means the drop was impossible.
inline constexpr int kCannotDrop = 99;
int RunAsNobody(const std::function<int()>& body);

}  // namespace rorara::state::testing
