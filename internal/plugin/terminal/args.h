// The decoding of a terminal tool's arguments.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/plugin/errors.h"

namespace rorara::plugin::terminal {

namespace detail {
Error argsShapeError(const Error& cause);
}  // namespace detail

// Empty, blank or null arguments leave out as it is, so the tool's own checks name the
// missing fields; anything else must decode as the tool's argument record.
template <class T>
Error decodeArgs(std::string_view raw, T& out) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return {};
  if (Error err = json::Decode(trimmed, out)) return detail::argsShapeError(err);
  return {};
}

}  // namespace rorara::plugin::terminal
