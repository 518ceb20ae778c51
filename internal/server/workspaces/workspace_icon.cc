#include "internal/server/workspaces/workspace_icon.h"

#include <algorithm>
#include <array>

#include "internal/fsutil/paths.h"
#include "internal/server/control/control_frames.h"

namespace rorara::server {

namespace {
constexpr size_t kMaxIconPath = 512;
constexpr std::array<std::string_view, 3> kIconExtensions = {".svg", ".png", ".ico"};
}  // namespace

Result<std::string> CleanIconPath(std::string_view raw) {
  if (raw.empty() || raw == "none") return std::string(raw);
  if (raw.size() > kMaxIconPath || raw.find('\0') != std::string_view::npos) {
    return BadRequest("icon_path is too long or holds a NUL byte");
  }
  std::string path(raw);
  std::replace(path.begin(), path.end(), '\\', '/');
  path = fsutil::CleanPath(path);
  if (path.starts_with('/') || path == ".." || path.starts_with("../")) {
    return BadRequest("icon_path must be a path inside the workspace folder");
  }
  std::string ext;
  size_t slash = path.rfind('/'), dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = path.substr(dot);
  }
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kIconExtensions.begin(), kIconExtensions.end(), ext) == kIconExtensions.end()) {
    return BadRequest("icon_path must be a png, ico or svg file");
  }
  return path;
}

}  // namespace rorara::server
