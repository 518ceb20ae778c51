// The effort Claude uses when a pane chooses none, as the daemon can tell it ahead of a start.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/agent/claude/adapter.h"

namespace rorara::agent::claude {

namespace {
constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
}

std::string DefaultSettingsPath() {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) {
    return (fs::path(dir) / "settings.json").string();
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return (fs::path(home) / ".claude" / "settings.json").string();
}

std::string ReadEffortSettings() {
  std::string path = DefaultSettingsPath();
  if (path.empty()) return "";
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSettingsBytes) return "";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = std::move(text).str();
  return out.size() > kMaxSettingsBytes ? "" : out;
}

std::string Adapter::DefaultEffort(const std::string& model, const std::string& hint) {
  const char* env = std::getenv("CLAUDE_CODE_EFFORT_LEVEL");
  return ResolveDefaultEffort({model, hint, env ? env : "", ReadEffortSettings()});
}

}  // namespace rorara::agent::claude
