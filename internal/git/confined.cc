#include "internal/git/confined.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "internal/base/text.h"

namespace rorara::git {

const Error errNotRegular = Sentinel("not a regular file");

namespace {

std::atomic<bool> force_walk{false};
// Set once openat2 answered ENOSYS: the kernel has none, so every later open walks.
std::atomic<bool> no_openat2{false};

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The fallback: each folder of rel opened in turn without following a link, and the last
// component opened with flags and O_NOFOLLOW. ".." is refused, so the walk stays beneath.
int WalkOpen(int root, std::string_view rel, int flags) {
  std::vector<std::string_view> parts;
  for (std::string_view p : Split(rel, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(p);
  }
  if (parts.empty()) return ::openat(root, ".", flags | O_CLOEXEC);
  int cur = root;
  Fd held(-1);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int next = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    if (held.fd >= 0) ::close(held.fd);
    held.fd = next;
    cur = next;
  }
  std::string last(parts.back());
  return ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

void confinedRoot::ForceWalkForTesting(bool on) { force_walk = on; }

Result<confinedRoot> confinedRoot::Open(const std::string& top) {
  int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", top, errno);
  return confinedRoot(fd);
}

confinedRoot::~confinedRoot() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> confinedRoot::OpenBeneath(std::string_view rel, int flags) const {
  std::string path(rel);
  if (!force_walk && !no_openat2) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return fd;
    if (errno != ENOSYS) return PathErrno("open", path, errno);
    no_openat2 = true;
  }
  int fd = WalkOpen(fd_, path, flags);
  if (fd < 0) return PathErrno("open", path, errno);
  return fd;
}

Result<struct stat> confinedRoot::Lstat(std::string_view rel) const {
  ASSIGN_OR_RETURN(int raw, OpenBeneath(rel, O_PATH | O_NOFOLLOW));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return PathErrno("lstat", rel, errno);
  return st;
}

Result<std::string> confinedRoot::Readlink(std::string_view rel) const {
  ASSIGN_OR_RETURN(int raw, OpenBeneath(rel, O_PATH | O_NOFOLLOW));
  Fd fd(raw);
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(fd.fd, "", buf, sizeof buf);
  if (n < 0) return PathErrno("readlink", rel, errno);
  return std::string(buf, static_cast<size_t>(n));
}

Result<RegularRead> readRegular(const confinedRoot& root, std::string_view rel, size_t limit) {
  // Opened without blocking and without following a final link, then judged by what was
  // opened: a pipe put in place after the caller looked is refused instead of waited on.
  ASSIGN_OR_RETURN(int raw, root.OpenBeneath(rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return PathErrno("stat", rel, errno);
  if (!S_ISREG(st.st_mode)) return errNotRegular;
  int fl = ::fcntl(fd.fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return PathErrno("fcntl", rel, errno);
  }
  RegularRead r;
  const size_t want = limit + 1;
  r.content.resize(std::min<size_t>(want, 65536));
  size_t got = 0;
  while (got < want) {
    if (r.content.size() < want && got == r.content.size()) {
      r.content.resize(std::min(want, r.content.size() * 2));
    }
    ssize_t n = ::read(fd.fd, r.content.data() + got, r.content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErrno("read", rel, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  r.content.resize(got);
  if (got > limit) {
    r.content.resize(limit);
    r.truncated = true;
  }
  return r;
}

}  // namespace rorara::git
