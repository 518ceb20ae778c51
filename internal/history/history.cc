#include "internal/history/history.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "internal/base/format.h"
#include "internal/base/ids.h"

namespace rorara::history {
namespace {

constexpr size_t kMaxIdLength = 128;

// mkdir -p with mode 0700 for every folder it makes.
Error MakeFolders(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return PathErrno("mkdir", path, ENOTDIR);
    }
    return PathErrno("mkdir", path, err);
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result; the destructor then does nothing.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Temporary file beside the target, then rename over it. The temporary file never
// outlives the call.
Error AtomicWrite(const std::string& dir, const std::string& target, std::string_view data) {
  std::string base = std::filesystem::path(target).filename().string();
  Result<std::string> random = TryRandomBytes(8);
  if (!random.ok()) return Errorf("history: create temp file in {}: {}", dir, random.error());
  std::string tmp = dir + "/." + base + "-" + Hex(*random) + ".tmp";

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return Errorf("history: create temp file in {}: {}", dir, PathErrno("open", tmp, errno));
  }
  struct Remover {
    const std::string& path;
    bool armed = true;
    ~Remover() {
      if (armed) ::unlink(path.c_str());
    }
  } remover{tmp};

  if (::fchmod(fd.get(), 0600) != 0) {
    return Errorf("history: set mode on {}: {}", tmp, Errno(errno));
  }
  if (Error err = WriteAll(fd.get(), data)) return Errorf("history: write {}: {}", tmp, err);
  if (::fsync(fd.get()) != 0) return Errorf("history: sync {}: {}", tmp, Errno(errno));
  if (fd.Close() != 0) return Errorf("history: close {}: {}", tmp, Errno(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Errorf("history: rename into {}: {}", target, Errno(errno));
  }
  remover.armed = false;
  // Make the rename itself durable; the file is already in place, so a failure here
  // changes nothing the caller could act on.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace

std::string DirForStateFile(std::string_view state_path) {
  if (state_path.empty()) return {};
  return (std::filesystem::path(state_path).parent_path() / "history").string();
}

bool ValidPaneId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view Tail(std::string_view data, int64_t limit) {
  if (limit <= 0) return {};
  if (data.size() <= static_cast<uint64_t>(limit)) return data;
  std::string_view cut = data.substr(data.size() - static_cast<size_t>(limit));
  size_t nl = cut.find('\n');
  if (nl != std::string_view::npos && nl + 1 < cut.size()) cut.remove_prefix(nl + 1);
  return cut;
}

Store::Store(std::string dir, int64_t max) : dir_(std::move(dir)), max_(max) {}

std::string Store::PathFor(std::string_view pane_id) const {
  if (dir_.empty() || !ValidPaneId(pane_id)) return {};
  return dir_ + "/" + std::string(pane_id) + ".bin";
}

Error Store::Save(std::string_view pane_id, std::string_view data) {
  std::lock_guard lock(mu_);
  std::string path = PathFor(pane_id);
  if (path.empty()) return Errorf("history: not a pane id: {}", Quote(pane_id));
  if (Error err = MakeFolders(dir_)) return Errorf("history: create {}: {}", dir_, err);
  return AtomicWrite(dir_, path, Tail(data, max_));
}

std::optional<std::string> Store::Load(std::string_view pane_id) {
  std::lock_guard lock(mu_);
  std::string path = PathFor(pane_id);
  if (path.empty() || max_ <= 0) return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::string out(static_cast<size_t>(max_), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::nullopt;
  out.resize(got);
  return out;
}

void Store::Delete(std::string_view pane_id) {
  std::lock_guard lock(mu_);
  std::string path = PathFor(pane_id);
  if (!path.empty()) ::unlink(path.c_str());
}

void Store::DeleteAll() {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace rorara::history
