// The machine settings record and the machine-wide records the state file keeps beside the
// workspaces: provider profiles (provider_profile.h), account limits, vendor catalogs, CLI
// versions and the maintenance record (maintenance.h). The setters live with the store;
// these are the records and their value rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/state/maintenance.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

struct ProviderSettings {
  std::string command;
  std::optional<bool> hide_cost_footer;
  std::optional<bool> hide_cost_sidebar;
  RORARA_JSON_RECORD(ProviderSettings);
  bool operator==(const ProviderSettings&) const = default;
};

struct ToolSettings {
  std::string policy;
  std::map<std::string, std::string> overrides;
  std::map<std::string, std::string> workspace_access;
  RORARA_JSON_RECORD(ToolSettings);
  bool operator==(const ToolSettings&) const = default;
};

struct PluginPin {
  std::string tree;
  bool tripped = false;
  RORARA_JSON_RECORD(PluginPin);
  bool operator==(const PluginPin&) const = default;
};

// Machine-wide settings of one plug-in. The grant records are the plug-in framework's; the
// settings keep each one as it was written.
struct PluginSettings {
  std::optional<bool> enabled;
  std::map<std::string, json::Raw> values;
  std::map<std::string, ToolSettings> tools;
  std::optional<PluginPin> pin;
  std::vector<json::Raw> login_grants;
  std::vector<json::Raw> read_only_grants;
  std::vector<json::Raw> host_grants;
  std::vector<json::Raw> download_grants;
  std::vector<json::Raw> terminal_grants;
  std::vector<json::Raw> secret_grants;
  std::vector<json::Raw> browser_login_grants;
  std::map<std::string, std::string> workspace_access;
  bool Empty() const;
  RORARA_JSON_RECORD(PluginSettings);
  bool operator==(const PluginSettings&) const = default;
};

struct BabysitSettings {
  std::optional<int64_t> pr_interval_s, backoff_max_s, batch_s, cooldown_s, max_wakeups,
      max_wakeups_per_hour, max_hours, quiet_max_s;
  std::optional<std::string> lifetime;
  std::optional<std::string> gh_command;
  // No limit, no lifetime and no gh command stored.
  bool Empty() const;
  RORARA_JSON_RECORD(BabysitSettings);
  bool operator==(const BabysitSettings&) const = default;
};

struct ClaudeToolSwitches {
  std::map<std::string, std::string> servers;
  std::map<std::string, std::string> plugins;
  RORARA_JSON_RECORD(ClaudeToolSwitches);
  bool operator==(const ClaudeToolSwitches&) const = default;
};

struct ClaudeToolSettings {
  std::map<std::string, std::string> servers;  // machine-wide
  std::map<std::string, std::string> plugins;  // machine-wide
  std::map<std::string, ClaudeToolSwitches> workspaces;
  RORARA_JSON_RECORD(ClaudeToolSettings);
  bool operator==(const ClaudeToolSettings&) const = default;
};

struct ChromeWork {
  std::string profile;
  bool declared = false;
  RORARA_JSON_RECORD(ChromeWork);
  bool operator==(const ChromeWork&) const = default;
};

struct SettledRetention {
  std::string action;
  int64_t days = 0;
  std::string delete_unsupported;
  RORARA_JSON_RECORD(SettledRetention);
  bool operator==(const SettledRetention&) const = default;
};

// The machine settings. Every key is left out when empty; switches that are on by default
// are optional: absent means on, off is stored as false.
struct Settings {
  bool auto_settle = false;
  int64_t auto_settle_days = 0;  // 0 stands for 7
  std::optional<SettledRetention> settled_retention;
  int64_t max_panes = 0;  // 0 stands for 64
  std::string cache_ttl;
  std::map<std::string, ProviderSettings> providers;
  std::vector<ProviderProfile> provider_profiles;
  std::optional<bool> auto_restart;
  std::optional<bool> terminal_history;
  std::optional<bool> claude_login_usage;
  std::optional<bool> cross_machine_agents;
  std::string projects_root;
  std::optional<bool> settle_on_merge;
  std::optional<bool> worktree_cleanup;
  bool artifacts_no_upload = false;
  std::optional<std::vector<std::string>> worktree_disposable;  // present, even empty, is set
  std::map<std::string, PluginSettings> plugins;
  std::optional<BabysitSettings> babysit;
  std::optional<ClaudeToolSettings> claude_tools;
  std::optional<ChromeWork> chrome_work;

  // True when nothing differs from the defaults.
  bool IsDefault() const;

  RORARA_JSON_RECORD(Settings);
  bool operator==(const Settings&) const = default;
};

// Whether a text may stand as an agent CLI command: a bare program name or an absolute path,
// with no shell metacharacters, white space or option-like start.
bool ValidProviderCommand(std::string_view value);

// ---- Account limits, catalogs and CLI versions ---------------------------------------------

struct AccountCredits {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;  // null when unknown
  int64_t observed_at = 0;
  RORARA_JSON_RECORD(AccountCredits);
  bool operator==(const AccountCredits&) const = default;
};

