// One-line previews of free text (a pane's last line of output, a note in a list).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rorara::state {

// textguard::Preview: the text as one line of at most max_runes characters.
std::string Preview(std::string_view text, size_t max_runes);

}  // namespace rorara::state
