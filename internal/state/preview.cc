#include "internal/state/preview.h"

#include "internal/base/text.h"

namespace rorara::state {

std::string Preview(std::string_view text, size_t max_runes) {
  if (max_runes == 0) return {};
  std::string line;
  line.reserve(text.size());
  size_t runes = 0;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    // A bad byte decodes as U+FFFD, which is neither: it is kept.
    bool separator = IsSpace(d.rune) || IsControl(d.rune);
    if (separator) {
      gap = !line.empty();
    } else {
      if (gap) {
        line.push_back(' ');
        ++runes;
        gap = false;
      }
      line.append(text.substr(i, d.size));
      ++runes;
    }
    i += d.size;
  }
  if (runes <= max_runes) return line;
  std::string cut(ClipRunes(line, max_runes - 1));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  cut += "…";
  return cut;
}

}  // namespace rorara::state
