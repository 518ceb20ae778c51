// The clock and the debug sink the adapter hands to its sessions and parsers.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace rorara::agent::codex {

// The system clock's time point (SystemTime), without the time helpers' header.
using ClockFunc = std::function<std::chrono::system_clock::time_point()>;
// One debug line, already formatted.
using DebugFunc = std::function<void(std::string_view)>;

}  // namespace rorara::agent::codex