struct LimitWindow {
  int64_t used_pct = 0;
  int64_t resets_at = 0;
  RORARA_JSON_RECORD(LimitWindow);
  bool operator==(const LimitWindow&) const = default;
};

struct NamedLimitWindow {
  std::string id;
  std::string label;
  int64_t used_pct = 0;
  int64_t resets_at = 0;
  int64_t duration_mins = 0;
  RORARA_JSON_RECORD(NamedLimitWindow);
  bool operator==(const NamedLimitWindow&) const = default;
};

// A credits slot that is present: it holds a record, or none (written null: known to have
// no credits).
struct CreditsSlot {
  std::optional<AccountCredits> value;
  bool operator==(const CreditsSlot&) const = default;
};

// Account limits of one vendor. `credits` has three states: absent (nothing known), a slot
// holding no record (written "credits": null) and a slot with the record.
struct AccountLimits {
  std::optional<CreditsSlot> credits;
  std::string credit_bucket;  // never written
  bool credits_only = false;  // flags of an incoming update; never written
  bool account_reset = false;
  std::optional<LimitWindow> five_hour;
  std::optional<LimitWindow> seven_day;
  std::vector<NamedLimitWindow> windows;
  std::string plan;
  int64_t observed_at = 0;
  std::string source;
  RORARA_JSON_RECORD(AccountLimits);
  bool operator==(const AccountLimits&) const = default;
};

struct AccountCheck {
  std::string status;
  int64_t checked_at = 0;  // Unix seconds
  RORARA_JSON_RECORD(AccountCheck);
  bool operator==(const AccountCheck&) const = default;
};

struct CatalogEntry {
  std::string value, label, description;
  std::vector<std::string> speeds;
  RORARA_JSON_RECORD(CatalogEntry);
  bool operator==(const CatalogEntry&) const = default;
};

struct PermissionModeEntry {
  std::string value, label, description;
  bool dangerous = false;
  RORARA_JSON_RECORD(PermissionModeEntry);
  bool operator==(const PermissionModeEntry&) const = default;
};

struct InstallCommand {
  std::vector<std::string> argv;
  std::string text;
  RORARA_JSON_RECORD(InstallCommand);
  bool operator==(const InstallCommand&) const = default;
};

struct CommandInfo {
  std::string resolved;
  std::string source;
  bool missing = false;
  std::string shell;
  bool install_dir_searched = false;
  std::optional<InstallCommand> install;
  RORARA_JSON_RECORD(CommandInfo);
  bool operator==(const CommandInfo&) const = default;
};

struct CatalogAuth {
  bool signed_in = false;
  std::string method;
  std::string account;
  int64_t checked_at = 0;  // Unix seconds
  RORARA_JSON_RECORD(CatalogAuth);
  bool operator==(const CatalogAuth&) const = default;
};

struct VendorCatalog {
  std::vector<CatalogEntry> models;
  std::vector<PermissionModeEntry> permission_modes;
  std::string models_source;
  int64_t observed_at = 0;  // Unix seconds
  std::optional<CommandInfo> command;
  std::optional<CatalogAuth> auth;
  RORARA_JSON_RECORD(VendorCatalog);
  bool operator==(const VendorCatalog&) const = default;
};

struct CLILatestEntry {
  std::string version;
  int64_t checked_at = 0;  // Unix seconds
  RORARA_JSON_RECORD(CLILatestEntry);
  bool operator==(const CLILatestEntry&) const = default;
};

}  // namespace rorara::state

namespace rorara::json {
template <>
struct Codec<state::CreditsSlot> {
  static Error Encode(Writer& w, const state::CreditsSlot& v) {
    if (!v.value) {
      w.Null();
      return {};
    }
    return EncodeInto(w, *v.value);
  }
  static Error Decode(const Value& v, state::CreditsSlot& out, DecodeState& st) {
    if (v.IsNull()) {
      out.value.reset();
      return {};
    }
    out.value.emplace();
    return DecodeInto(v, *out.value, st);
  }
};
}  // namespace rorara::json

namespace rorara::state {

// The launch view of the Claude tool switches for one workspace (empty: machine-wide only):
// the servers switched off, ascending, and each plug-in on (true) or off (false).
struct ClaudeToolLaunch {
  std::vector<std::string> denied_servers;
  std::map<std::string, bool> plugins;
};
ClaudeToolLaunch LaunchClaudeTools(const std::optional<ClaudeToolSettings>& tools,
                                   const std::string& workspace_id);
// A workspace's own switches; empty maps when it has none.
ClaudeToolSwitches WorkspaceClaudeTools(const std::optional<ClaudeToolSettings>& tools,
                                        const std::string& workspace_id);

inline constexpr size_t kMaxClaudeToolValues = 200;

// The Chrome work profile folder name, trimmed; refusals are plain errors.
Result<std::string> NormalizeChromeProfile(std::string_view raw);

}  // namespace rorara::state
