#include "internal/state/settings.h"

#include <string_view>

namespace rorara::state {

bool PluginSettings::Empty() const {
  return !enabled && values.empty() && tools.empty() && !pin && login_grants.empty() &&
         read_only_grants.empty() && host_grants.empty() && download_grants.empty() &&
         terminal_grants.empty() && secret_grants.empty() && browser_login_grants.empty() &&
         workspace_access.empty();
}

bool BabysitSettings::Empty() const {
  return !pr_interval_s && !backoff_max_s && !batch_s && !cooldown_s && !max_wakeups &&
         !max_wakeups_per_hour && !max_hours && !quiet_max_s && !lifetime && !gh_command;
}

bool Settings::IsDefault() const {
  auto on = [](const std::optional<bool>& b) { return !b || *b; };
  bool tools_default =
      !claude_tools || (claude_tools->servers.empty() && claude_tools->plugins.empty() &&
                        claude_tools->workspaces.empty());
  bool chrome_default = !chrome_work || (chrome_work->profile.empty() && !chrome_work->declared);
  return (cache_ttl.empty() || cache_ttl == "auto") && providers.empty() &&
         provider_profiles.empty() && plugins.empty() && on(auto_restart) && on(terminal_history) &&
         on(claude_login_usage) && on(cross_machine_agents) && on(settle_on_merge) &&
         on(worktree_cleanup) && projects_root.empty() && !worktree_disposable && !auto_settle &&
         auto_settle_days == 0 && max_panes == 0 && !settled_retention &&
         (!babysit || babysit->Empty()) && tools_default && !artifacts_no_upload && chrome_default;
}

bool ValidProviderCommand(std::string_view value) {
  if (value.empty() || value.size() > 512) return false;
  if (value == "." || value == ".." || value.front() == '-') return false;
  // On this platform an absolute path is a POSIX one; a backslash never belongs in a path.
  if (value.find('/') != std::string_view::npos && value.front() != '/') return false;
  static constexpr std::string_view kRefused = "|&;<>()$`\\\"'*?[]{}!#~";
  for (unsigned char c : value) {
    if (c < 0x21 || c == 0x7f) return false;  // NUL, white space, controls
    if (kRefused.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace rorara::state
