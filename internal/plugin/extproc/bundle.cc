// Pane bundles: the static web files of a plug-in pane, read fresh from its folder on every
// request, only files of the web types and within a count and a size.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/plugin/extproc/extproc.h"

namespace rorara::plugin::extproc {

const Error ErrNoPaneBundle = Sentinel("no pane bundle");

namespace {

std::string TypeOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},      {".webp", "image/webp"},
      {".woff2", "font/woff2"},      {".txt", "text/plain"}};
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

struct bundleWalk {
  std::vector<BundleFile> files;
  int64_t bytes = 0;
};

Error ReadOne(bundleWalk& w, int dirfd, const std::string& name, const std::string& rel,
              const std::string& type) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return Errorf("{}: {}", rel, Errorf("{} is not a regular file", rel));
  }
  const int64_t left = kMaxBundleBytes - w.bytes;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Errorf("{}: {}", rel, Errno(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > left) {
      close(fd);
      return Errorf("the pane folder holds more than {} bytes", kMaxBundleBytes);
    }
  }
  close(fd);
  w.bytes += static_cast<int64_t>(data.size());
  w.files.push_back({rel, type, std::move(data)});
  return {};
}

Error WalkBundle(bundleWalk& w, int dirfd, const std::string& prefix) {
  int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
  if (!d) {
    if (dup_fd >= 0) close(dup_fd);
    return PathErrno("open", prefix.empty() ? "." : prefix, errno);
  }
  std::vector<std::string> names;
  while (dirent* ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathErrno("lstat", rel, errno);
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return PathErrno("open", rel, errno);
      Error err = WalkBundle(w, sub, rel);
      close(sub);
      RETURN_IF_ERROR(err);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      return Errorf("{} is not a regular file; a pane folder may hold only folders and regular files",
                    rel);
    }
    std::string type = TypeOf(rel);
    if (type.empty()) continue;
    if (w.files.size() >= kMaxBundleFiles) {
      return Errorf("the pane folder holds more than {} files", kMaxBundleFiles);
    }
    RETURN_IF_ERROR(ReadOne(w, dirfd, name, rel, type));
  }
  return {};
}

}  // namespace

rorara::Result<std::vector<BundleFile>> ReadPaneBundle(const std::string& folder,
                                               const std::string& pane_id) {
  if (!ValidPaneID(pane_id)) return Errorf("{}: {} is not a pane id", ErrNoPaneBundle, Quote(pane_id));
  for (const std::string& rel : {std::string("pane"), "pane/" + pane_id}) {
    struct stat st;
    const std::string path = folder + "/" + rel;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return Errorf("{}: the plugin has no {}/{} folder", ErrNoPaneBundle, "pane", pane_id);
      }
      return PathErrno("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", rel);
  }
  const std::string dir = folder + "/pane/" + pane_id;
  struct stat st;
  if (lstat((dir + "/index.html").c_str(), &st) != 0 && errno == ENOENT) {
    return Errorf("{}: {}/{} has no {}", ErrNoPaneBundle, "pane", pane_id, "index.html");
  }
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return PathErrno("open", dir, errno);
  bundleWalk w;
  Error err = WalkBundle(w, dirfd, "");
  close(dirfd);
  RETURN_IF_ERROR(err);
  std::sort(w.files.begin(), w.files.end(),
            [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  return std::move(w.files);
}

}  // namespace rorara::plugin::extproc
