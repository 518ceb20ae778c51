#include "internal/base/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace rorara {
namespace {

bool Continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The ICU form of s, one U+FFFD per invalid byte.
icu::UnicodeString ToUnicode(std::string_view s) {
  icu::UnicodeString out;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    out.append(static_cast<UChar32>(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

std::string FromUnicode(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[0]);  // keep the bad byte
    } else {
      AppendRune(out, map(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool InRange(char32_t r) { return r <= kMaxRune; }

uint32_t CategoryMask(char32_t r) {
  return InRange(r) ? U_GET_GC_MASK(static_cast<UChar32>(r)) : 0;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t r;
  if (b0 < 0xC2) {
    return {kRuneError, 1};
  } else if (b0 < 0xE0) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 < 0xF5) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (!Continuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

namespace {
std::string ReplaceInvalid(std::string_view s, std::string_view replacement, bool collapse) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      if (!collapse || !in_run) out.append(replacement);
      in_run = true;
    } else {
      out.append(s.substr(0, d.size));
      in_run = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}
}  // namespace

std::string ToValidUTF8(std::string_view s) {
  return ReplaceInvalid(s, "\xEF\xBF\xBD", /*collapse=*/false);
}

std::string ToValidUTF8Runs(std::string_view s, std::string_view replacement) {
  return ReplaceInvalid(s, replacement, /*collapse=*/true);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string_view ClipRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

std::string_view ClipBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t at = 0;
  while (at < s.size()) {
    size_t size = DecodeRune(s.substr(at)).size;
    if (at + size > n) break;
    at += size;
  }
  return s.substr(0, at);
}

namespace {
// The short names of the single categories ("Cf", "Lu"), which per-rune checks use most;
// looked up without going through ICU's name matching.
struct ShortCategory {
  char name[3];
  uint32_t mask;
};
const std::vector<ShortCategory>& ShortCategories() {
  static const auto* table = [] {
    auto* out = new std::vector<ShortCategory>;
    for (int i = 0; i < U_CHAR_CATEGORY_COUNT; ++i) {
      const char* name = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, i, U_SHORT_PROPERTY_NAME);
      if (name == nullptr || std::strlen(name) != 2) continue;
      out->push_back({{name[0], name[1], '\0'}, U_MASK(i)});
    }
    return out;
  }();
  return *table;
}
}  // namespace

bool IsCategory(char32_t r, std::string_view category) {
  if (category.size() == 2) {
    for (const ShortCategory& c : ShortCategories()) {
      if (category[0] == c.name[0] && category[1] == c.name[1]) {
        return (CategoryMask(r) & c.mask) != 0;
      }
    }
  }
  std::string name(category);
  int32_t mask = u_getPropertyValueEnum(UCHAR_GENERAL_CATEGORY_MASK, name.c_str());
  if (mask == UCHAR_INVALID_CODE || mask == 0) return false;
  return (CategoryMask(r) & static_cast<uint32_t>(mask)) != 0;
}

namespace {
// A contributory property, which ICU does not expose (PropList.txt of Unicode 15.0).
bool OtherDefaultIgnorable(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x034F, 0x034F},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x2065, 0x2065},
      {0x3164, 0x3164},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0xE0000, 0xE0000},
      {0xE0002, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}
}  // namespace

bool HasProperty(char32_t r, std::string_view property) {
  if (property == "Other_Default_Ignorable_Code_Point") return OtherDefaultIgnorable(r);
  std::string name(property);
  UProperty which = u_getPropertyEnum(name.c_str());
  if (which < UCHAR_BINARY_START || which >= UCHAR_BINARY_LIMIT || !InRange(r)) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(r), which);
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  return (CategoryMask(r) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsGraphic(char32_t r) { return IsPrint(r) || (CategoryMask(r) & U_GC_ZS_MASK) != 0; }

bool IsSpace(char32_t r) {
  return InRange(r) && u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    DecodedRune d = DecodeRune(s.substr(begin, end - begin));
    if (!IsSpace(d.rune)) break;
    begin += d.size;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start, end - start));
    if (d.size != end - start || !IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

bool IsLetter(char32_t r) { return (CategoryMask(r) & U_GC_L_MASK) != 0; }

bool IsControl(char32_t r) { return (CategoryMask(r) & U_GC_CC_MASK) != 0; }

char32_t FoldRune(char32_t r) {
  if (!InRange(r)) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

char32_t LowerRune(char32_t r) {
  if (!InRange(r)) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

std::string FoldCaseSimple(std::string_view s) { return MapRunes(s, FoldRune); }

std::string ToLower(std::string_view s) { return MapRunes(s, LowerRune); }

std::string FoldCaseFull(std::string_view s) {
  icu::UnicodeString u = ToUnicode(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return FromUnicode(u);
}

std::string NormalizeNFKC(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return ToValidUTF8(s);  // no data: leave the text as it is
  icu::UnicodeString out = nfkc->normalize(ToUnicode(s), status);
  if (U_FAILURE(status)) return ToValidUTF8(s);
  return FromUnicode(out);
}

}  // namespace rorara
