// The clock and the debug sink the adapter hands to its sessions and parsers.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace rorara::agent::claude {

using DebugFunc = std::function<void(std::string_view line)>;
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;

}  // namespace rorara::agent::claude
