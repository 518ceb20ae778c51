#include "internal/state/preview.h"

#include <algorithm>
#include <climits>

#include "internal/textguard/textguard.h"

namespace rorara::state {

std::string Preview(std::string_view text, size_t max_runes) {
  return textguard::Preview(text, static_cast<int>(std::min<size_t>(max_runes, INT_MAX)));
}

}  // namespace rorara::state
