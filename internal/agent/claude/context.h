// The Claude CLI's context report, normalised for clients.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/support.h"
#include "internal/base/error.h"

namespace rorara::agent::claude {

// "claude: get_context_usage response: CAUSE" when the answer cannot be read.
Result<ContextUsage> normalizeContextUsage(std::string_view payload, const std::string& detail);

}  // namespace rorara::agent::claude
