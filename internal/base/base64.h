// Standard padded base64 (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rorara {

std::string Base64Encode(std::string_view in);
// The decoded bytes, or nothing for text that is not canonical padded base64.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace rorara
