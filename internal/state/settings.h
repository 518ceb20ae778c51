// The machine settings record and the machine-wide records the state file keeps beside the
// workspaces: provider profiles, account limits, vendor catalogs, CLI versions and the
// maintenance record. The setters live with the store; these are the records and their
// value rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json.h"

namespace rorara::state {

struct ProfileCredit {
  double monthly_usd = 0;
  int64_t reset_day = 0;
  std::string pool;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("monthly_usd", &ProfileCredit::monthly_usd),
                           json::Field("reset_day", &ProfileCredit::reset_day),
                           json::Field("pool", &ProfileCredit::pool, json::kOmitEmpty));
  }
  bool operator==(const ProfileCredit&) const = default;
};

// A provider profile. Its pasted key never enters this record.
struct ProviderProfile {
  std::string id;
  std::string name;
  std::string vendor;
  std::string base_url;
  std::string model;
  std::string key_env;
  std::string auth_style;
  bool key_stored = false;
  std::optional<ProfileCredit> credit;
  bool hide_cost_footer = false;
  bool hide_cost_sidebar = false;
  bool prompt_cache_1h = false;
  static constexpr auto JsonFields() {
    using S = ProviderProfile;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("id", &S::id), json::Field("name", &S::name), json::Field("vendor", &S::vendor),
        json::Field("base_url", &S::base_url), json::Field("model", &S::model, O),
        json::Field("key_env", &S::key_env, O), json::Field("auth_style", &S::auth_style, O),
        json::Field("key_stored", &S::key_stored, O), json::Field("credit", &S::credit, O),
        json::Field("hide_cost_footer", &S::hide_cost_footer, O),
        json::Field("hide_cost_sidebar", &S::hide_cost_sidebar, O),
        json::Field("prompt_cache_1h", &S::prompt_cache_1h, O));
  }
  bool operator==(const ProviderProfile&) const = default;
};

struct ProviderSettings {
  std::string command;
  std::optional<bool> hide_cost_footer;
  std::optional<bool> hide_cost_sidebar;
  static constexpr auto JsonFields() {
    using S = ProviderSettings;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("command", &S::command, O),
                           json::Field("hide_cost_footer", &S::hide_cost_footer, O),
                           json::Field("hide_cost_sidebar", &S::hide_cost_sidebar, O));
  }
  bool operator==(const ProviderSettings&) const = default;
};

struct ToolSettings {
  std::string policy;
  std::map<std::string, std::string> overrides;
  std::map<std::string, std::string> workspace_access;
  static constexpr auto JsonFields() {
    using S = ToolSettings;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("policy", &S::policy, O),
                           json::Field("overrides", &S::overrides, O),
                           json::Field("workspace_access", &S::workspace_access, O));
  }
  bool operator==(const ToolSettings&) const = default;
};

struct PluginPin {
  std::string tree;
  bool tripped = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tree", &PluginPin::tree, json::kOmitEmpty),
                           json::Field("tripped", &PluginPin::tripped, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    using S = PluginSettings;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(json::Field("enabled", &S::enabled, O),
                           json::Field("values", &S::values, O), json::Field("tools", &S::tools, O),
                           json::Field("pin", &S::pin, O),
                           json::Field("login_grants", &S::login_grants, O),
                           json::Field("read_only_grants", &S::read_only_grants, O),
                           json::Field("host_grants", &S::host_grants, O),
                           json::Field("download_grants", &S::download_grants, O),
                           json::Field("terminal_grants", &S::terminal_grants, O),
                           json::Field("secret_grants", &S::secret_grants, O),
                           json::Field("browser_login_grants", &S::browser_login_grants, O),
                           json::Field("workspace_access", &S::workspace_access, O));
  }
  bool operator==(const PluginSettings&) const = default;
};

struct BabysitSettings {
  std::optional<int64_t> pr_interval_s, backoff_max_s, batch_s, cooldown_s, max_wakeups,
      max_wakeups_per_hour, max_hours, quiet_max_s;
  std::optional<std::string> lifetime;
  std::optional<std::string> gh_command;
  // No limit, no lifetime and no gh command stored.
  bool Empty() const;
  static constexpr auto JsonFields() {
    using S = BabysitSettings;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("pr_interval_s", &S::pr_interval_s, O),
        json::Field("backoff_max_s", &S::backoff_max_s, O), json::Field("batch_s", &S::batch_s, O),
        json::Field("cooldown_s", &S::cooldown_s, O),
        json::Field("max_wakeups", &S::max_wakeups, O),
        json::Field("max_wakeups_per_hour", &S::max_wakeups_per_hour, O),
        json::Field("max_hours", &S::max_hours, O), json::Field("quiet_max_s", &S::quiet_max_s, O),
        json::Field("lifetime", &S::lifetime, O), json::Field("gh_command", &S::gh_command, O));
  }
  bool operator==(const BabysitSettings&) const = default;
};

