// The media store and the attachment folders: content-named files in one folder per pane,
// written through a temporary file and a rename, evicted oldest first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/panemedia/panemedia.h"

namespace rorara::panemedia {

const Error ErrNotImage = Sentinel("not a PNG, JPEG, GIF or WebP image");
const Error ErrTooLarge = Sentinel("the image is larger than 25 MiB");
const Error ErrNotFound = Sentinel("the image is no longer kept");
const Error ErrBadOffset = Sentinel("offset is outside the image");
const Error ErrOutside = Sentinel("the file is outside the pane's folder");

namespace {

const Error errBadPaneID = Sentinel("bad pane id");

Error Sys(std::string_view what) {
  return Errorf("panemedia: {}: {}", what, std::strerror(errno));
}

std::string Ext(std::string_view media_type) {
  if (media_type == "image/png") return ".png";
  if (media_type == "image/jpeg") return ".jpg";
  if (media_type == "image/gif") return ".gif";
  return ".webp";
}

// Writes data as path through a temporary file in the same folder; mode 0600.
Error WriteFile(const std::string& folder, const std::string& path, std::string_view data) {
  std::string tmp = folder + "/.tmp-" + Hex(RandomBytes(8));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Sys("create " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Sys("write " + tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    Error err = Sys("close " + tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Sys("rename " + tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

// Touches a regular file that exists; false when there is none.
bool TouchExisting(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the oldest regular files of folder until it holds at most limit bytes, never keep.
void EvictDir(const std::string& folder, int64_t limit, const std::string& keep) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  struct Item {
    std::string name;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Item> items;
  int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    items.push_back({e->d_name, static_cast<int64_t>(st.st_size), st.st_mtim});
    total += st.st_size;
  }
  ::closedir(d);
  if (total <= limit) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const Item& it : items) {
    if (total <= limit) break;
    if (it.name == keep) continue;
    if (::unlink((folder + "/" + it.name).c_str()) == 0) total -= it.size;
  }
}

// The checks shared by Put and Save: the declared type, the size and the sniffed type.
Result<std::string> CheckImage(std::string_view media_type, std::string_view data) {
  if (!Allowed(media_type)) return ErrNotImage;
  if (static_cast<int64_t>(data.size()) > kMaxImageBytes) return ErrTooLarge;
  return Sniff(data);
}

Error PaneFolder(const std::string& dir, const std::string& pane_id, std::string* out) {
  if (!ValidPaneID(pane_id)) return errBadPaneID;
  *out = dir + "/" + pane_id;
  if (Error err = fsutil::MkdirAll(*out)) return Errorf("panemedia: {}", err);
  return {};
}

void RemoveFolder(const std::string& dir, const std::string& pane_id) {
  if (!ValidPaneID(pane_id)) return;
  std::error_code ec;
  std::filesystem::remove_all(dir + "/" + pane_id, ec);
}

}  // namespace

bool Allowed(std::string_view t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

bool ValidID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ValidPaneID(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
         });
}

std::unique_ptr<Store> Store::Open(const std::string& dir, int64_t max_pane) {
  if (dir.empty()) return nullptr;
  return std::unique_ptr<Store>(new Store(dir, max_pane));
}

Result<Image> Store::Put(const std::string& pane_id, std::string_view media_type,
                         std::string_view data) {
  if (!ValidPaneID(pane_id)) return errBadPaneID;
  auto sniffed = CheckImage(media_type, data);
  if (!sniffed.ok()) return sniffed.error();
  Image img;
  img.id = Sha256Hex(data).substr(0, 32);
  img.media_type = *sniffed;
  img.bytes = static_cast<int64_t>(data.size());
  std::tie(img.width, img.height) = Dimensions(img.media_type, data);
  std::lock_guard lock(mu_);
  std::string folder;
  if (Error err = PaneFolder(dir_, pane_id, &folder)) return err;
  std::string name = img.id + Ext(img.media_type);
  std::string path = folder + "/" + name;
  if (!TouchExisting(path)) {
    if (Error err = WriteFile(folder, path, data)) return err;
  }
  EvictDir(folder, max_pane_, name);
  return img;
}

Result<Chunk> Store::ChunkAt(const std::string& pane_id, const std::string& image_id,
                             int64_t offset) {
  std::lock_guard lock(mu_);
  if (!ValidPaneID(pane_id) || !ValidID(image_id)) return ErrNotFound;
  static constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif",
                                                "image/webp"};
  std::string path, type;
  struct stat st {};
  for (std::string_view t : kTypes) {
    std::string p = dir_ + "/" + pane_id + "/" + image_id + Ext(t);
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      path = p;
      type = t;
      break;
    }
  }
  if (path.empty()) return ErrNotFound;
  if (offset < 0 || offset > st.st_size) return ErrBadOffset;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrNotFound;
  Chunk c;
  c.media_type = type;
  c.bytes = st.st_size;
  c.offset = offset;
  int64_t want = std::min<int64_t>(st.st_size - offset, kChunkBytes);
  c.data.resize(static_cast<size_t>(want));
  int64_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, c.data.data() + got, static_cast<size_t>(want - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Sys("read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    got += n;
  }
  ::close(fd);
  c.data.resize(static_cast<size_t>(got));
  c.done = offset + got >= c.bytes;
  return c;
}

void Store::RemovePane(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  RemoveFolder(dir_, pane_id);
}

std::unique_ptr<Attachments> Attachments::Open(const std::string& dir, int64_t max_pane) {
  if (dir.empty()) return nullptr;
  std::error_code ec;
  std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
  if (ec) abs = dir;
  return std::unique_ptr<Attachments>(new Attachments(abs, max_pane));
}

Result<std::string> Attachments::Dir(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  std::string folder;
  if (Error err = PaneFolder(dir_, pane_id, &folder)) return err;
  return folder;
}

Result<std::string> Attachments::Save(const std::string& pane_id, std::string_view name,
                                      std::string_view media_type, std::string_view data) {
  auto sniffed = CheckImage(media_type, data);
  if (!sniffed.ok()) return sniffed.error();
  std::string file = Sha256Hex(data).substr(0, 16) + "-" + AttachStem(name) + Ext(*sniffed);
  std::lock_guard lock(mu_);
  std::string folder;
  if (Error err = PaneFolder(dir_, pane_id, &folder)) return err;
  std::string path = folder + "/" + file;
  if (!TouchExisting(path)) {
    if (Error err = WriteFile(folder, path, data)) return err;
  }
  EvictDir(folder, max_pane_, file);
  return path;
}

void Attachments::RemovePane(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  RemoveFolder(dir_, pane_id);
}

std::string AttachStem(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  std::string_view base = n;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  if (base.empty()) base = ".";
  while (!base.empty() && base.front() == '.') base.remove_prefix(1);
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  std::string out;
  bool run = false;
  for (size_t i = 0; i < base.size();) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    size_t len = 1;
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    bool keep = len == 1 && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
    if (keep) {
      out.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
    i += std::min(len, base.size() - i);
  }
  if (out.size() > 80) out.resize(80);
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.' || c == '_'; })) {
    return "image";
  }
  return out;
}

}  // namespace rorara::panemedia
