#include "internal/base/format.h"
#include "internal/state/babysit/babysit_settings.h"
#include "internal/state/model.h"
#include "internal/state/worktrees/disposable.h"
#include "internal/state/settle/retention.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

const Settings& ZeroSettings() {
  static const Settings zero;
  return zero;
}

// Settings are stored with their defaults as absence: 64 panes and 7 days read as 0.
void NormalizeDefaults(Settings& s) {
  if (s.max_panes == kDefaultMaxPanes) s.max_panes = 0;
  if (s.auto_settle_days == kDefaultAutoSettleDays) s.auto_settle_days = 0;
}

bool ProviderEntryEmpty(const ProviderSettings& p) {
  return p.command.empty() && !p.hide_cost_footer && !p.hide_cost_sidebar;
}

}  // namespace

const Settings& Store::effectiveSettingsLocked() const {
  return state_.settings ? *state_.settings : ZeroSettings();
}

Settings Store::GetSettings() const {
  std::lock_guard lock(mu_);
  return effectiveSettingsLocked();
}

// Turns a new effective record into the machine's own settings. With no fleet defaults the
// own settings are simply the new record, absent when it holds only defaults.
void Store::absorbSettingsLocked(const Settings& next) {
  Settings own = next;
  NormalizeDefaults(own);
  // With fleet defaults, keys the caller changed would become overrides here; the fleet
  // layer owns that rule and fills fleet_defaults_ when it exists.
  if (own.IsDefault()) {
    own_.reset();
  } else {
    own_ = std::move(own);
  }
}

// Rebuilds the effective record and its source map from the own settings and the fleet
// defaults. Without fleet defaults the effective record is the own record and no key has a
// source.
void Store::recomputeSettingsLocked() {
  if (own_) {
    NormalizeDefaults(*own_);
    // A profile shows a stored key only while one is stored for its id; the client never
    // sets this flag. Without fleet defaults the effective profiles are the own ones.
    for (ProviderProfile& p : own_->provider_profiles) {
      auto key = provider_keys_.find(p.id);
      p.key_stored = key != provider_keys_.end() && !key->second.empty();
    }
  }
  if (own_ && !own_->IsDefault()) {
    state_.settings = own_;
  } else {
    state_.settings.reset();
  }
  state_.settings_source.clear();
}

Error Store::storeSettingsLocked(Settings next) {
  NormalizeDefaults(next);
  auto own = own_;
  auto overrides = overrides_;
  auto effective = state_.settings;
  auto source = state_.settings_source;
  uint64_t rev = rev_;
  int64_t retention_since = retention_since_;
  absorbSettingsLocked(next);
  recomputeSettingsLocked();
  ++rev_;
  if (Error err = saveLocked()) {
    own_ = std::move(own);
    overrides_ = std::move(overrides);
    state_.settings = std::move(effective);
    state_.settings_source = std::move(source);
    rev_ = rev;
    retention_since_ = retention_since;
    return err;
  }
  return {};
}

Error Store::setSwitchLocked(std::optional<bool> Settings::*field, bool on) {
  Settings next = effectiveSettingsLocked();
  // On by default: on is stored as absence, off as an explicit false.
  if (on) {
    (next.*field).reset();
  } else {
    next.*field = false;
  }
  return storeSettingsLocked(std::move(next));
}

Error Store::updateSettingsLocked(const std::function<void(Settings&)>& change) {
  Settings next = effectiveSettingsLocked();
  change(next);
  return storeSettingsLocked(std::move(next));
}

Error Store::SetAutoSettle(std::optional<bool> on, std::optional<int64_t> days) {
  if (days && (*days < kMinSettleDays || *days > kMaxSettleDays)) {
    return Errorf("auto_settle_days must be between {} and {}: {}", kMinSettleDays,
                  kMaxSettleDays, ErrBadRequest);
  }
  std::lock_guard lock(mu_);
  return updateSettingsLocked([&](Settings& s) {
    if (on) s.auto_settle = *on;
    if (days) s.auto_settle_days = *days == kDefaultAutoSettleDays ? 0 : *days;
  });
}

Error Store::SetSettledRetention(const SettledRetention& policy) {
  std::lock_guard lock(mu_);
  return updateSettingsLocked([&](Settings& s) { s.settled_retention = policy; });
}

Error Store::SetSettleOnMerge(bool on) {
  std::lock_guard lock(mu_);
  return setSwitchLocked(&Settings::settle_on_merge, on);
}

Error Store::SetArtifactsNoUpload(bool on) {
  std::lock_guard lock(mu_);
  return updateSettingsLocked([&](Settings& s) { s.artifacts_no_upload = on; });
}

Error Store::SetProjectsRoot(const std::string& folder) {
  std::lock_guard lock(mu_);
  return updateSettingsLocked([&](Settings& s) { s.projects_root = folder; });
}

Error Store::SetBabysit(const BabysitSettings& change) {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(ValidateBabysit(effectiveSettingsLocked(), change));
  return updateSettingsLocked([&](Settings& s) { s.babysit = MergeBabysit(s.babysit, change); });
}

Result<bool> Store::SetWorktreeSettings(std::optional<bool> cleanup, bool list_given,
                                        const std::optional<std::vector<std::string>>& list) {
  if (!cleanup && !list_given) return false;
  std::optional<std::vector<std::string>> cleaned;
  if (list) {
    ASSIGN_OR_RETURN(cleaned, CleanDisposable(*list));
  }
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(updateSettingsLocked([&](Settings& s) {
    if (cleanup) {
      if (*cleanup) {
        s.worktree_cleanup.reset();
      } else {
        s.worktree_cleanup = false;
      }
    }
    if (list_given) s.worktree_disposable = cleaned;
  }));
  return true;
}

