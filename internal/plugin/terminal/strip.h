// Finding a plain text in terminal output that is full of escape sequences: a byte filter
// that keeps printable text and drops escape sequences and control bytes, with its state
// carried from chunk to chunk, and a matcher that searches only each new chunk plus a tail
// shorter than the text it looks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rorara::plugin::terminal {

enum class FilterState : uint8_t { kGround, kEscape, kOneMore, kControl, kString, kStringEscape };

// One byte through the filter: whether it is kept.
bool step(FilterState& state, unsigned char byte);

class Matcher {
 public:
  explicit Matcher(std::string needle) : needle_(std::move(needle)) {}
  // Whether the needle has now been seen in the filtered output. An empty needle never
  // matches.
  bool feed(std::string_view chunk);

 private:
  std::string needle_;
  std::string tail_;
  FilterState state_ = FilterState::kGround;
};

}  // namespace rorara::plugin::terminal
