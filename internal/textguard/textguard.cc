#include "internal/textguard/textguard.h"

#include "internal/base/text.h"

namespace rorara::textguard {

bool IsControl(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

std::string Preview(std::string_view text, int max) {
  if (max < 1) return {};
  const size_t limit = static_cast<size_t>(max);
  std::string out;
  size_t runes = 0;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    i += d.size;
    if (IsControl(d.rune) || IsSpace(d.rune)) {
      pending = !out.empty();
      continue;
    }
    if (pending) {
      out.push_back(' ');
      ++runes;
    }
    AppendRune(out, d.rune);
    ++runes;
    // One character past the limit is enough to know the text is cut.
    if (runes > limit) break;
    pending = false;
  }
  if (runes <= limit) return out;
  std::string cut(ClipRunes(out, limit - 1));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "…";
}

std::string StripControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    if (!IsControl(d.rune)) out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

Result<std::string> CleanTitle(std::string_view field, std::string_view text) {
  std::string out = StripControls(text);
  if (RuneCount(out) > kMaxTitle) {
    return Errorf("{} must be at most {} characters", field, kMaxTitle);
  }
  return out;
}

}  // namespace rorara::textguard
