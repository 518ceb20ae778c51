// Storing plug-in settings changes: the one pipeline every change of stored plug-in
// settings goes through (the registry, the audit lines around the state file write, the
// roll-back, re-applying and plugins.changed), the status cache and the host helpers that
// plug-in requests share.
//
// Locking: PluginCalls::settings_mu is held for the whole pipeline; the registry, the store
// and each audit log lock themselves under it. The status cache has its own mutex, never
// held while a plug-in is asked anything.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/plugin/audit/audit.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/registry.h"
#include "internal/state/settings.h"

namespace rorara::server {

class Server;

using PluginSettingsMap = std::map<std::string, state::PluginSettings>;
using WorkspaceValues = std::map<std::string, json::Raw>;

// The last status seen of each plug-in.
class pluginStatusCache {
 public:
  std::optional<plugin::Status> cached(const std::string& plugin_id) const;
  // Stores the status; true when clients should hear of it: an earlier status differs in
  // state, summary or unlocked flag.
  bool note(const std::string& plugin_id, const plugin::Status& status);
  void forget(const std::string& plugin_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, plugin::Status> statuses_;  // guarded by mu_
};

// The pipeline, under the plug-in settings lock: the warning text (empty unless the change
// was stored but its closing audit line could not be written), or the refusal.
Result<std::string> storePluginSettingsAs(Server& srv, const std::string& plugin_id,
                                          const plugin::Change& change);
// The same for callers with nobody to show a warning to: it is logged.
Error storePluginChange(Server& srv, const std::string& plugin_id, const plugin::Change& change);

// What a deleted workspace leaves in plug-in settings: its terminal helper and secret
// grants revoked, then its overrides, switches and values dropped from every plug-in.
void dropDeletedWorkspace(Server& srv, const std::string& workspace_id);

// Host helpers.
std::map<std::string, std::string> workspaceNames(Server& srv);
std::optional<WorkspaceValues> workspacePluginValues(Server& srv, const std::string& workspace_id,
                                                     const std::string& plugin_id);
plugin::WorkspaceRef pluginWorkspace(Server& srv, const std::string& plugin_id,
                                     const std::string& workspace_id);
// A plug-in's refusal as a coded error of the control protocol; other errors unchanged.
Error pluginError(const Error& err);

// The audit line of one settings write, built from what was stored before; none when the
// change touches nothing that is audited. manifest is null for an unregistered plug-in.
std::optional<plugin::audit::Line> settingsWriteAuditLine(
    const plugin::Manifest* manifest, const std::map<std::string, std::string>& names,
    const std::string& plugin_id, const PluginSettingsMap& before,
    const std::optional<WorkspaceValues>& before_workspace, const plugin::Change& change,
    const plugin::Applied& applied);
// The same JSON encoding, byte for byte; a missing value is null.
bool sameSettingValue(const json::Raw& a, const json::Raw& b);
// One line, cut to 199 characters and "…" when longer than 200.
std::string secretGrantText(std::string_view text);

}  // namespace rorara::server
