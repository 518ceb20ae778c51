// The text rules of what sessions report about themselves: whom they wait for, their
// questions and summaries, and task-card references.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/state/agent/agent_ops.h"
#include "internal/state/errors.h"

namespace rorara::state {
namespace {

bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Valid UTF-8 without control characters (a line feed only where allowed), line and
// paragraph separators, bidirectional controls or other format characters.
bool SafeText(std::string_view s, bool line_feeds) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    char32_t r = d.rune;
    s.remove_prefix(d.size);
    if (r == '\n' && line_feeds) continue;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if ((r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) return false;
    if (IsCategory(r, "Cf")) return false;
  }
  return true;
}

// Unicode white space trimmed at both ends.
std::string_view TrimSpaces(std::string_view s) {
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (!IsSpace(d.rune)) {
      start = std::min(start, i);
      end = i + d.size;
    }
    i += d.size;
  }
  return start < end ? s.substr(start, end - start) : std::string_view();
}

}  // namespace

std::optional<WaitingFor> NormalizeWaitingFor(std::string_view name, int64_t lumetra_user_id,
                                              std::string_view handoff_id) {
  std::string_view trimmed = TrimSpaces(name);
  size_t runes = RuneCount(trimmed);
  if (runes < 1 || runes > 80 || !ValidUTF8(trimmed)) return std::nullopt;
  for (std::string_view s = trimmed; !s.empty();) {
    DecodedRune d = DecodeRune(s);
    if (IsControlRune(d.rune) || IsCategory(d.rune, "Cf")) return std::nullopt;
    s.remove_prefix(d.size);
  }
  if (lumetra_user_id < 0 || handoff_id.size() > 64) return std::nullopt;
  for (char c : handoff_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return WaitingFor{std::string(trimmed), lumetra_user_id, std::string(handoff_id)};
}

std::optional<WaitingFor> SanitizeWaitingFor(const std::optional<WaitingFor>& w) {
  if (!w) return std::nullopt;
  return NormalizeWaitingFor(w->name, w->lumetra_user_id, w->handoff_id);
}

bool ValidQuestion(std::string_view question, const std::vector<std::string>& options) {
  if (question.empty()) return options.empty();
  if (!SafeText(question, true) || RuneCount(question) > kQuestionMaxRunes) return false;
  if (options.size() > kQuestionMaxOptions) return false;
  return std::all_of(options.begin(), options.end(), [](const std::string& o) {
    return !o.empty() && SafeText(o, false) && RuneCount(o) <= kOptionMaxRunes;
  });
}

std::string LoadSummary(std::string_view summary) {
  if (RuneCount(summary) > kSummaryMaxRunes || summary.find_first_of("\r\n") != summary.npos) {
    return {};
  }
  return std::string(summary);
}

std::optional<std::string> NormalizeWatchCard(std::string_view ref) {
  std::string_view s = TrimSpaces(ref);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.empty() || s.size() > 10 || s.front() == '0') return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return "#" + std::string(s);
}

Error NewCardRefError(std::string ref, std::string problem) {
  std::string text = ref + ": " + problem;
  return Typed(CardRefError{std::move(ref), std::move(problem)}, std::move(text), {ErrBadRequest});
}

}  // namespace rorara::state