struct ClaudeToolSwitches {
  std::map<std::string, std::string> servers;
  std::map<std::string, std::string> plugins;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("servers", &ClaudeToolSwitches::servers, json::kOmitEmpty),
                           json::Field("plugins", &ClaudeToolSwitches::plugins, json::kOmitEmpty));
  }
  bool operator==(const ClaudeToolSwitches&) const = default;
};

struct ClaudeToolSettings {
  std::map<std::string, std::string> servers;  // machine-wide
  std::map<std::string, std::string> plugins;  // machine-wide
  std::map<std::string, ClaudeToolSwitches> workspaces;
  static constexpr auto JsonFields() {
    using S = ClaudeToolSettings;
    return std::make_tuple(json::Field("servers", &S::servers, json::kOmitEmpty),
                           json::Field("plugins", &S::plugins, json::kOmitEmpty),
                           json::Field("workspaces", &S::workspaces, json::kOmitEmpty));
  }
  bool operator==(const ClaudeToolSettings&) const = default;
};

struct ChromeWork {
  std::string profile;
  bool declared = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("profile", &ChromeWork::profile, json::kOmitEmpty),
                           json::Field("declared", &ChromeWork::declared, json::kOmitEmpty));
  }
  bool operator==(const ChromeWork&) const = default;
};

struct SettledRetention {
  std::string action;
  int64_t days = 0;
  std::string delete_unsupported;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("action", &SettledRetention::action),
        json::Field("days", &SettledRetention::days),
        json::Field("delete_unsupported", &SettledRetention::delete_unsupported, json::kOmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    using S = Settings;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("auto_settle", &S::auto_settle, O),
        json::Field("auto_settle_days", &S::auto_settle_days, O),
        json::Field("settled_retention", &S::settled_retention, O),
        json::Field("max_panes", &S::max_panes, O), json::Field("cache_ttl", &S::cache_ttl, O),
        json::Field("providers", &S::providers, O),
        json::Field("provider_profiles", &S::provider_profiles, O),
        json::Field("auto_restart", &S::auto_restart, O),
        json::Field("terminal_history", &S::terminal_history, O),
        json::Field("claude_login_usage", &S::claude_login_usage, O),
        json::Field("cross_machine_agents", &S::cross_machine_agents, O),
        json::Field("projects_root", &S::projects_root, O),
        json::Field("settle_on_merge", &S::settle_on_merge, O),
        json::Field("worktree_cleanup", &S::worktree_cleanup, O),
        json::Field("artifacts_no_upload", &S::artifacts_no_upload, O),
        json::Field("worktree_disposable", &S::worktree_disposable, O),
        json::Field("plugins", &S::plugins, O), json::Field("babysit", &S::babysit, O),
        json::Field("claude_tools", &S::claude_tools, O),
        json::Field("chrome_work", &S::chrome_work, O));
  }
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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("has_credits", &AccountCredits::has_credits),
                           json::Field("unlimited", &AccountCredits::unlimited),
                           json::Field("balance", &AccountCredits::balance),
                           json::Field("observed_at", &AccountCredits::observed_at));
  }
  bool operator==(const AccountCredits&) const = default;
};

struct LimitWindow {
  int64_t used_pct = 0;
  int64_t resets_at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("used_pct", &LimitWindow::used_pct),
                           json::Field("resets_at", &LimitWindow::resets_at));
  }
  bool operator==(const LimitWindow&) const = default;
};

struct NamedLimitWindow {
  std::string id;
  std::string label;
  int64_t used_pct = 0;
  int64_t resets_at = 0;
  int64_t duration_mins = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &NamedLimitWindow::id), json::Field("label", &NamedLimitWindow::label),
        json::Field("used_pct", &NamedLimitWindow::used_pct),
        json::Field("resets_at", &NamedLimitWindow::resets_at),
        json::Field("duration_mins", &NamedLimitWindow::duration_mins, json::kOmitEmpty));
  }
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
  static constexpr auto JsonFields() {
    using S = AccountLimits;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("credits", &S::credits, O), json::Field("five_hour", &S::five_hour, O),
        json::Field("seven_day", &S::seven_day, O), json::Field("windows", &S::windows, O),
        json::Field("plan", &S::plan, O), json::Field("observed_at", &S::observed_at),
        json::Field("source", &S::source));
  }
  bool operator==(const AccountLimits&) const = default;
};

