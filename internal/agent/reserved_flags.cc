#include "internal/agent/reserved_flags.h"

namespace rorara::agent {

const std::vector<std::string>& ReservedAgentFlags(std::string_view vendor) {
  static const std::vector<std::string> kClaude = {
      "-p",           "--print",          "--output-format",
      "--input-format", "--resume",       "--permission-mode",
      "--model",      "--effort",         "--fork-session",
      "--resume-session-at", "--verbose", "--dangerously-skip-permissions",
      "--settings",   "--mcp-config",     "--allowedTools",
      "--disallowedTools", "--allowed-tools", "--disallowed-tools"};
  static const std::vector<std::string> kCodex = {
      "-c",      "--config", "--sandbox", "-s",     "--ask-for-approval",
      "-a",      "--dangerously-bypass-approvals-and-sandbox", "--full-auto",
      "--yolo",  "--model",  "-m",        "--resume"};
  static const std::vector<std::string> kNone;
  if (vendor == "claude") return kClaude;
  if (vendor == "codex") return kCodex;
  return kNone;
}

bool AttachesShortFlag(std::string_view name, std::string_view reserved) {
  if (reserved.size() != 2 || reserved[0] != '-' || reserved[1] == '-') return false;
  if (name.size() <= 2 || name[0] != '-' || name[1] == '-') return false;
  return name.substr(1).find(reserved[1]) != std::string_view::npos;
}

const std::string* ReservedFlagOf(std::string_view name, const std::vector<std::string>& reserved) {
  for (const std::string& flag : reserved) {
    if (name == flag || AttachesShortFlag(name, flag)) return &flag;
  }
  return nullptr;
}

}  // namespace rorara::agent
