// The settings pipeline: Set on the registry, the audit line around the state file write,
// the roll-back of a failed write, re-applying the stored settings and plugins.changed.
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/grants.h"
#include "internal/plugin/values.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

// ---- the status cache -----------------------------------------------------------------

std::optional<plugin::Status> pluginStatusCache::cached(const std::string& plugin_id) const {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(plugin_id);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

bool pluginStatusCache::note(const std::string& plugin_id, const plugin::Status& status) {
  std::lock_guard lock(mu_);
  auto it = statuses_.find(plugin_id);
  bool changed = it != statuses_.end() &&
                 (it->second.state != status.state || it->second.summary != status.summary ||
                  it->second.unlocked != status.unlocked);
  statuses_[plugin_id] = status;
  return changed;
}

void pluginStatusCache::forget(const std::string& plugin_id) {
  std::lock_guard lock(mu_);
  statuses_.erase(plugin_id);
}

// ---- host helpers ---------------------------------------------------------------------

std::map<std::string, std::string> workspaceNames(Server& srv) {
  std::map<std::string, std::string> out;
  for (const state::Workspace& w : srv.store()->SnapshotRev().state.workspaces) out[w.id] = w.name;
  return out;
}

std::optional<WorkspaceValues> workspacePluginValues(Server& srv, const std::string& workspace_id,
                                                     const std::string& plugin_id) {
  if (workspace_id.empty()) return std::nullopt;
  for (const state::Workspace& w : srv.store()->SnapshotRev().state.workspaces) {
    if (w.id != workspace_id) continue;
    auto it = w.plugins.find(plugin_id);
    if (it == w.plugins.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

plugin::WorkspaceRef pluginWorkspace(Server& srv, const std::string& plugin_id,
                                     const std::string& workspace_id) {
  plugin::WorkspaceRef ref;
  if (workspace_id.empty()) return ref;
  ref.id = workspace_id;
  ref.name = workspaceNames(srv)[workspace_id];
  if (std::optional<WorkspaceValues> values = workspacePluginValues(srv, workspace_id, plugin_id)) {
    for (const auto& [key, raw] : *values) {
      if (std::optional<plugin::SettingValue> v = plugin::DecodeStoredValue(raw)) {
        ref.values[key] = *v;
      }
    }
  }
  return ref;
}

Error pluginError(const Error& err) {
  if (!err) return err;
  if (const auto* e = As<plugin::EntryRefError>(err)) {
    std::string data = "{\"keepass\":";
    json::AppendQuoted(data, e->kind, true);
    data += "}";
    return Coded(e->kind == "keepass_locked" ? "conflict" : "bad_request", pluginMessage(err),
                 data, err);
  }
  if (Is(err, plugin::ErrNotFound)) return Coded("not_found", pluginMessage(err), {}, err);
  if (Is(err, plugin::ErrBadInput)) return Coded("bad_request", pluginMessage(err), {}, err);
  if (Is(err, plugin::ErrNotReady)) return Coded("conflict", pluginMessage(err), {}, err);
  return err;
}

// ---- the pipeline ---------------------------------------------------------------------

namespace {

void Rollback(Server& srv, const PluginSettingsMap& before) {
  for (const Error& problem : srv.plugins().Apply(before)) {
    Logf("kevro: plugin settings rollback: {}", problem);
  }
}

Error Persist(Server& srv, const std::string& plugin_id, const plugin::Applied& applied,
              const PluginSettingsMap& before) {
  std::string workspace_id;
  WorkspaceValues values;
  if (applied.workspace_values && !applied.workspace_values->empty()) {
    workspace_id = applied.workspace_id;
    values = *applied.workspace_values;
  }
  std::optional<state::PluginSettings> base;
  if (auto it = before.find(plugin_id); it != before.end()) base = it->second;
  if (Error err =
          srv.store()->SetPluginSettingsFrom(plugin_id, base, workspace_id, values, applied.plugin)) {
    Rollback(srv, before);
    return err;
  }
  for (const Error& problem : srv.plugins().Apply(srv.store()->GetSettings().plugins)) {
    Logf("kevro: plugin settings: {}", problem);
  }
  srv.pluginCalls().status.forget(plugin_id);
  return {};
}

// The audited write: the line, the write, the closing line.
Result<std::string> RecordWrite(Server& srv, const std::string& plugin_id,
                                const std::function<Error()>& write,
                                const PluginSettingsMap& before, plugin::audit::Line line) {
  bool ran = false;
  Error write_err;
  Error err = srv.plugins().RecordThenRun(plugin_id, std::move(line), [&] {
    ran = true;
    write_err = write();
    plugin::RunOutcome out;
    out.exit = write_err ? 1 : 0;
    return std::make_pair(out, write_err);
  });
  std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(plugin_id);
  const std::string path = log ? log->Path() : "";
  if (ran && write_err) return write_err;
  if (ran) {
    if (const auto* after = As<plugin::ErrAuditAfterRun>(err)) {
      return fmt::format("plugin audit log cannot be written: {}: {}", path, after->err);
    }
    return std::string();
  }
  Rollback(srv, before);
  return Coded("conflict", fmt::format("plugin audit log cannot be written: {}: {}", path, err));
}

Result<std::string> StoreLocked(Server& srv, const std::string& plugin_id,
                                const plugin::Change& change) {
  PluginSettingsMap before = srv.store()->GetSettings().plugins;
  std::optional<WorkspaceValues> before_ws =
      workspacePluginValues(srv, change.workspace_id, plugin_id);
  Result<plugin::Applied> applied = srv.plugins().Set(plugin_id, change);
  if (!applied.ok()) return pluginError(applied.error());
  if (!applied->changed) return std::string();

  std::optional<plugin::Manifest> manifest;
  if (std::shared_ptr<plugin::Plugin> p = srv.plugins().Get(plugin_id)) manifest = p->Manifest();
  std::optional<plugin::audit::Line> line =
      settingsWriteAuditLine(manifest ? &*manifest : nullptr, workspaceNames(srv), plugin_id,
                             before, before_ws, change, *applied);
  auto write = [&] { return Persist(srv, plugin_id, *applied, before); };
  std::string warning;
  if (line) {
    ASSIGN_OR_RETURN(warning, RecordWrite(srv, plugin_id, write, before, *std::move(line)));
  } else {
    RETURN_IF_ERROR(write());
  }
  // Shared project permissions are stamped here once shared projects exist.
  srv.broadcastPluginsChanged(plugin_id);
  return warning;
}

}  // namespace

Result<std::string> storePluginSettingsAs(Server& srv, const std::string& plugin_id,
                                          const plugin::Change& change) {
  std::lock_guard lock(srv.pluginCalls().settings_mu);
  return StoreLocked(srv, plugin_id, change);
}

Error storePluginChange(Server& srv, const std::string& plugin_id, const plugin::Change& change) {
  Result<std::string> warning = storePluginSettingsAs(srv, plugin_id, change);
  if (!warning.ok()) return warning.error();
  if (!warning->empty()) Logf("kevro: plugin {}: {}", plugin_id, *warning);
  return {};
}

void dropDeletedWorkspace(Server& srv, const std::string& workspace_id) {
  if (workspace_id.empty()) return;
  state::PluginSettings terminal;
  if (auto s = srv.plugins().Settings("terminal")) terminal = *s;
  for (const plugin::TerminalGrant& g :
       plugin::DecodeGrants<plugin::TerminalGrant>(terminal.terminal_grants)) {
    if (g.workspace_id != workspace_id) continue;
    plugin::Change c;
    c.revoke_terminal_grant = g.id;
    if (Error err = storePluginChange(srv, "terminal", c)) {
      Logf("kevro: revoke terminal helper grant {} of deleted workspace {}: {}", g.id,
           workspace_id, err);
    }
  }
  for (const plugin::SecretGrant& g :
       plugin::DecodeGrants<plugin::SecretGrant>(terminal.secret_grants)) {
    if (g.workspace_id != workspace_id) continue;
    plugin::Change c;
    c.revoke_secret_grant = g.id;
    if (Error err = storePluginChange(srv, "terminal", c)) {
      Logf("kevro: revoke workspace secret grant {} of deleted workspace {}: {}", g.id,
           workspace_id, err);
    }
  }
  for (const std::string& id : srv.plugins().IDs()) {
    plugin::Change c;
    c.drop_workspace = workspace_id;
    if (Error err = storePluginChange(srv, id, c)) {
      Logf("kevro: plugin {}: drop the settings of deleted workspace {}: {}", id, workspace_id,
           err);
    }
  }
}

}  // namespace rorara::server
