// The daemon's one table of plug-ins: every registered plug-in in registration order with
// its settings in force, its audit log and an index from tool name to plug-in. Plug-ins are
// never removed; one that goes away is held instead.
//
// One mutex guards every member. Plug-in code runs without it in Register and Replace
// (Configure), FindTool, ToolsDiff, RecordThenRun (the action), CloseAll and Apply; Enabled,
// Effective and Set call a plug-in's Manifest (and Set its ValidateSettings) while holding
// it, so those must never call back into the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/grants.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/plugin.h"
#include "internal/state/settings.h"

namespace rorara::plugin {

// What an action run by RecordThenRun reports.
struct RunOutcome {
  std::optional<int64_t> exit;
  std::string asked;  // the key of an input the run stopped to ask for
  std::string summary;
};

// The action ran but its completion line could not be written: a warning, the action
// happened. Its text is "the action ran but its completion line could not be written: " and
// the failure's text; it wraps the failure.
struct ErrAuditAfterRun {
  Error err;
};
Error AuditAfterRun(Error err);

struct OverrideRef {
  std::string tool;
  std::string workspace_id;
};

struct AccessChange {
  std::string plugin;                        // "off", "inherit" or empty for no change
  std::map<std::string, std::string> tools;  // tool name to "on", "off" or "inherit"
};

// One change to a plug-in's stored settings; an empty field leaves that part alone.
struct Change {
  std::optional<bool> enabled;
  std::map<std::string, json::Raw> values;  // machine-wide values
  std::string workspace_id;                 // the workspace of the two fields below
  std::map<std::string, json::Raw> workspace_values;
  std::map<std::string, Policy> tool_policies;
  std::optional<OverrideRef> clear_override;
  std::optional<OverrideRef> set_override;
  std::optional<state::PluginPin> pin;
  bool reset_tools = false;
  std::optional<LoginGrant> set_login_grant;
  std::optional<AccessChange> workspace_access;
  std::string revoke_login_grant;
  std::optional<LoginGrant> set_read_only_grant;
  std::string revoke_read_only_grant;
  std::optional<LoginGrant> set_host_grant;
  std::string revoke_host_grant;
  std::optional<LoginGrant> set_download_grant;
  std::string revoke_download_grant;
  std::optional<TerminalGrant> set_terminal_grant;
  std::string revoke_terminal_grant;
  std::optional<SecretGrant> set_secret_grant;
  std::string revoke_secret_grant;
  std::optional<BrowserLoginGrant> set_browser_login_grant;
  std::string revoke_browser_login_grant;
  std::string drop_workspace;  // remove every trace of a deleted workspace
};

// What Set made of a change.
struct Applied {
  state::PluginSettings plugin;  // the settings as now stored
  std::string workspace_id;
  // The coerced per-workspace values, in their stored forms; not stored by Set (they live
  // with the workspace). Absent when the change carried none.
  std::optional<std::map<std::string, json::Raw>> workspace_values;
  bool changed = false;
};

class Registry {
 public:
  using ChangeCallback = std::function<void(const std::string& plugin_id)>;

  // Audit logs live under state_dir; on_change (may be empty) is called after a Set that
  // changed something. clock stamps audit lines.
  explicit Registry(std::string state_dir, ChangeCallback on_change = {},
                    Clock& clock = RealClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Validates the manifest, reserves the id and tool names, configures the plug-in with its
  // defaults and commits it with empty settings and its audit log.
  Error Register(std::shared_ptr<Plugin> p);
  // A new object for a registered id; its place, settings, generation, log and hold stay.
  Error Replace(std::shared_ptr<Plugin> p);
  // Holds an id out of use (registered or not yet), or releases it.
  void Hold(const std::string& id, bool held);

  std::vector<std::string> IDs() const;
  std::shared_ptr<Plugin> Get(const std::string& id) const;  // null when unknown
  std::shared_ptr<audit::Log> Audit(const std::string& id) const;
  // Opens the audit log of an id that no plug-in has registered yet, so the daemon's own
  // lines for that plug-in can be written before it exists; the log stays when it
  // registers. Nothing when the id has a log already.
  void OpenAudit(const std::string& id);

  struct FoundTool {
    std::string plugin_id;
    plugin::Tool tool;
  };
  // Which plug-in declares the tool now; none when no current manifest does.
  std::optional<FoundTool> FindTool(const std::string& name) const;

  // A deep copy of the settings in force; none for an unregistered id.
  std::optional<state::PluginSettings> Settings(const std::string& id) const;

  // Off when unregistered or held; on when always-on; else the stored switch, else on unless
  // the manifest is default-off.
  bool Enabled(const std::string& id) const;

  // The policy of a tool in a workspace (empty workspace: machine-wide). Does not look at
  // Enabled; callers ask that first.
  Policy Effective(const std::string& id, const std::string& tool,
                   const std::string& workspace_id) const;

  // The tools an agent gains and loses moving from one workspace to another, each sorted.
  std::pair<std::vector<std::string>, std::vector<std::string>> ToolsDiff(
      const std::string& from, const std::string& to) const;

  // Runs action between two audit lines: nothing runs when the first line fails; a failed
  // completion line gives ErrAuditAfterRun (joined with the action's error).
  using AuditedAction = std::function<std::pair<RunOutcome, Error>()>;
  Error RecordThenRun(const std::string& id, audit::Line line, const AuditedAction& action);

  // Close of every plug-in that offers Closer, in registration order.
  void CloseAll();

  // Checks the whole change against the manifest, applies it to a private copy and only
  // then replaces the settings in force. A refused change leaves nothing behind.
  rorara::Result<Applied> Set(const std::string& id, const Change& change);

  // Puts stored settings in force: each plug-in's stored block is checked against its
  // current manifest, unusable parts dropped with one problem each, the plug-in configured,
  // and the cleaned block kept unless a Set landed meanwhile. Never fails as a whole.
  std::vector<Error> Apply(const std::map<std::string, state::PluginSettings>& stored);

  // One stored tool setting cleaned against the manifest, with its problems.
  std::pair<state::ToolSettings, std::vector<Error>> sanitiseTool(const std::string& id,
                                                                  const std::string& tool,
                                                                  const state::ToolSettings& stored,
                                                                  const plugin::Manifest& m) const;

 private:
  Error CheckToolsLocked(const std::string& id, const plugin::Manifest& m, bool replacing) const;
  bool EnabledLocked(const std::string& id) const;
  Policy EffectiveLocked(const std::string& id, const std::string& tool,
                         const std::string& workspace_id) const;
  state::PluginSettings KeepStored(const std::string& id, const state::PluginSettings& stored,
                                   const plugin::Manifest& m, Values& configure,
                                   std::vector<Error>& problems) const;

  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::map<std::string, state::PluginSettings> settings_;
  std::map<std::string, uint64_t> gens_;
  std::map<std::string, std::shared_ptr<audit::Log>> audits_;
  const std::string state_dir_;
  std::map<std::string, plugin::Manifest> registering_;
  std::map<std::string, std::string> tools_;
  std::set<std::string> held_;
  const ChangeCallback on_change_;
  Clock* const clock_;
};

// The plug-in's own check of the machine values after a change (defaults overlaid by the
// next settings' values). Runs only when the change carries machine values and the plug-in
// offers SettingsValidator.
Error validateMachineValues(Plugin& p, const plugin::Manifest& m, const Change& change,
                            const state::PluginSettings& next);

}  // namespace rorara::plugin
