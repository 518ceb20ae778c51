// Image content: sniffing, header dimensions, the image references in an agent's text and
// the confined read of a referenced local file.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/panemedia/panemedia.h"

namespace rorara::panemedia {

namespace {

const Error errNotLocal = Sentinel("not a local file path");

uint32_t BE32(std::string_view d, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint32_t BE16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) << 8 |
         static_cast<unsigned char>(d[at + 1]);
}
uint32_t LE16(std::string_view d, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<unsigned char>(d[at]);
}

std::pair<int64_t, int64_t> JPEGSize(std::string_view d) {
  size_t i = 2;
  while (i + 4 <= d.size()) {
    if (static_cast<unsigned char>(d[i]) != 0xFF) return {0, 0};
    unsigned char m = static_cast<unsigned char>(d[i + 1]);
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    uint32_t len = BE16(d, i + 2);
    bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (i + 9 > d.size()) return {0, 0};
      return {BE16(d, i + 7), BE16(d, i + 5)};
    }
    if (len < 2) return {0, 0};
    i += 2 + len;
  }
  return {0, 0};
}

bool HasImageExt(std::string_view path) {
  std::string p = ToLower(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view last = p;
  if (size_t s = last.rfind('/'); s != std::string_view::npos) last = last.substr(s + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

bool LooksLikeImage(std::string_view ref) {
  std::string l = ToLower(ref);
  if (l.find("://") != std::string::npos && !l.starts_with("file://")) return false;
  if (l.starts_with("data:") || l.starts_with("~")) return false;
  return HasImageExt(l);
}

void AddRef(std::vector<std::string>& out, std::string_view ref) {
  if (out.size() >= kMaxRefs || ref.empty() || !LooksLikeImage(ref)) return;
  if (std::find(out.begin(), out.end(), ref) != out.end()) return;
  out.emplace_back(ref);
}

// A reference as a local path; "/" stays the separator here.
Result<std::string> LocalPath(std::string_view ref) {
  std::string r(TrimSpace(ref));
  if (r.empty() || r.front() == '~') return errNotLocal;
  if (ToLower(r).starts_with("file:")) {
    auto u = boost::urls::parse_uri(r);
    if (!u) return errNotLocal;
    std::string host = ToLower(std::string(u->encoded_host()));
    if (!host.empty() && host != "localhost") return errNotLocal;
    std::string path = u->path();
    if (path.empty()) return errNotLocal;
    return path;
  }
  if (r.find("://") != std::string::npos || ToLower(r).starts_with("data:")) return errNotLocal;
  return r;
}

// Whether p lies strictly below root, by whole path components (both already real paths).
bool Inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto rel = p.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return false;
  auto first = *rel.begin();
  return first != ".." && first != "." && !first.empty();
}

std::string RealPath(const std::string& p, Error* err) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) {
    *err = Errorf("panemedia: {}: {}", p, std::strerror(errno));
    return {};
  }
  return buf;
}

}  // namespace

Result<std::string> Sniff(std::string_view d) {
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return std::string("image/png");
  }
  if (d.size() >= 3 && d.substr(0, 3) == "\xFF\xD8\xFF") return std::string("image/jpeg");
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) {
    return std::string("image/gif");
  }
  if (d.size() >= 14 && d.substr(0, 4) == "RIFF" && d.substr(8, 6) == "WEBPVP") {
    return std::string("image/webp");
  }
  return ErrNotImage;
}

std::pair<int64_t, int64_t> Dimensions(std::string_view type, std::string_view d) {
  if (type == "image/png" && d.size() >= 24 && d.substr(12, 4) == "IHDR") {
    return {BE32(d, 16), BE32(d, 20)};
  }
  if (type == "image/gif" && d.size() >= 10) return {LE16(d, 6), LE16(d, 8)};
  if (type == "image/jpeg") return JPEGSize(d);
  return {0, 0};
}

std::vector<std::string> Refs(std::string_view text) {
  static const RE2 kFence("(?s)```.*?(```|$)");
  static const RE2 kLink(R"re(!?\[[^\]\n]*\]\(\s*(<[^>\n]+>|[^)\s]+)(?:\s+"[^"\n]*")?\s*\))re");
  std::string t(text);
  RE2::GlobalReplace(&t, kFence, " ");
  std::vector<std::string> out;
  re2::StringPiece in(t);
  std::string target;
  while (RE2::FindAndConsume(&in, kLink, &target)) {
    std::string_view v = target;
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
    AddRef(out, v);
  }
  RE2::GlobalReplace(&t, kLink, " ");
  constexpr std::string_view kLead = "([<\"'`*_";
  constexpr std::string_view kTrail = ")]>\"'`*_.,;:!?";
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    size_t j = i;
    while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
    std::string_view w(t.data() + i, j - i);
    while (!w.empty() && kLead.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && kTrail.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    AddRef(out, w);
    i = j;
  }
  return out;
}

Result<File> Resolve(std::string_view ref, const std::string& cwd,
                     const std::vector<std::string>& roots) {
  namespace fs = std::filesystem;
  auto local = LocalPath(ref);
  if (!local.ok()) return local.error();
  fs::path p(*local);
  if (p.is_relative()) {
    if (cwd.empty() || fs::path(cwd).is_relative()) return ErrOutside;
    p = fs::path(cwd) / p;
  }
  if (!HasImageExt(p.string())) return ErrNotImage;
  Error err;
  std::string real = RealPath(p.string(), &err);
  if (err) return err;
  bool inside = false;
  for (const std::string& root : roots) {
    if (root.empty() || fs::path(root).is_relative()) continue;
    Error rerr;
    std::string rr = RealPath(root, &rerr);
    if (rerr) continue;
    if (Inside(fs::path(rr), fs::path(real))) {
      inside = true;
      break;
    }
  }
  if (!inside) return ErrOutside;
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrNotImage;
  if (st.st_size > kMaxImageBytes) return ErrTooLarge;
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errorf("panemedia: {}: {}", real, std::strerror(errno));
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino ||
      !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return ErrOutside;
  }
  File f;
  f.data.resize(static_cast<size_t>(kMaxImageBytes) + 1);
  size_t got = 0;
  while (got < f.data.size()) {
    ssize_t n = ::read(fd, f.data.data() + got, f.data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error rerr = Errorf("panemedia: {}: {}", real, std::strerror(errno));
      ::close(fd);
      return rerr;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (static_cast<int64_t>(got) > kMaxImageBytes) return ErrTooLarge;
  f.data.resize(got);
  auto type = Sniff(f.data);
  if (!type.ok()) return type.error();
  f.path = real;
  f.name = fs::path(real).filename().string();
  f.media_type = *type;
  return f;
}

}  // namespace rorara::panemedia
