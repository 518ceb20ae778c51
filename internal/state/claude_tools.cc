// The Claude tool switches and the Chrome work profile: two blocks of the settings record
// with rules of their own, stored through the common settings write.
#include <set>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

// Merges one change map into its switches; servers machine-wide take only off or inherit.
Error MergeSwitches(std::string_view field, bool machine_servers,
                    const std::map<std::string, std::string>& change,
                    std::map<std::string, std::string>& into) {
  if (change.empty()) return {};
  std::map<std::string, std::string> next = into;
  for (const auto& [name, word] : change) {
    if (word == "on") {
      if (machine_servers) {
        return Errorf("{} {}: the machine-wide default takes only off or inherit for a server: {}",
                      field, Quote(name), ErrBadRequest);
      }
      next[name] = "on";
    } else if (word == "off") {
      next[name] = "off";
    } else if (word == "inherit") {
      next.erase(name);
    } else {
      return Errorf("{} {}: {} is not on, off or inherit: {}", field, Quote(name), Quote(word),
                    ErrBadRequest);
    }
  }
  if (next.size() > kMaxClaudeToolValues) {
    return Errorf("{}: at most {} values are stored: {}", field, kMaxClaudeToolValues,
                  ErrBadRequest);
  }
  into = std::move(next);
  return {};
}

bool NoSwitches(const ClaudeToolSwitches& s) { return s.servers.empty() && s.plugins.empty(); }

void TidyClaudeTools(std::optional<ClaudeToolSettings>& tools) {
  if (!tools) return;
  for (auto it = tools->workspaces.begin(); it != tools->workspaces.end();) {
    it = NoSwitches(it->second) ? tools->workspaces.erase(it) : std::next(it);
  }
  if (tools->servers.empty() && tools->plugins.empty() && tools->workspaces.empty()) {
    tools.reset();
  }
}

}  // namespace

ClaudeToolLaunch LaunchClaudeTools(const std::optional<ClaudeToolSettings>& tools,
                                   const std::string& workspace_id) {
  ClaudeToolLaunch out;
  if (!tools) return out;
  const ClaudeToolSwitches* ws = nullptr;
  if (!workspace_id.empty()) {
    if (auto it = tools->workspaces.find(workspace_id); it != tools->workspaces.end()) {
      ws = &it->second;
    }
  }
  auto resolve = [&](const std::map<std::string, std::string>& machine,
                     const std::map<std::string, std::string>* own, auto&& use) {
    std::map<std::string, std::string> merged = machine;
    if (own) {
      for (const auto& [k, v] : *own) merged[k] = v;
    }
    for (const auto& [k, v] : merged) use(k, v);  // a map walks in ascending order
  };
  resolve(tools->servers, ws ? &ws->servers : nullptr,
          [&](const std::string& k, const std::string& v) {
            if (v == "off") out.denied_servers.push_back(k);
          });
  resolve(tools->plugins, ws ? &ws->plugins : nullptr,
          [&](const std::string& k, const std::string& v) { out.plugins[k] = v == "on"; });
  return out;
}

ClaudeToolSwitches WorkspaceClaudeTools(const std::optional<ClaudeToolSettings>& tools,
                                        const std::string& workspace_id) {
  if (!tools || workspace_id.empty()) return {};
  auto it = tools->workspaces.find(workspace_id);
  return it == tools->workspaces.end() ? ClaudeToolSwitches{} : it->second;
}

Result<std::string> NormalizeChromeProfile(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty()) return std::string();
  if (name.size() > 100) return Errorf("chrome_work.profile must be at most {} characters", 100);
  if (name == "." || name == "..") {
    return NewError("chrome_work.profile must be a profile folder name, such as Profile 2");
  }
  static constexpr std::string_view kRefused = "\\/:*?\"<>|";
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool c1 = c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c1 || kRefused.find(static_cast<char>(c)) != std::string::npos) {
      return Errorf("chrome_work.profile must be one folder name, without {} or control characters",
                    kRefused);
    }
  }
  return std::string(name);
}

std::optional<ClaudeToolSettings> Store::ClaudeTools() const {
  std::lock_guard lock(mu_);
  return effectiveSettingsLocked().claude_tools;
}

Result<bool> Store::SetClaudeTools(const std::string& workspace_id,
                                   const std::map<std::string, std::string>& servers,
                                   const std::map<std::string, std::string>& plugins) {
  std::lock_guard lock(mu_);
  Settings next = effectiveSettingsLocked();
  std::optional<ClaudeToolSettings> before = next.claude_tools;
  ClaudeToolSettings tools = next.claude_tools.value_or(ClaudeToolSettings{});
  if (!workspace_id.empty()) {
    ClaudeToolSwitches ws = tools.workspaces[workspace_id];
    RETURN_IF_ERROR(MergeSwitches("servers", false, servers, ws.servers));
    RETURN_IF_ERROR(MergeSwitches("plugins", false, plugins, ws.plugins));
    tools.workspaces[workspace_id] = std::move(ws);
  } else {
    RETURN_IF_ERROR(MergeSwitches("servers", true, servers, tools.servers));
    RETURN_IF_ERROR(MergeSwitches("plugins", false, plugins, tools.plugins));
  }
  next.claude_tools = std::move(tools);
  TidyClaudeTools(next.claude_tools);
  TidyClaudeTools(before);
  if (next.claude_tools == before) return false;
  RETURN_IF_ERROR(storeSettingsLocked(std::move(next)));
  return true;
}

Result<bool> Store::DropClaudeToolsWorkspace(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  Settings next = effectiveSettingsLocked();
  if (!next.claude_tools || !next.claude_tools->workspaces.erase(workspace_id)) return false;
  TidyClaudeTools(next.claude_tools);
  RETURN_IF_ERROR(storeSettingsLocked(std::move(next)));
  return true;
}

Error Store::SetChromeWork(std::optional<std::string> profile, std::optional<bool> declared) {
  std::lock_guard lock(mu_);
  return updateSettingsLocked([&](Settings& s) {
    ChromeWork w = s.chrome_work.value_or(ChromeWork{});
    if (profile) w.profile = *profile;
    if (declared) w.declared = *declared;
    if (w.profile.empty() && !w.declared) {
      s.chrome_work.reset();
    } else {
      s.chrome_work = std::move(w);
    }
  });
}

}  // namespace rorara::state