Error Store::SetCacheTTL(const std::string& value) {
  if (value != "auto" && value != "5m" && value != "1h") {
    return Errorf("unknown cache_ttl {}: {}", Quote(value), ErrBadRequest);
  }
  std::lock_guard lock(mu_);
  Settings next = effectiveSettingsLocked();
  next.cache_ttl = value;
  return storeSettingsLocked(std::move(next));
}

Error Store::SetProviderCommand(const std::string& vendor, const std::string& command) {
  if (vendor.empty()) return Errorf("vendor is required: {}", ErrBadRequest);
  if (!command.empty() && !ValidProviderCommand(command)) {
    return Errorf("unusable command for {}: {}", vendor, ErrBadRequest);
  }
  std::lock_guard lock(mu_);
  Settings next = effectiveSettingsLocked();
  ProviderSettings entry =
      next.providers.count(vendor) ? next.providers[vendor] : ProviderSettings{};
  entry.command = command;
  if (ProviderEntryEmpty(entry)) {
    next.providers.erase(vendor);
  } else {
    next.providers[vendor] = std::move(entry);
  }
  return storeSettingsLocked(std::move(next));
}

Error Store::SetProviderCostDisplay(const std::string& vendor, std::optional<bool> hide_footer,
                                    std::optional<bool> hide_sidebar) {
  if (vendor.empty()) return Errorf("vendor is required: {}", ErrBadRequest);
  std::lock_guard lock(mu_);
  Settings next = effectiveSettingsLocked();
  ProviderSettings entry =
      next.providers.count(vendor) ? next.providers[vendor] : ProviderSettings{};
  // Hidden is the default: hiding stores absence, showing stores an explicit false.
  auto apply = [](std::optional<bool>& flag, std::optional<bool> hide) {
    if (!hide) return;
    if (*hide) {
      flag.reset();
    } else {
      flag = false;
    }
  };
  apply(entry.hide_cost_footer, hide_footer);
  apply(entry.hide_cost_sidebar, hide_sidebar);
  if (ProviderEntryEmpty(entry)) {
    next.providers.erase(vendor);
  } else {
    next.providers[vendor] = std::move(entry);
  }
  return storeSettingsLocked(std::move(next));
}

Error Store::SetAutoRestart(bool on) {
  std::lock_guard lock(mu_);
  return setSwitchLocked(&Settings::auto_restart, on);
}

Error Store::SetTerminalHistory(bool on) {
  std::lock_guard lock(mu_);
  return setSwitchLocked(&Settings::terminal_history, on);
}

Error Store::SetCrossMachineAgents(bool on) {
  std::lock_guard lock(mu_);
  return setSwitchLocked(&Settings::cross_machine_agents, on);
}

Error Store::SetClaudeLoginUsage(bool on) {
  std::lock_guard lock(mu_);
  // Turning the reader off forgets its checks; a failed save puts them back.
  auto checks = state_.account_check;
  if (!on) state_.account_check.clear();
  Error err = setSwitchLocked(&Settings::claude_login_usage, on);
  if (err) state_.account_check = std::move(checks);
  return err;
}

Error Store::SetPluginSettingsFrom(const std::string& plugin_id,
                                   const std::optional<PluginSettings>& base,
                                   const std::string& workspace_id,
                                   const std::map<std::string, json::Raw>& values,
                                   const PluginSettings& next) {
  if (plugin_id.empty()) return Errorf("plugin is required: {}", ErrBadRequest);
  std::lock_guard lock(mu_);
  Workspace* ws = nullptr;
  if (!workspace_id.empty()) {
    ASSIGN_OR_RETURN(ws, workspaceLocked(workspace_id));
  }
  // Rebasing on fleet defaults (keys the caller left alone keep their fleet value) needs
  // the fleet layer; without fleet defaults there is nothing to rebase.
  (void)base;
  auto effective = state_.settings;
  auto source = state_.settings_source;
  auto own = own_;
  auto overrides = overrides_;
  std::optional<std::map<std::string, std::map<std::string, json::Raw>>> ws_plugins;
  if (ws) ws_plugins = ws->plugins;
  uint64_t rev = rev_;

  Settings copy = effectiveSettingsLocked();
  if (next.Empty()) {
    copy.plugins.erase(plugin_id);
  } else {
    copy.plugins[plugin_id] = next;
  }
  absorbSettingsLocked(copy);
  recomputeSettingsLocked();
  if (ws) {
    // Given values overlay the workspace's values for the plug-in; none is removed.
    std::map<std::string, json::Raw> merged;
    if (auto it = ws->plugins.find(plugin_id); it != ws->plugins.end()) merged = it->second;
    for (const auto& [k, v] : values) merged[k] = v;
    for (auto it = ws->plugins.begin(); it != ws->plugins.end();) {
      it = it->second.empty() ? ws->plugins.erase(it) : std::next(it);
    }
    if (merged.empty()) {
      ws->plugins.erase(plugin_id);
    } else {
      ws->plugins[plugin_id] = std::move(merged);
    }
  }
  ++rev_;
  if (Error err = saveLocked()) {
    state_.settings = std::move(effective);
    state_.settings_source = std::move(source);
    own_ = std::move(own);
    overrides_ = std::move(overrides);
    if (ws) ws->plugins = std::move(*ws_plugins);
    rev_ = rev;
    return err;
  }
  return {};
}

}  // namespace rorara::state
