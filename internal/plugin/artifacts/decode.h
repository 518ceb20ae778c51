// The strict argument decoding of every artifacts tool.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::plugin::artifacts {

template <class T>
Error decode(std::string_view raw, T& out) {
  std::string_view value;
  if (Error err = strictUnmarshalError(raw, value)) return err;
  if (Error err = json::Decode(value, out, json::DecodeOptions{.strict = true})) {
    return toolError(
        ToolError{.code = "bad_request", .message = "malformed arguments: " + err.text()});
  }
  return {};
}

}  // namespace rorara::plugin::artifacts
