// The daemon's one test for characters that must never reach a display or a one-line field
// unchanged, the one-line preview built on it, and the rule for the names people see on
// panes and tabs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::textguard {

// C0 and C1 controls with DEL, the line and paragraph separators, and the bidirectional
// embedding, override and isolate marks (U+2028 to U+202E, U+2066 to U+2069).
bool IsControl(char32_t r);

// The text as one line of at most max characters: control characters and white space
// separate words, a run of them becomes one space and none is kept at either end; a byte
// that is not UTF-8 reads as U+FFFD. A longer text is cut to max - 1 characters, trailing
// spaces removed, and "…" appended. A max below 1 gives "".
std::string Preview(std::string_view text, int max);

// The most characters a pane title or a tab name holds.
inline constexpr size_t kMaxTitle = 200;

// The text without its control characters; a byte that is not UTF-8 stays as it is.
std::string StripControls(std::string_view text);

// A pane title or tab name as it is kept: control characters stripped, then at most
// kMaxTitle characters, else the error "FIELD must be at most 200 characters". Every path
// that names a pane checks with this, so the texts agree.
Result<std::string> CleanTitle(std::string_view field, std::string_view text);

}  // namespace rorara::textguard
