#include "internal/server/agents/agent_title.h"

#include <vector>

#include "internal/base/text.h"
#include "internal/textguard/textguard.h"

namespace rorara::server {
namespace {

constexpr size_t kTitleRunes = 60;

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool HasWord(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    i += d.size;
    if (!isTitleBreak(d.rune)) return true;
  }
  return false;
}

}  // namespace

bool isTitleBreak(char32_t r) { return IsSpace(r) || textguard::IsControl(r); }

std::string withoutDoneBlock(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  size_t end = lines.size();
  while (end > 0 && TrimSpace(lines[end - 1]).empty()) --end;
  size_t first_item = end;
  while (first_item > 0 && lines[first_item - 1].starts_with("- ")) --first_item;
  if (first_item == end || first_item == 0) return std::string(text);
  if (TrimRight(lines[first_item - 1]) != "When you are done:") return std::string(text);
  std::string before;
  for (size_t i = 0; i + 1 < first_item; ++i) {
    if (i > 0) before += '\n';
    before += lines[i];
  }
  if (!HasWord(before)) return std::string(text);
  return before;
}

std::string firstMessageTitle(std::string_view text) {
  std::string rest = withoutDoneBlock(text);
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < rest.size();) {
    DecodedRune d = DecodeRune(std::string_view(rest).substr(i));
    if (isTitleBreak(d.rune)) {
      flush();
    } else {
      word.append(rest, i, d.size);
    }
    i += d.size;
  }
  flush();
  return std::string(ClipRunes(out, kTitleRunes));
}

}  // namespace rorara::server
