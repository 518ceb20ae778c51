// One-line previews of free text (a pane's last line of output, a note in a list).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rorara::state {

// The text as one line of at most max_runes characters: control characters and white space
// separate words, each run of them becomes one space and none is kept at either end. A longer
// text is cut to max_runes - 1 characters, trailing spaces removed, and "…" appended. Invalid
// UTF-8 bytes count as one character each and are kept as they are.
std::string Preview(std::string_view text, size_t max_runes);

}  // namespace rorara::state
