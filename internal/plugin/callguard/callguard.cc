#include "internal/plugin/callguard/callguard.h"

#include <algorithm>

#include "internal/base/text.h"

namespace rorara::plugin::callguard {

const Error ErrBadInput = Sentinel("bad request");

namespace {

// Runes that draw nothing although no Unicode category says so.
bool blankGlyph(int32_t r) {
  switch (r) {
    case 0x034F:  // combining grapheme joiner
    case 0x115F:  // Hangul choseong filler
    case 0x1160:  // Hangul jungseong filler
    case 0x17B4:  // Khmer inherent vowels
    case 0x17B5:
    case 0x180F:  // Mongolian free variation selector four
    case 0x2800:  // Braille pattern blank
    case 0x3164:  // Hangul filler
    case 0xFFA0:  // halfwidth Hangul filler
      return true;
    default:
      break;
  }
  return (r >= 0x180B && r <= 0x180D) || (r >= 0xFE00 && r <= 0xFE0F) ||
         (r >= 0xE0100 && r <= 0xE01EF);
}

// Calls emit(rune, bytes) for each rune of text, with invalid bytes read as U+FFFD.
template <class F>
void EachRune(std::string_view text, F&& emit) {
  static const std::string kReplacement = EncodeRune(kRuneError);
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.rune == kRuneError && d.size == 1) {
      emit(int32_t(kRuneError), std::string_view(kReplacement));
    } else {
      emit(int32_t(d.rune), text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
}

}  // namespace

bool UnsafeRune(int32_t r) {
  if (r < 0x20) return true;
  if (r >= 0x7F && r <= 0x9F) return true;
  if (r >= 0x2028 && r <= 0x202E) return true;
  if (r >= 0x2066 && r <= 0x2069) return true;
  if (blankGlyph(r)) return true;
  return r <= int32_t(kMaxRune) && IsCategory(char32_t(r), "Cf");
}

std::string DisplaySafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EachRune(text, [&](int32_t r, std::string_view bytes) {
    if (!UnsafeRune(r)) out.append(bytes);
  });
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  EachRune(text, [&](int32_t r, std::string_view bytes) {
    // White space first: a line feed becomes a space, it is not dropped as a control.
    if (IsSpace(char32_t(r))) {
      space = !out.empty();
      return;
    }
    if (UnsafeRune(r)) return;
    if (space) out.push_back(' ');
    space = false;
    out.append(bytes);
  });
  return out;
}

std::string ClipRunes(std::string_view text, size_t max) {
  if (RuneCount(text) <= max) return ToValidUTF8(text);
  if (max == 0) return {};
  return ToValidUTF8(rorara::ClipRunes(text, max - 1)) + "\u2026";
}

std::string Echo(std::string_view text) {
  const std::string safe = DisplaySafe(text);
  return std::string(rorara::ClipRunes(safe, kMaxEchoRunes));
}

bool IsMachineID(std::string_view text) {
  if (text.size() != 34 || text.substr(0, 2) != "m_") return false;
  return std::all_of(text.begin() + 2, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ScopeRefusalText(std::string_view tool, std::string_view scope,
                             std::string_view holder) {
  return fmt::format("{} needs the {} scope, which {} does not hold", tool, scope, holder);
}

Error ScopeRefusalFor(std::string_view tool, std::string_view scope, std::string_view holder) {
  return Errorf("{}: {}", ScopeRefusalText(tool, scope, holder), ErrBadInput);
}

Error ScopeRefusal(std::string_view tool, std::string_view scope) {
  return ScopeRefusalFor(tool, scope, "the device that opened this pane");
}

namespace detail {
Error ArgsError(const Error& decode_error) {
  return Errorf("arguments are not valid: {}: {}", decode_error.text(), ErrBadInput);
}
}  // namespace detail

}  // namespace rorara::plugin::callguard
