// The keys an agent may press in a terminal, by name, and the bytes each one types.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::plugin::terminal {

// The named keys (Enter, Tab, ... F12), or a control key written "C-x" or "c-x" for a
// letter x in either case. An unknown name is refused with the list of valid names.
rorara::Result<std::string> keyBytes(std::string_view name);

}  // namespace rorara::plugin::terminal
