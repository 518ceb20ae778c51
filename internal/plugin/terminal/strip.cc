#include "internal/plugin/terminal/strip.h"

namespace rorara::plugin::terminal {

bool step(FilterState& state, unsigned char b) {
  constexpr unsigned char kEsc = 0x1b;
  switch (state) {
    case FilterState::kGround:
      if (b == kEsc) {
        state = FilterState::kEscape;
        return false;
      }
      return b == '\t' || b == '\n' || (b >= 0x20 && b <= 0x7e) || b >= 0x80;
    case FilterState::kEscape:
      if (b == '[') {
        state = FilterState::kControl;
      } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
        state = FilterState::kString;
      } else if ((b >= 0x20 && b <= 0x2f) || b == 'N' || b == 'O') {
        state = FilterState::kOneMore;
      } else {
        state = FilterState::kGround;
      }
      return false;
    case FilterState::kOneMore:
      state = FilterState::kGround;
      return false;
    case FilterState::kControl:
      if (b >= 0x40 && b <= 0x7e) state = FilterState::kGround;
      return false;
    case FilterState::kString:
      if (b == 0x07) {
        state = FilterState::kGround;
      } else if (b == kEsc) {
        state = FilterState::kStringEscape;
      }
      return false;
    case FilterState::kStringEscape:
      state = b == '\\' ? FilterState::kGround : FilterState::kString;
      return false;
  }
  return false;
}

bool Matcher::feed(std::string_view chunk) {
  if (needle_.empty()) return false;
  std::string text = tail_;
  text.reserve(tail_.size() + chunk.size());
  for (char c : chunk) {
    if (step(state_, static_cast<unsigned char>(c))) text.push_back(c);
  }
  if (text.find(needle_) != std::string::npos) return true;
  size_t keep = needle_.size() - 1;
  tail_ = text.size() > keep ? text.substr(text.size() - keep) : std::move(text);
  return false;
}

}  // namespace rorara::plugin::terminal
