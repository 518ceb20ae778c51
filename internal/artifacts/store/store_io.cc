#include "internal/artifacts/store/store_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/text.h"

namespace rorara::artifacts::store {

OpenFile::OpenFile(OpenFile&& o) noexcept
    : fd(o.fd), size(o.size), ctime_ns(o.ctime_ns), ino(o.ino) {
  o.fd = -1;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

namespace {
Error readError(const std::string& path, Error cause) {
  return Errorf("read artifact file {}: {}", path, cause);
}
}  // namespace

Result<OpenFile> openVersionFile(const std::string& vdir, const std::string& path) {
  int dir = ::open(vdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return readError(path, PathErrno("open", vdir, errno));
  std::vector<std::string_view> parts = Split(path, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string seg(parts[i]);
    int next = ::openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(dir);
    if (next < 0) return readError(path, PathErrno("open", seg, saved));
    dir = next;
  }
  std::string last(parts.back());
  int fd = ::openat(dir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int saved = errno;
  ::close(dir);
  if (fd < 0) return readError(path, PathErrno("open", last, saved));
  OpenFile f;
  f.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return readError(path, PathErrno("stat", last, errno));
  if (!S_ISREG(st.st_mode)) return readError(path, NewError("not a regular file"));
  f.size = st.st_size;
  f.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  f.ino = static_cast<int64_t>(st.st_ino);
  return f;
}

Result<std::string> readAt(const OpenFile& f, const std::string& path, int64_t offset,
                           int64_t count) {
  std::string out(static_cast<size_t>(count), '\0');
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(f.fd, out.data() + done, static_cast<size_t>(count - done),
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(path, Errno(errno));
    }
    if (n == 0) return readError(path, NewError("unexpected end of file"));
    done += n;
  }
  return out;
}

Result<std::string> readWholeFile(const std::string& vdir, const FileMeta& meta) {
  ASSIGN_OR_RETURN(OpenFile f, openVersionFile(vdir, meta.path));
  if (f.size != meta.size) return Errorf("artifact file {} does not match its record", meta.path);
  return readAt(f, meta.path, 0, f.size);
}

}  // namespace rorara::artifacts::store
