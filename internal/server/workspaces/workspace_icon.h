// A workspace's chosen icon: the path a client may store as `icon_path`, relative to the
// workspace folder and of an image kind the icon request can answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::server {

// The cleaned `icon_path` to store (forward slashes, inside the folder, a png, ico or svg
// file), or a bad_request refusal. Empty and "none" pass unchanged.
Result<std::string> CleanIconPath(std::string_view raw);

}  // namespace rorara::server
