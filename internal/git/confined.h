// File access confined to a checkout's top folder: every path is resolved beneath the root,
// so no path, also through a symbolic link on the way, leads outside it. A file is opened
// before it is judged, so a pipe or device swapped in after a look can never block a read.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace rorara::git {

// "not a regular file"
extern const Error errNotRegular;

class confinedRoot {
 public:
  static Result<confinedRoot> Open(const std::string& top);
  confinedRoot(confinedRoot&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  confinedRoot& operator=(confinedRoot&&) = delete;
  confinedRoot(const confinedRoot&) = delete;
  ~confinedRoot();

  // The entry at rel itself, a final symbolic link not followed.
  Result<struct stat> Lstat(std::string_view rel) const;
  // The target text of the symbolic link at rel.
  Result<std::string> Readlink(std::string_view rel) const;
  // Opens rel beneath the root with flags (O_CLOEXEC added); the descriptor.
  Result<int> OpenBeneath(std::string_view rel, int flags) const;

  // Forces the component walk that kernels without openat2 get (for tests).
  static void ForceWalkForTesting(bool on);

 private:
  explicit confinedRoot(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct RegularRead {
  std::string content;
  bool truncated = false;
};
// At most limit bytes of the regular file at rel; more than limit bytes give the first
// limit and truncated. Anything but a regular file is errNotRegular.
Result<RegularRead> readRegular(const confinedRoot& root, std::string_view rel, size_t limit);

}  // namespace rorara::git
