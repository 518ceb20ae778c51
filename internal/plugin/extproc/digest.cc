// The folder digest: every regular file's path, execute mark and content hash, walked
// without following links; a cache skips reading files that are settled and unchanged.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/plugin/extproc/extproc.h"

namespace rorara::plugin::extproc {

namespace {

constexpr int64_t kRacyWindowNs = 2'000'000'000;

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return Ns(t);
}

// Sorted names of a folder open at dirfd (the descriptor is duplicated, not consumed).
rorara::Result<std::vector<std::string>> Names(int dirfd, const std::string& rel) {
  int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return PathErrno("open", rel, errno);
  DIR* d = fdopendir(dup_fd);
  if (!d) {
    int e = errno;
    close(dup_fd);
    return PathErrno("open", rel, e);
  }
  std::vector<std::string> out;
  errno = 0;
  while (dirent* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  closedir(d);
  if (e != 0) return PathErrno("readdir", rel, e);
  std::sort(out.begin(), out.end());
  return out;
}

struct Walk {
  DigestCache* cache;
  std::vector<std::string> lines;
  std::map<std::string, DigestCache::Entry> entries;
  Tree tree;
  size_t files = 0;
  int64_t bytes = 0;
  int64_t now = NowNs();
};

rorara::Result<std::string> HashFd(int fd, int64_t allowed, const std::string& rel, int64_t& counted) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[65536];
  counted = 0;
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      EVP_MD_CTX_free(ctx);
      return Errorf("{}: {}", rel, Errno(e));
    }
    if (n == 0) break;
    off += n;
    counted += n;
    if (counted > allowed) {
      EVP_MD_CTX_free(ctx);
      return Errorf("the plugin folder holds more than {} bytes", kMaxTreeBytes);
    }
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return Hex(std::string_view(reinterpret_cast<char*>(md), len));
}

Error HashFile(Walk& w, int dirfd, const std::string& name, const std::string& rel) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("{}: {}", rel, Errorf("{} is not a regular file", rel));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Errorf("{}: {}", rel, Errorf("{} is not a regular file", rel));
  }
  const int64_t allowed = kMaxTreeBytes - w.bytes;
  if (st.st_size > allowed) {
    close(fd);
    return Errorf("the plugin folder holds more than {} bytes", kMaxTreeBytes);
  }
  const bool exec = (st.st_mode & 0111) != 0;
  const int64_t ctime = Ns(st.st_ctim);
  const std::string key = fmt::format("{:x}:{:x}:{}", st.st_dev, st.st_ino, ctime);
  const bool usable = w.now - ctime >= kRacyWindowNs;
  const int64_t mtime = Ns(st.st_mtim);
  std::string sum;
  int64_t counted = st.st_size;
  if (!(w.cache && w.cache->get(rel, st.st_size, mtime, key, usable, sum))) {
    rorara::Result<std::string> h = HashFd(fd, allowed, rel, counted);
    if (!h.ok()) {
      close(fd);
      return h.error();
    }
    sum = *h;
  }
  close(fd);
  w.bytes += counted;
  w.entries[rel] = {st.st_size, mtime, usable ? key : std::string("\0unkeyed", 8), sum};
  if (rel == "manifest.json") w.tree.manifest = sum;
  w.tree.sums[rel] = sum;
  std::string line = rel;
  line.push_back('\0');
  line.push_back(exec ? 'x' : '-');
  line.push_back('\0');
  line += sum;
  w.lines.push_back(std::move(line));
  return {};
}

Error WalkDir(Walk& w, int dirfd, const std::string& prefix) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, Names(dirfd, prefix.empty() ? "." : prefix));
  for (const std::string& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathErrno("lstat", rel, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return PathErrno("open", rel, errno);
      Error err = WalkDir(w, sub, rel);
      close(sub);
      RETURN_IF_ERROR(err);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return Errorf("{} is not a regular file; a plugin folder may hold only folders and regular "
                    "files",
                    rel);
    }
    if (w.files >= kMaxTreeFiles) {
      return Errorf("the plugin folder holds more than {} files", kMaxTreeFiles);
    }
    ++w.files;
    RETURN_IF_ERROR(HashFile(w, dirfd, name, rel));
  }
  return {};
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool DigestCache::get(const std::string& rel, int64_t size, int64_t mtime_ns,
                      const std::string& key, bool usable, std::string& sum) const {
  if (!usable) return false;
  std::lock_guard lock(mu_);
  auto it = entries_.find(rel);
  if (it == entries_.end() || it->second.size != size || it->second.mtime_ns != mtime_ns ||
      it->second.key != key) {
    return false;
  }
  sum = it->second.sum;
  return true;
}

void DigestCache::put(std::map<std::string, Entry> entries) {
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
}

size_t DigestCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

rorara::Result<int> openRegular(const std::string& path, int flags, int mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Errorf("{} is not a regular file", path);
  }
  int fd = open(path.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return PathErrno("open", path, errno);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Errorf("{} is not a regular file", path);
  }
  return fd;
}

rorara::Result<Tree> TreeDigest(const std::string& folder, DigestCache* cache) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return PathErrno("lstat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("plugin folder {} is not a folder", Quote(BaseName(folder)));
  int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return Errorf("plugin folder {} is not a folder", Quote(BaseName(folder)));
  Walk w{cache, {}, {}, {}};
  Error err = WalkDir(w, dirfd, "");
  close(dirfd);
  RETURN_IF_ERROR(err);
  std::sort(w.lines.begin(), w.lines.end());
  std::string joined;
  for (size_t i = 0; i < w.lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += w.lines[i];
  }
  w.tree.digest = Sha256Hex(joined);
  if (cache) cache->put(std::move(w.entries));
  return std::move(w.tree);
}

}  // namespace rorara::plugin::extproc
