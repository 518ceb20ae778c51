// Reading the store's files line by line, shared by seeding and queries.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::diagnostics {

// The two file sets, in the order they are always visited.
inline constexpr std::string_view kFileSets[] = {"incidents.jsonl", "clients.jsonl"};

// Reads fd from its start, at most limit bytes (all of it when limit is negative), through
// a 65536-byte buffer, and calls fn with each line without its line ending; empty lines are
// passed over. A line of 65536 bytes or more is skipped whole. Returns the number of lines
// skipped, plus one when reading stopped on an error.
struct LinesRead {
  int64_t skipped = 0;
  Error err;
};
LinesRead EachLine(int fd, int64_t limit, const std::function<void(std::string_view)>& fn);

}  // namespace rorara::diagnostics
