// The audit line of one settings write: which workspace switches, always-allow overrides,
// audited workspace settings and grants changed, by name and count, never by value.
#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/plugin/callguard/callguard.h"
#include "internal/plugin/grants.h"
#include "internal/server/plugins/plugin_settings.h"

namespace rorara::server {

namespace {

using Names = std::map<std::string, std::string>;

std::string NameOf(const Names& names, const std::string& workspace_id) {
  auto it = names.find(workspace_id);
  return it == names.end() || it->second.empty() ? workspace_id : it->second;
}

const state::PluginSettings& SettingsIn(const PluginSettingsMap& m, const std::string& id) {
  static const state::PluginSettings kNone;
  auto it = m.find(id);
  return it == m.end() ? kNone : it->second;
}

std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The audited workspace settings that changed.
std::optional<plugin::audit::Line> WorkspaceSettingsLine(
    const plugin::Manifest* m, const Names& names, const std::string& plugin_id,
    const std::optional<WorkspaceValues>& before_ws, const plugin::Applied& applied) {
  if (!m || applied.workspace_id.empty() || !applied.workspace_values) return std::nullopt;
  std::vector<std::string> keys;
  for (const plugin::SettingField& f : m->workspace_settings) {
    if (!f.audited) continue;
    auto now = applied.workspace_values->find(f.key);
    if (now == applied.workspace_values->end()) continue;
    json::Raw old;
    if (before_ws) {
      if (auto it = before_ws->find(f.key); it != before_ws->end()) old = it->second;
    }
    if (!sameSettingValue(old, now->second)) keys.push_back(f.key);
  }
  if (keys.empty()) return std::nullopt;
  plugin::audit::Line line;
  line.event = "settings:workspace";
  line.plugin = plugin_id;
  line.initiator = "human";
  line.workspace = applied.workspace_id;
  line.summary = fmt::format("Changed {} in workspace {}", Join(keys, ", "),
                             Quote(NameOf(names, applied.workspace_id)));
  return line;
}

std::vector<std::string> AccessChanges(const Names& names, const std::string& plugin_id,
                                       const PluginSettingsMap& before,
                                       const plugin::Change& change,
                                       const plugin::Applied& applied) {
  std::vector<std::string> out;
  if (!change.workspace_access || change.workspace_id.empty()) return out;
  const std::string& ws = change.workspace_id;
  const std::string name = Quote(NameOf(names, ws));
  const state::PluginSettings& old = SettingsIn(before, plugin_id);
  const state::PluginSettings& now = applied.plugin;
  std::string was = Lookup(old.workspace_access, ws), is = Lookup(now.workspace_access, ws);
  if (was != is) {
    out.push_back(fmt::format("{} {} tools in workspace {}", is == "off" ? "Turned off" : "Turned on",
                              plugin_id, name));
  }
  std::set<std::string> tools;
  for (const auto& [t, _] : old.tools) tools.insert(t);
  for (const auto& [t, _] : now.tools) tools.insert(t);
  for (const std::string& t : tools) {
    auto access = [&](const state::PluginSettings& s) {
      auto it = s.tools.find(t);
      return it == s.tools.end() ? std::string() : Lookup(it->second.workspace_access, ws);
    };
    std::string a = access(old), b = access(now);
    if (a == b) continue;
    if (b == "on") {
      out.push_back(fmt::format("Turned on {} in workspace {}", t, name));
    } else if (b == "off") {
      out.push_back(fmt::format("Turned off {} in workspace {}", t, name));
    } else {
      out.push_back(fmt::format("Reset {} to the machine setting in workspace {}", t, name));
    }
  }
  return out;
}

std::vector<std::string> GrantRemovals(const Names& names, const std::string& plugin_id,
                                       const PluginSettingsMap& before,
                                       const plugin::Change& change) {
  std::vector<std::string> out;
  const state::PluginSettings& old = SettingsIn(before, plugin_id);
  if (change.clear_override) {
    auto it = old.tools.find(change.clear_override->tool);
    if (it != old.tools.end() && it->second.overrides.count(change.clear_override->workspace_id)) {
      out.push_back(fmt::format("Removed always allow for {} in workspace {}",
                                change.clear_override->tool,
                                Quote(NameOf(names, change.clear_override->workspace_id))));
    }
  }
  if (!change.drop_workspace.empty()) {
    const std::string& ws = change.drop_workspace;
    int n = 0, m = old.workspace_access.count(ws) ? 1 : 0;
    for (const auto& [_, ts] : old.tools) {
      if (ts.overrides.count(ws)) ++n;
      if (ts.workspace_access.count(ws)) ++m;
    }
    if (n > 0 || m > 0) {
      out.push_back(fmt::format(
          "Dropped {} always allow grant(s) and {} per-workspace tool switch(es) of deleted "
          "workspace {}",
          n, m, Quote(ws)));
    }
  }
  if (change.reset_tools) {
    size_t overrides = 0, switches = 0;
    for (const auto& [_, ts] : old.tools) {
      overrides += ts.overrides.size();
      switches += ts.workspace_access.size();
    }
    if (overrides > 0) {
      out.push_back(
          fmt::format("Reset tool permissions, removing {} always allow grant(s)", overrides));
    }
    if (switches > 0) {
      out.push_back(
          fmt::format("Reset tool permissions, removing {} per-workspace tool switch(es)", switches));
    }
  }
  return out;
}

template <class G>
std::optional<G> FindGrant(const std::vector<json::Raw>& stored, const std::string& id) {
  for (const G& g : plugin::DecodeGrants<G>(stored)) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

std::optional<plugin::audit::Line> TerminalGrantLine(const Names& names,
                                                     const std::string& plugin_id,
                                                     const PluginSettingsMap& before,
                                                     const plugin::Change& change) {
  std::optional<plugin::TerminalGrant> g;
  std::string verb;
  if (change.set_terminal_grant) {
    g = change.set_terminal_grant;
    verb = "Allowed";
  } else if (!change.revoke_terminal_grant.empty()) {
    g = FindGrant<plugin::TerminalGrant>(SettingsIn(before, plugin_id).terminal_grants,
                                         change.revoke_terminal_grant);
    verb = "Revoked";
  }
  if (!g) return std::nullopt;
  plugin::audit::Line line;
  line.event = "settings:terminal_grant";
  line.initiator = "human";
  line.plugin = plugin_id;
  line.workspace = g->workspace_id;
  line.summary =
      fmt::format("{} reading and closing each agent's own finished terminals in workspace {}",
                  verb, Quote(NameOf(names, g->workspace_id)));
  line.terminal_grants = {g->id};
  return line;
}

std::string SourceLabel(const std::string& source) {
  if (source == "ssh") return "SSH";
  if (source == "keepass") return "KeePass";
  return "";
}

std::optional<plugin::audit::Line> SecretGrantLine(const Names& names,
                                                   const std::string& plugin_id,
                                                   const PluginSettingsMap& before,
                                                   const plugin::Change& change) {
  std::optional<plugin::SecretGrant> g;
  std::string verb;
  if (change.set_secret_grant) {
    g = change.set_secret_grant;
    verb = "Allowed";
  } else if (!change.revoke_secret_grant.empty()) {
    g = FindGrant<plugin::SecretGrant>(SettingsIn(before, plugin_id).secret_grants,
                                       change.revoke_secret_grant);
    verb = "Revoked";
  }
  if (!g) return std::nullopt;
  std::string place;
  if (!g->prompt.empty()) {
    place = Quote(secretGrantText(g->prompt));
  } else {
    place = g->source == "keepass" ? "any password or passphrase prompt" : "its own prompts";
  }
  plugin::audit::Line line;
  line.event = "settings:secret_grant";
  line.initiator = "human";
  line.plugin = plugin_id;
  line.workspace = g->workspace_id;
  line.summary = fmt::format("{} typing the {} {} of {} at {} in workspace {}", verb,
                             SourceLabel(g->source), secretGrantText(g->secret),
                             Quote(secretGrantText(g->entry)), place,
                             Quote(NameOf(names, g->workspace_id)));
  line.secret_grants = {g->id};
  return line;
}

void Append(std::string& summary, const std::vector<std::string>& extra) {
  if (extra.empty()) return;
  summary += "; " + Join(extra, "; ");
}

}  // namespace

bool sameSettingValue(const json::Raw& a, const json::Raw& b) {
  auto encode = [](const json::Raw& v) -> std::optional<std::string> {
    if (v.text.empty()) return std::string("null");
    auto c = json::Compact(v.text);
    if (!c.ok()) return std::nullopt;
    return *std::move(c);
  };
  std::optional<std::string> x = encode(a), y = encode(b);
  return x && y && *x == *y;
}

std::string secretGrantText(std::string_view text) {
  return plugin::callguard::ClipRunes(plugin::callguard::OneLine(text), 200);
}

std::optional<plugin::audit::Line> settingsWriteAuditLine(
    const plugin::Manifest* manifest, const Names& names, const std::string& plugin_id,
    const PluginSettingsMap& before, const std::optional<WorkspaceValues>& before_workspace,
    const plugin::Change& change, const plugin::Applied& applied) {
  std::vector<std::string> access = AccessChanges(names, plugin_id, before, change, applied);
  std::vector<std::string> extra = access;
  std::vector<std::string> removals = GrantRemovals(names, plugin_id, before, change);
  extra.insert(extra.end(), removals.begin(), removals.end());
  std::optional<plugin::audit::Line> ws_line =
      WorkspaceSettingsLine(manifest, names, plugin_id, before_workspace, applied);
  // Of the grant builders only the terminal plug-in's kinds exist on this daemon; the first
  // that gives a line wins.
  std::optional<plugin::audit::Line> grant = TerminalGrantLine(names, plugin_id, before, change);
  if (!grant) grant = SecretGrantLine(names, plugin_id, before, change);
  if (grant) {
    if (ws_line) extra.insert(extra.begin(), ws_line->summary);
    Append(grant->summary, extra);
    return grant;
  }
  if (ws_line) {
    Append(ws_line->summary, extra);
    return ws_line;
  }
  if (extra.empty()) return std::nullopt;
  plugin::audit::Line line;
  line.initiator = "human";
  line.plugin = plugin_id;
  line.summary = Join(extra, "; ");
  if (!access.empty()) {
    line.event = "settings:access";
    line.workspace = change.workspace_id;
  } else {
    line.event = "settings:override";
    line.workspace = !change.drop_workspace.empty() ? change.drop_workspace
                     : change.clear_override     ? change.clear_override->workspace_id
                                                 : "";
  }
  return line;
}

}  // namespace rorara::server
