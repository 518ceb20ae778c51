#include "internal/fsutil/paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace rorara::fsutil {
namespace {

// The next code point of s from index i, folded; an ill-formed byte stands for itself
// (negated, so it never equals a folded code point).
int32_t NextFolded(std::string_view s, int32_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t start = i;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    i = start + 1;
    return -1 - bytes[start];
  }
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

}  // namespace

bool SameName(bool windows_rules, std::string_view a, std::string_view b) {
  if (!windows_rules) return a == b;
  int32_t i = 0;
  int32_t j = 0;
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == na && j == nb;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ParentPath(std::string_view cleaned) {
  size_t slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(cleaned.substr(0, slash));
}

}  // namespace rorara::fsutil
