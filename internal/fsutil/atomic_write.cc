#include "internal/fsutil/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace rorara::fsutil {

const Error ErrReplacedNotSynced = Sentinel("replaced, not synced");
namespace {

// The folder of a path, as the write creates it: everything before the last slash, "/"
// for a file at the root and "." for a bare name.
std::string DirOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  size_t dir_end = slash;
  while (dir_end > 0 && path[dir_end - 1] == '/') --dir_end;
  if (dir_end == 0) return "/";
  return path.substr(0, dir_end);
}

// The last element of a path, without trailing slashes.
std::string BaseOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? "." : "/";
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end - start);
}

// A random decimal number for the temporary name; uniqueness comes from O_EXCL, so a weak
// fallback is enough when the kernel source is unavailable.
std::string RandomPart() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    static std::atomic<uint32_t> counter{0};
    value = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<uint32_t>(::getpid()) << 16) ^ counter.fetch_add(0x9e3779b9);
  }
  return std::to_string(value);
}

struct TempFile {
  int fd = -1;
  std::string name;
};

// Creates a new owner-only file named prefix + random + ".tmp" that did not exist before.
Result<TempFile> CreateTemp(const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + RandomPart() + ".tmp";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    const int err = errno;
    if (err == EEXIST && attempt < 10000) continue;
    if (err == EEXIST) return PathErrno("createtemp", prefix + "*.tmp", err);
    return PathErrno("open", name, err);
  }
}

Error WriteAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error Fsync(int fd, const std::string& name) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return PathErrno("sync", name, errno);
  }
  return {};
}

// Flushes the folder so a rename inside it is on disk.
Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", dir, errno);
  Error err = Fsync(fd, dir);
  ::close(fd);
  return err;
}

// The texts of one write flavour.
struct Messages {
  std::string mkdir, create, write, sync, close, rename;
};

Messages OrdinaryMessages(const std::string& path, const std::string& dir) {
  return {"create directory " + dir,     "create temp file for " + path,
          "write temp file for " + path, "sync temp file for " + path,
          "close temp file for " + path, "rename temp file into " + path};
}

Messages DurableMessages() {
  return {"create checkpoint directory", "create checkpoint temp file",
          "write checkpoint temp file",  "sync checkpoint temp file",
          "close checkpoint temp file",  "durable checkpoint replacement"};
}

Error WithContext(const std::string& context, const Error& cause) {
  return Errorf("{}: {}", context, cause);
}

Error WriteReplace(const std::string& path, std::string_view data, bool durable) {
  const std::string dir = DirOf(path);
  const Messages msg = durable ? DurableMessages() : OrdinaryMessages(path, dir);
  if (Error err = MkdirAll(dir)) return WithContext(msg.mkdir, err);

  const std::string prefix =
      (dir.back() == '/' ? dir : dir + "/") + "." + BaseOf(path) + (durable ? "-checkpoint-" : "-");
  Result<TempFile> temp = CreateTemp(prefix);
  if (!temp.ok()) return WithContext(msg.create, temp.error());
  const std::string& tmp = temp->name;
  Error err;
  if ((err = WriteAll(temp->fd, tmp, data))) {
    ::close(temp->fd);
    err = WithContext(msg.write, err);
  } else if ((err = Fsync(temp->fd, tmp))) {
    ::close(temp->fd);
    err = WithContext(msg.sync, err);
  } else if (::close(temp->fd) != 0 && errno != EINTR) {
    // After EINTR the descriptor is gone on Linux and the data already synced.
    err = WithContext(msg.close, PathErrno("close", tmp, errno));
  } else if ((err = RenameWithRetry(defaultRenameRetry(), tmp, path, Rename))) {
    err = WithContext(msg.rename, err);
  } else if (durable) {
    // The new file is in place; only its folder entry may not be on disk yet.
    if ((err = SyncDir(dir))) err = WithContext(msg.rename, Errorf("{}: {}", ErrReplacedNotSynced, err));
  }
  // On success the name is already gone; the removal only matters on the failure paths.
  ::unlink(tmp.c_str());
  return err;
}

std::mutex stats_mu;
PersistFailureStats stats;  // guarded by stats_mu

// Counts a failed write; returns err unchanged.
Error recordPersistFailure(const std::string& path, Error err) {
  if (!err) return err;
  const Error inner = Innermost(err);
  std::lock_guard lock(stats_mu);
  ++stats.count;
  stats.last_file = BaseOf(path);
  stats.last_error = inner.text();
  stats.last_time = std::chrono::system_clock::now();
  return err;
}

}  // namespace

RORARA_JSON_FIELDS(PersistFailureStats, json::Field("count", &S::count),
                   json::Field("last_file", &S::last_file, json::kOmitEmpty),
                   json::Field("last_error", &S::last_error, json::kOmitEmpty),
                   json::Field("last_time", &S::last_time, json::kOmitEmpty));

Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErrno("mkdir", dir, ENOTDIR);
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErrno("mkdir", dir, err);
  }
  return {};
}

bool IsWriteTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + 1 + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  name.remove_suffix(kSuffix.size());
  // The random part is a 32-bit number in decimal.
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 10) return false;
  name.remove_suffix(digits);
  if (!name.ends_with('-')) return false;
  name.remove_suffix(1);
  if (name.ends_with("-checkpoint")) name.remove_suffix(std::string_view("-checkpoint").size());
  return name.size() > 1;  // "." and a target name of at least one character
}

Result<int> RemoveLeftoverTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathErrno("open", dir, errno);
  const int dfd = ::dirfd(d);
  const uid_t self = ::geteuid();
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!IsWriteTemporaryName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Error AtomicWriteFile(const std::string& path, std::string_view data) {
  return recordPersistFailure(path, WriteReplace(path, data, false));
}

Error AtomicWriteFileDurable(const std::string& path, std::string_view data) {
  return recordPersistFailure(path, WriteReplace(path, data, true));
}

PersistFailureStats PersistFailures() {
  std::lock_guard lock(stats_mu);
  return stats;
}

renameRetry defaultRenameRetry() {
  renameRetry policy;
  policy.retryable = isRetryableRename;
  policy.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return policy;
}

bool isRetryableRename(const Error& err) {
  const int errnum = ErrnoOf(err);
  return errnum == EBUSY || errnum == ETXTBSY;
}

Error RenameWithRetry(const renameRetry& policy, const std::string& from, const std::string& to,
                      const RenameFunc& rename) {
  std::chrono::nanoseconds slept{0};
  std::chrono::nanoseconds delay = policy.first_delay;
  for (int attempt = 1;; ++attempt) {
    Error err = rename(from, to);
    if (!err || !policy.retryable || !policy.retryable(err) || attempt >= policy.attempts) {
      return err;
    }
    if (slept + delay > policy.budget) return err;
    slept += delay;
    if (policy.sleep) policy.sleep(delay);
    delay = std::min(2 * delay, policy.max_delay);
  }
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int errnum = errno;
  return Errorf("rename {} {}: {}", from, to, Errno(errnum));
}

}  // namespace rorara::fsutil
