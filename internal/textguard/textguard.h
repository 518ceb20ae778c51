// The daemon's one test for characters that must never reach a display or a one-line field
// unchanged, and the one-line preview built on it.
#pragma once

#include <string>
#include <string_view>

namespace rorara::textguard {

// C0 and C1 controls with DEL, the line and paragraph separators, and the bidirectional
// embedding, override and isolate marks (U+2028 to U+202E, U+2066 to U+2069).
bool IsControl(char32_t r);

// The text as one line of at most max characters: control characters and white space
// separate words, a run of them becomes one space and none is kept at either end; a byte
// that is not UTF-8 reads as U+FFFD. A longer text is cut to max - 1 characters, trailing
// spaces removed, and "…" appended. A max below 1 gives "".
std::string Preview(std::string_view text, int max);

}  // namespace rorara::textguard
