#include "internal/plugin/terminal/keys.h"

#include <array>
#include <utility>

#include "internal/base/format.h"
#include "internal/plugin/errors.h"

namespace rorara::plugin::terminal {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kNamedKeys{{
    {"Enter", "\r"},    {"Tab", "\t"},       {"Escape", "\x1b"},    {"Backspace", "\x7f"},
    {"Up", "\x1b[A"},   {"Down", "\x1b[B"},  {"Right", "\x1b[C"},   {"Left", "\x1b[D"},
    {"Home", "\x1b[H"}, {"End", "\x1b[F"},   {"PageUp", "\x1b[5~"}, {"PageDown", "\x1b[6~"},
    {"F1", "\x1bOP"},   {"F2", "\x1bOQ"},    {"F3", "\x1bOR"},      {"F4", "\x1bOS"},
    {"F5", "\x1b[15~"}, {"F6", "\x1b[17~"},  {"F7", "\x1b[18~"},    {"F8", "\x1b[19~"},
    {"F9", "\x1b[20~"}, {"F10", "\x1b[21~"}, {"F11", "\x1b[23~"},   {"F12", "\x1b[24~"},
}};

}  // namespace

rorara::Result<std::string> keyBytes(std::string_view name) {
  for (const auto& [key, bytes] : kNamedKeys) {
    if (key == name) return std::string(bytes);
  }
  if (name.size() == 3 && (name[0] == 'C' || name[0] == 'c') && name[1] == '-') {
    char letter = name[2];
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
    if (letter >= 'a' && letter <= 'z') return std::string(1, static_cast<char>(letter - 'a' + 1));
  }
  return Errorf(
      "unknown key {} (use Enter, Tab, Escape, Backspace, Up, Down, Left, Right, Home, End, "
      "PageUp, PageDown, C-a to C-z or F1 to F12): {}",
      Quote(name), ErrBadInput);
}

}  // namespace rorara::plugin::terminal