struct AccountCheck {
  std::string status;
  int64_t checked_at = 0;  // Unix seconds
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &AccountCheck::status),
                           json::Field("checked_at", &AccountCheck::checked_at));
  }
  bool operator==(const AccountCheck&) const = default;
};

struct CatalogEntry {
  std::string value, label, description;
  std::vector<std::string> speeds;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("value", &CatalogEntry::value),
                           json::Field("label", &CatalogEntry::label),
                           json::Field("description", &CatalogEntry::description),
                           json::Field("speeds", &CatalogEntry::speeds, json::kOmitEmpty));
  }
  bool operator==(const CatalogEntry&) const = default;
};

struct PermissionModeEntry {
  std::string value, label, description;
  bool dangerous = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("value", &PermissionModeEntry::value),
        json::Field("label", &PermissionModeEntry::label),
        json::Field("description", &PermissionModeEntry::description),
        json::Field("dangerous", &PermissionModeEntry::dangerous, json::kOmitEmpty));
  }
  bool operator==(const PermissionModeEntry&) const = default;
};

struct InstallCommand {
  std::vector<std::string> argv;
  std::string text;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("argv", &InstallCommand::argv, json::kOmitEmpty),
                           json::Field("text", &InstallCommand::text, json::kOmitEmpty));
  }
  bool operator==(const InstallCommand&) const = default;
};

struct CommandInfo {
  std::string resolved;
  std::string source;
  bool missing = false;
  std::string shell;
  bool install_dir_searched = false;
  std::optional<InstallCommand> install;
  static constexpr auto JsonFields() {
    using S = CommandInfo;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("resolved", &S::resolved, O), json::Field("source", &S::source, O),
        json::Field("missing", &S::missing, O), json::Field("shell", &S::shell, O),
        json::Field("install_dir_searched", &S::install_dir_searched, O),
        json::Field("install", &S::install, O));
  }
  bool operator==(const CommandInfo&) const = default;
};

struct CatalogAuth {
  bool signed_in = false;
  std::string method;
  std::string account;
  int64_t checked_at = 0;  // Unix seconds
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("signed_in", &CatalogAuth::signed_in),
                           json::Field("method", &CatalogAuth::method, json::kOmitEmpty),
                           json::Field("account", &CatalogAuth::account, json::kOmitEmpty),
                           json::Field("checked_at", &CatalogAuth::checked_at));
  }
  bool operator==(const CatalogAuth&) const = default;
};

struct VendorCatalog {
  std::vector<CatalogEntry> models;
  std::vector<PermissionModeEntry> permission_modes;
  std::string models_source;
  int64_t observed_at = 0;  // Unix seconds
  std::optional<CommandInfo> command;
  std::optional<CatalogAuth> auth;
  static constexpr auto JsonFields() {
    using S = VendorCatalog;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("models", &S::models), json::Field("permission_modes", &S::permission_modes),
        json::Field("models_source", &S::models_source),
        json::Field("observed_at", &S::observed_at, O), json::Field("command", &S::command, O),
        json::Field("auth", &S::auth, O));
  }
  bool operator==(const VendorCatalog&) const = default;
};

struct CLILatestEntry {
  std::string version;
  int64_t checked_at = 0;  // Unix seconds
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &CLILatestEntry::version),
                           json::Field("checked_at", &CLILatestEntry::checked_at));
  }
  bool operator==(const CLILatestEntry&) const = default;
};

// The last or current update operation of this machine.
struct Maintenance {
  std::string op_id;
  std::string kind;
  std::string vendor;
  std::string phase;
  int64_t started_at = 0;   // Unix seconds
  int64_t finished_at = 0;  // Unix seconds
  std::string message;
  std::string version;
  std::string from_version;
  static constexpr auto JsonFields() {
    using S = Maintenance;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("op_id", &S::op_id), json::Field("kind", &S::kind),
        json::Field("vendor", &S::vendor, O), json::Field("phase", &S::phase),
        json::Field("started_at", &S::started_at), json::Field("finished_at", &S::finished_at, O),
        json::Field("message", &S::message, O), json::Field("version", &S::version, O),
        json::Field("from_version", &S::from_version, O));
  }
  bool operator==(const Maintenance&) const = default;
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
