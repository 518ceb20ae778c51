#include "internal/fsutil/paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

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

}  // namespace rorara::fsutil
