// Set: every change to a plug-in's stored settings, in one checked step on a private copy.
#include "internal/base/format.h"
#include "internal/plugin/registry.h"
#include "internal/plugin/values.h"

namespace rorara::plugin {
namespace {

std::string Q(std::string_view s) { return Quote(s); }

Error Bad(std::string_view rest) { return Errorf("{}: {}", ErrBadInput, rest); }

// A step's result: whether it changed something, or its refusal.
using Step = rorara::Result<bool>;

std::string DefaultPolicy(const plugin::Tool& t) {
  return t.default_policy.empty() ? std::string(kAsk) : t.default_policy;
}

bool EmptyTool(const state::ToolSettings& t) {
  return t.policy.empty() && t.overrides.empty() && t.workspace_access.empty();
}

// Deletes a tool entry that holds nothing any more.
void Tidy(state::PluginSettings& s, const std::string& tool) {
  auto it = s.tools.find(tool);
  if (it != s.tools.end() && EmptyTool(it->second)) s.tools.erase(it);
}

rorara::Result<const plugin::Tool*> ToolOf(const plugin::Manifest& m, const std::string& id,
                                           const std::string& tool) {
  const plugin::Tool* t = m.FindTool(tool);
  if (!t) return Bad(Q(tool) + " is not a tool of plugin " + Q(id));
  return t;
}

Step applyEnabled(const plugin::Manifest& m, const state::PluginSettings& current,
                  state::PluginSettings& next, std::optional<bool> want) {
  if (!want) return false;
  if (m.always_on) {
    if (*want) return false;
    return Bad(m.title + " is always on and cannot be turned off");
  }
  const bool fallback = !m.default_off;
  if (*want == current.enabled.value_or(fallback)) return false;
  if (*want == fallback) {
    next.enabled.reset();
  } else {
    next.enabled = *want;
  }
  return true;
}

Step applyValues(const plugin::Manifest& m, const std::string& id, const Change& c,
                 state::PluginSettings& next) {
  bool changed = false;
  for (const auto& [key, raw] : c.values) {
    const SettingField* f = FindField(m.settings, key);
    if (!f) return Bad(Q(key) + " is not a setting of plugin " + Q(id));
    ASSIGN_OR_RETURN(std::optional<SettingValue> v, coerceValue(raw, *f));
    auto stored = next.values.find(key);
    if (v) {
      if (stored == next.values.end() || DecodeStoredValue(stored->second) != *v) {
        next.values[key] = EncodeValue(*v);
        changed = true;
      }
    } else if (stored != next.values.end()) {
      next.values.erase(stored);  // an empty secret removes the stored one
      changed = true;
    }
  }
  return changed;
}

Step applyWorkspaceValues(const plugin::Manifest& m, const std::string& id, const Change& c,
                          Applied& applied) {
  if (c.workspace_values.empty()) return false;
  if (c.workspace_id.empty()) return Bad("workspace values need the workspace they belong to");
  std::map<std::string, json::Raw> values;
  for (const auto& [key, raw] : c.workspace_values) {
    const SettingField* f = FindField(m.workspace_settings, key);
    if (!f) return Bad(Q(key) + " is not a workspace setting of plugin " + Q(id));
    ASSIGN_OR_RETURN(std::optional<SettingValue> v, coerceValue(raw, *f));
    if (v) values[key] = EncodeValue(*v);
  }
  applied.workspace_values = std::move(values);
  return true;
}

Step applyToolPolicies(const plugin::Manifest& m, const std::string& id, const Change& c,
                       state::PluginSettings& next) {
  bool changed = false;
  for (const auto& [tool, policy] : c.tool_policies) {
    ASSIGN_OR_RETURN(const plugin::Tool* t, ToolOf(m, id, tool));
    if (policy != kAsk && policy != kOff && policy != kAuto) {
      return Bad(Q(policy) + " is not a policy for " + Q(tool));
    }
    if (policy == kAuto && !AutoAllowed(*t)) return Bad(Q(tool) + " does not allow auto");
    const std::string stored = policy == DefaultPolicy(*t) ? std::string() : policy;
    state::ToolSettings& entry = next.tools[tool];
    if (entry.policy != stored) {
      entry.policy = stored;
      changed = true;
    }
    Tidy(next, tool);
  }
  return changed;
}

Step applyWorkspaceAccess(const plugin::Manifest& m, const std::string& id, const Change& c,
                          state::PluginSettings& next) {
  if (!c.workspace_access) return false;
  if (c.workspace_id.empty()) return Bad("workspace access needs the workspace it belongs to");
  const AccessChange& a = *c.workspace_access;
  if (!a.plugin.empty() && a.plugin != "off" && a.plugin != "inherit") {
    return Bad(Q(a.plugin) + " is not a workspace access for plugin " + Q(id) +
               ": a plugin is switched on machine-wide, here it can only be off or inherit");
  }
  for (const auto& [tool, value] : a.tools) {
    ASSIGN_OR_RETURN(const plugin::Tool* t, ToolOf(m, id, tool));
    (void)t;
    if (value != "on" && value != "off" && value != "inherit") {
      return Bad(Q(value) + " is not a workspace access for " + Q(tool));
    }
  }
  const std::string& ws = c.workspace_id;
  bool changed = false;
  if (a.plugin == "inherit") {
    changed = next.workspace_access.erase(ws) > 0;
  } else if (a.plugin == "off") {
    std::string& value = next.workspace_access[ws];
    if (value != "off") {
      value = "off";
      changed = true;
    }
  }
  for (const auto& [tool, value] : a.tools) {
    auto entry = next.tools.find(tool);
    if (value == "inherit") {
      if (entry != next.tools.end() && entry->second.workspace_access.erase(ws) > 0) {
        changed = true;
        Tidy(next, tool);
      }
      continue;
    }
    state::ToolSettings& ts = next.tools[tool];
    auto [it, added] = ts.workspace_access.try_emplace(ws, value);
    if (added || it->second != value) {
      it->second = value;
      changed = true;
    }
  }
  return changed;
}

Step applyClearOverride(const plugin::Manifest& m, const std::string& id, const Change& c,
                        state::PluginSettings& next) {
  if (!c.clear_override) return false;
  const OverrideRef& o = *c.clear_override;
  ASSIGN_OR_RETURN(const plugin::Tool* t, ToolOf(m, id, o.tool));
  (void)t;
  auto entry = next.tools.find(o.tool);
  if (entry == next.tools.end() || entry->second.overrides.erase(o.workspace_id) == 0) {
    return false;
  }
  Tidy(next, o.tool);
  return true;
}

Step applySetOverride(const plugin::Manifest& m, const std::string& id, const Change& c,
                      state::PluginSettings& next) {
  if (!c.set_override) return false;
  const OverrideRef& o = *c.set_override;
  ASSIGN_OR_RETURN(const plugin::Tool* t, ToolOf(m, id, o.tool));
  if (!AutoAllowed(*t)) return Bad(Q(o.tool) + " does not allow auto");
  if (o.workspace_id.empty()) return Bad("an override needs the workspace it belongs to");
  std::string& value = next.tools[o.tool].overrides[o.workspace_id];
  if (value == kAlways) return false;
  value = kAlways;
  return true;
}

bool applyDropWorkspace(const std::string& ws, state::PluginSettings& next) {
  if (ws.empty()) return false;
  bool changed = next.workspace_access.erase(ws) > 0;
  for (auto it = next.tools.begin(); it != next.tools.end();) {
    changed = (it->second.overrides.erase(ws) > 0) || changed;
    changed = (it->second.workspace_access.erase(ws) > 0) || changed;
    it = EmptyTool(it->second) ? next.tools.erase(it) : std::next(it);
  }
  return changed;
}

}  // namespace

rorara::Result<Applied> Registry::Set(const std::string& id, const Change& c) {
  Applied applied;
  {
    std::lock_guard lock(mu_);
    auto pit = plugins_.find(id);
    if (pit == plugins_.end()) return Errorf("{}: plugin {}", ErrNotFound, Q(id));
    Plugin& p = *pit->second;
    const plugin::Manifest m = p.Manifest();
    state::PluginSettings current;
    if (auto it = settings_.find(id); it != settings_.end()) current = it->second;
    state::PluginSettings next = current;

    bool changed = false;
    const auto step = [&](Step r) -> Error {
      if (!r.ok()) return r.error();
      changed = *r || changed;
      return {};
    };
    RETURN_IF_ERROR(step(applyEnabled(m, current, next, c.enabled)));
    RETURN_IF_ERROR(step(applyValues(m, id, c, next)));
    RETURN_IF_ERROR(step(applyWorkspaceValues(m, id, c, applied)));
    if (c.reset_tools && !next.tools.empty()) {
      next.tools.clear();
      changed = true;
    }
    RETURN_IF_ERROR(step(applyToolPolicies(m, id, c, next)));
    RETURN_IF_ERROR(step(applyWorkspaceAccess(m, id, c, next)));
    RETURN_IF_ERROR(step(applyClearOverride(m, id, c, next)));
    RETURN_IF_ERROR(step(applySetOverride(m, id, c, next)));
    if (c.pin && (!next.pin || *next.pin != *c.pin)) {
      next.pin = c.pin;
      changed = true;
    }
    changed = loginGrantSpec.applyRevoke(c.revoke_login_grant, next) || changed;
    RETURN_IF_ERROR(step(loginGrantSpec.applySet(c.set_login_grant, next)));
    changed = readOnlyGrantSpec.applyRevoke(c.revoke_read_only_grant, next) || changed;
    RETURN_IF_ERROR(step(readOnlyGrantSpec.applySet(c.set_read_only_grant, next)));
    changed = hostGrantSpec.applyRevoke(c.revoke_host_grant, next) || changed;
    RETURN_IF_ERROR(step(hostGrantSpec.applySet(c.set_host_grant, next)));
    changed = downloadGrantSpec.applyRevoke(c.revoke_download_grant, next) || changed;
    RETURN_IF_ERROR(step(downloadGrantSpec.applySet(c.set_download_grant, next)));
    changed = applyRevokeTerminalGrant(c.revoke_terminal_grant, next) || changed;
    RETURN_IF_ERROR(step(applySetTerminalGrant(c.set_terminal_grant, next)));
    changed = applyRevokeSecretGrant(c.revoke_secret_grant, next) || changed;
    RETURN_IF_ERROR(step(applySetSecretGrant(c.set_secret_grant, next)));
    changed = applyRevokeBrowserLoginGrant(c.revoke_browser_login_grant, next) || changed;
    RETURN_IF_ERROR(step(applySetBrowserLoginGrant(c.set_browser_login_grant, next)));
    changed = applyDropWorkspace(c.drop_workspace, next) || changed;

    RETURN_IF_ERROR(validateMachineValues(p, m, c, next));

    settings_[id] = next;
    ++gens_[id];
    applied.plugin = std::move(next);
    applied.workspace_id = c.workspace_id;
    applied.changed = changed;
  }
  if (applied.changed && on_change_) on_change_(id);
  return applied;
}

std::pair<state::ToolSettings, std::vector<Error>> Registry::sanitiseTool(
    const std::string& id, const std::string& tool, const state::ToolSettings& stored,
    const plugin::Manifest& m) const {
  std::vector<Error> problems;
  const plugin::Tool* t = m.FindTool(tool);
  if (!t) {
    problems.push_back(
        Errorf("plugin {}: tool {} is not one this plugin has any more, its "
               "permission is dropped",
               Q(id), Q(tool)));
    return {state::ToolSettings{}, std::move(problems)};
  }
  const std::string fallback = DefaultPolicy(*t);
  const auto unless_default = [&](std::string p) { return p == fallback ? std::string() : p; };
  state::ToolSettings out;
  const std::string& p = stored.policy;
  if (p.empty()) {
  } else if (p == kAsk || p == kOff) {
    out.policy = unless_default(p);
  } else if (p == kAuto && AutoAllowed(*t)) {
    out.policy = unless_default(p);
  } else if (p == kAuto) {
    out.policy = unless_default(std::string(kAsk));
    problems.push_back(
        Errorf("plugin {}: {} does not allow auto, it asks instead", Q(id), Q(tool)));
  } else {
    out.policy = unless_default(std::string(kAsk));
    problems.push_back(
        Errorf("plugin {}: tool {} has stored policy {}, which is not a policy, it asks instead",
               Q(id), Q(tool), Q(p)));
  }
  for (const auto& [ws, value] : stored.overrides) {
    if (value == kAlways && AutoAllowed(*t)) {
      out.overrides[ws] = value;
    } else {
      problems.push_back(
          Errorf("plugin {}: the stored override on {} for workspace {} is not one "
                 "the plugin allows, it is dropped",
                 Q(id), Q(tool), Q(ws)));
    }
  }
  for (const auto& [ws, value] : stored.workspace_access) {
    if (value == "on" || value == "off") {
      out.workspace_access[ws] = value;
    } else {
      problems.push_back(
          Errorf("plugin {}: the stored access {} on {} for workspace {} is not on "
                 "or off, it is dropped",
                 Q(id), Q(value), Q(tool), Q(ws)));
    }
  }
  return {std::move(out), std::move(problems)};
}

}  // namespace rorara::plugin
