// Name rules for comparing folder paths. Windows rules (names equal regardless of letter
// case, both slashes separate) are kept behind a switch that is off on this platform, so
// callers that compare paths write the rule once for every platform.
#pragma once

#include <string>
#include <string_view>

namespace rorara::fsutil {

// Whether Windows path rules apply to the operating system with this name ("windows").
constexpr bool WindowsRulesFor(std::string_view os) { return os == "windows"; }

// The running platform's answer, fixed at build time.
inline constexpr bool windowsRules = WindowsRulesFor("linux");

// Under Windows rules, equal regardless of letter case (Unicode simple case folding);
// otherwise equal byte for byte.
bool SameName(bool windows_rules, std::string_view a, std::string_view b);
inline bool SameName(std::string_view a, std::string_view b) {
  return SameName(windowsRules, a, b);
}

// Under Windows rules both '/' and '\\' separate path elements; otherwise only '/'.
constexpr bool IsSeparator(bool windows_rules, char c) {
  return c == '/' || (windows_rules && c == '\\');
}
constexpr bool IsSeparator(char c) { return IsSeparator(windowsRules, c); }

// The shortest lexical form of a POSIX path: repeated and trailing slashes, "." elements and
// every ".." that can be resolved removed ("/.." is "/"); "" gives ".".
std::string CleanPath(std::string_view p);

// The folder part of a cleaned path: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string ParentPath(std::string_view cleaned);

}  // namespace rorara::fsutil
