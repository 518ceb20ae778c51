// File paths, media types, the limits of a version and the public link.
#include <fmt/format.h>

#include <set>

#include "internal/artifacts/validate/validate.h"
#include "internal/base/text.h"

namespace rorara::artifacts::validate {
namespace {

struct TypeRow {
  std::string_view ext;
  std::string_view type;
};
constexpr TypeRow kMediaTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
};

bool windowsReserved(std::string_view lower) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s = {"con", "prn", "aux", "nul"};
    for (int i = 1; i <= 9; ++i) {
      s.insert(fmt::format("com{}", i));
      s.insert(fmt::format("lpt{}", i));
    }
    return s;
  }();
  return names.contains(lower);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> MediaType(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path = path.substr(slash + 1);
  }
  if (path.empty()) path = ".";
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = ToLower(path.substr(dot + 1));
  for (const TypeRow& row : kMediaTypes) {
    if (row.ext == ext) return std::string(row.type);
  }
  return std::nullopt;
}

bool IsHTML(std::string_view path) {
  auto type = MediaType(path);
  return type && *type == kMediaTypes[0].type;
}

std::string badRune(std::string_view path) {
  while (!path.empty()) {
    DecodedRune d = DecodeRune(path);
    char32_t r = d.rune;
    path.remove_prefix(d.size);
    if (r == '\\') return "uses a backslash; separate folders with /";
    if (r == '%') return "contains %, which is refused so nothing can be percent-decoded";
    if (r == ':' || r == '*' || r == '?' || r == '"' || r == '<' || r == '>' || r == '|' ||
        r == '#') {
      return "contains a character that is not allowed in a file name: " + EncodeRune(r);
    }
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || IsCategory(r, "Cf")) {
      return "contains a control or formatting character";
    }
  }
  return {};
}

std::string segmentReason(std::string_view seg) {
  if (seg.empty()) return "has an empty segment";
  if (seg.size() > static_cast<size_t>(kMaxSegmentLen)) {
    return "has a segment longer than 200 bytes";
  }
  if (seg == "." || seg == "..") return "has a . or .. segment";
  if (seg.front() == '.') return "has a segment starting with a dot";
  if (seg.back() == '.' || seg.back() == ' ') return "has a segment ending in a dot or a space";
  std::string_view stem = seg.substr(0, seg.find('.'));
  if (windowsReserved(lowerASCII(stem))) {
    return "uses a reserved device name: " + std::string(stem);
  }
  return {};
}

std::string pathReason(std::string_view path) {
  if (path.empty()) return "is empty";
  if (path.size() > static_cast<size_t>(kMaxPathLen)) return "is longer than 256 bytes";
  if (!ValidUTF8(path)) return "is not valid UTF-8";
  if (path.front() == '/') return "must be relative, not start with /";
  if (std::string why = badRune(path); !why.empty()) return why;
  std::vector<std::string_view> parts = Split(path, '/');
  if (parts.size() > static_cast<size_t>(kMaxPathDepth)) return "has more than 8 segments";
  for (std::string_view part : parts) {
    if (std::string why = segmentReason(part); !why.empty()) return why;
  }
  if (!MediaType(path)) {
    return "has an extension outside the allowed web types (html, js, mjs, css, json, svg, png, "
           "jpg, jpeg, gif, webp, woff2, txt)";
  }
  return {};
}

Error CheckPath(std::string_view path) {
  std::string reason = pathReason(path);
  if (reason.empty()) return {};
  return NewPathError(std::string(path), std::move(reason));
}

Limits DefaultLimits() { return Limits{}; }

int64_t VersionBytes(const std::vector<File>& files) {
  int64_t total = 0;
  for (const File& f : files) total += static_cast<int64_t>(f.data.size());
  return total;
}

Error checkDocument(const std::vector<File>& files, std::string_view document) {
  std::string doc = document.empty() ? "index.html" : std::string(document);
  if (Error err = CheckPath(doc)) return err;
  if (!IsHTML(doc)) {
    return NewPathError(doc, "is not an HTML document, so a version cannot open on it");
  }
  for (const File& f : files) {
    if (f.path == doc) return {};
  }
  return NewPathError(doc, "is missing; a version needs the HTML document it opens on");
}

Error Limits::CheckVersion(const std::vector<File>& files, std::string_view document) const {
  if (files.size() > static_cast<size_t>(version_files)) {
    return NewLimitError("version_files", version_files, static_cast<int64_t>(files.size()));
  }
  if (int64_t total = VersionBytes(files); total > version_bytes) {
    return NewLimitError("version_bytes", version_bytes, total);
  }
  std::set<std::string> seen_files, seen_folders;
  for (const File& f : files) {
    if (Error err = CheckPath(f.path)) return err;
    std::string key = ToLower(f.path);
    if (seen_files.contains(key)) {
      return NewPathError(f.path, "is in the version twice (paths are compared without case)");
    }
    if (seen_folders.contains(key)) {
      return NewPathError(f.path, "is both a file and the folder of another file");
    }
    for (size_t slash = key.rfind('/'); slash != std::string::npos && slash > 0;
         slash = key.rfind('/', slash - 1)) {
      std::string folder = key.substr(0, slash);
      if (seen_files.contains(folder)) {
        return NewPathError(f.path, "is inside a folder that is also a file");
      }
      seen_folders.insert(folder);
    }
    seen_files.insert(std::move(key));
  }
  return checkDocument(files, document);
}

std::string URL(std::string_view id) {
  return std::string(kViewerBase) + "/artifact/" + std::string(id);
}

}  // namespace rorara::artifacts::validate
