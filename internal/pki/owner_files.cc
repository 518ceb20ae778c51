// Owner-only files on Linux: modes, the owner check and no symbolic links, and the durable
// write every file of the folder goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/ids.h"
#include "internal/base/text.h"
#include "internal/pki/pki.h"

namespace rorara::pki {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomPart() {
  std::string b = RandomBytes(6);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return PathErrno("fsync", dir, e);
  return {};
}

}  // namespace

Error RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathErrno("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return Errorf("{} is a symbolic link", path);
  if (st.st_uid != ::geteuid()) {
    return Errorf("{} is owned by uid {}, not this daemon's uid {}", path, st.st_uid,
                  ::geteuid());
  }
  // Folders are the owner's alone; files keep their read bits (certificates are public)
  // but nobody else may write them.
  mode_t want = S_ISDIR(st.st_mode) ? 0700 : (st.st_mode & 07777 & ~mode_t(022));
  if ((st.st_mode & 07777) != want && ::chmod(path.c_str(), want) != 0) {
    return PathErrno("chmod", path, errno);
  }
  return {};
}

Error AtomicWrite(const std::string& path, std::string_view data, std::string_view pattern,
                  int mode) {
  std::string dir = DirOf(path);
  std::string name(pattern);
  size_t star = name.find('*');
  if (star == std::string::npos) star = name.size();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/" + name.substr(0, star) + RandomPart() +
          (star < name.size() ? name.substr(star + 1) : "");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return Errorf("create temp file in {}: {}", dir, PathErrno("open", tmp, errno));
    }
  }
  if (fd < 0) return Errorf("create temp file in {}: {}", dir, Errno(EEXIST));
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("write {}: {}", tmp, Errno(errno)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    return fail(Errorf("set mode on {}: {}", tmp, Errno(errno)));
  }
  if (::fsync(fd) != 0) return fail(Errorf("fsync {}: {}", tmp, Errno(errno)));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("close {}: {}", tmp, Errno(errno));
  }
  if (Error err = RestrictToOwner(tmp)) {
    ::unlink(tmp.c_str());
    return Errorf("restrict {}: {}", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename {} into place: {}", path, Errno(e));
  }
  return SyncDir(dir);
}

}  // namespace rorara::pki
