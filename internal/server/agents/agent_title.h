// The automatic title of an agent pane from its first message: a trailing "When you are
// done:" checklist removed, the words split at white space and control characters.
#pragma once

#include <string>
#include <string_view>

namespace rorara::server {

bool isTitleBreak(char32_t r);
std::string withoutDoneBlock(std::string_view text);
// At most 60 characters, without an ellipsis.
std::string firstMessageTitle(std::string_view text);

}  // namespace rorara::server
