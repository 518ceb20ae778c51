// Go-style formatting that the system's messages depend on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rorara {

// "%q": a double-quoted text with Go's strconv.Quote escapes (\a \b \f \n \r \t \v \\ \",
// \xNN for bytes of invalid UTF-8, \uNNNN or \UNNNNNNNN for runes that are not printable).
std::string Quote(std::string_view text);

// "%v" of a duration, as Go prints one: "0s", "250ms", "1.5s", "1m30s", "1h2m5s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Lowercase hex of bytes ("%x").
std::string Hex(std::string_view bytes);

// "%v" of a list: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace rorara
