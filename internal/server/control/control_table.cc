#include "internal/server/control/control_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/server/control/control_frames.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

const std::vector<std::string>& AllScopes() {
  static const std::vector<std::string> all{"agent", "machine", "terminal", "view", "workspace"};
  return all;
}

static bool KnownScope(std::string_view w) {
  const auto& all = AllScopes();
  return std::find(all.begin(), all.end(), w) != all.end();
}

std::vector<std::string> NormalizeScopes(const std::vector<std::string>& words) {
  if (std::find(words.begin(), words.end(), kScopePeer) != words.end()) return {"peer"};
  std::set<std::string> out{std::string(kScopeView)};
  for (const auto& w : words) {
    if (KnownScope(w)) out.insert(w);
  }
  return {out.begin(), out.end()};
}

ScopeSet ScopeSet::All() {
  ScopeSet s;
  s.all = true;
  return s;
}

ScopeSet ScopeSet::Peer() {
  ScopeSet s;
  s.peer = true;
  s.set.insert(std::string(kScopePeer));
  return s;
}

ScopeSet ScopeSet::Of(const std::vector<std::string>& words) {
  if (std::find(words.begin(), words.end(), kScopePeer) != words.end()) return Peer();
  ScopeSet s;
  s.set.insert(words.begin(), words.end());
  return s;
}

bool ScopeSet::has(std::string_view scope) const {
  return scope.empty() || all || set.find(scope) != set.end();
}

std::vector<std::string> ScopeSet::list() const {
  if (peer) return {"peer"};
  if (all) return AllScopes();
  return NormalizeScopes({set.begin(), set.end()});
}

std::optional<std::vector<std::string>> ScopeSet::record() const {
  if (all) return std::nullopt;
  return std::vector<std::string>(set.begin(), set.end());
}

// One row per request type: type, scope, marker, dispatcher group, slow, peer, protocol 2.
static constexpr RequestType kRequestTypes[] = {
    {"hello", "", Marker::kNone, Group::kHandshake, false, false, false},
    {"ping", "", Marker::kNone, Group::kReader, false, true, false},
    {"state.get", "view", Marker::kNone, Group::kReader, false, false, false},
    {"machine.info", "view", Marker::kNone, Group::kReader, false, false, false},
    {"workspace.inspect", "view", Marker::kNone, Group::kSettings, false, false, true},
    {"workspace.icon", "view", Marker::kNone, Group::kSettings, false, false, true},
    {"extensions.list", "view", Marker::kNone, Group::kSettings, false, false, true},
    {"usage.history", "view", Marker::kNone, Group::kServices, false, false, true},
    {"usage.speed", "view", Marker::kNone, Group::kServices, false, false, true},
    {"usage.limits_history", "view", Marker::kNone, Group::kServices, false, false, true},
    {"usage.sessions_history", "view", Marker::kNone, Group::kServices, false, false, true},
    {"mcp.stats", "view", Marker::kNone, Group::kServices, false, false, true},
    {"pr.list", "view", Marker::kNone, Group::kServices, true, false, true},
    {"machine.resources", "view", Marker::kNone, Group::kServices, false, false, true},
    {"prefs.get", "view", Marker::kNone, Group::kReader, false, false, true},
    {"usage.drawing", "view", Marker::kNone, Group::kServices, false, false, true},
    {"credit.pool", "view", Marker::kNone, Group::kServices, false, false, true},
    {"plugins.list", "view", Marker::kNone, Group::kServices, false, false, true},
    {"account.refresh", "view", Marker::kNone, Group::kServices, true, false, false},
    {"lumetra.refresh", "view", Marker::kNone, Group::kServices, true, false, false},
    {"pane.media.get", "view", Marker::kNone, Group::kPane, false, false, true},
    {"pane.handoff.get", "view", Marker::kNone, Group::kPane, true, false, false},
    {"workspace.project.get", "view", Marker::kNone, Group::kWorkspaceProject, false, true, false},
    {"fleet.get", "view", Marker::kNone, Group::kFleet, false, true, false},
    {"fleet.set", "view", Marker::kNone, Group::kFleet, false, true, false},
    {"git.branches", "view", Marker::kNone, Group::kReader, false, false, true},
    {"git.changes", "view", Marker::kNone, Group::kReader, false, false, true},
    {"git.log", "view", Marker::kNone, Group::kReader, false, false, true},
    {"git.commit.files", "view", Marker::kNone, Group::kReader, false, false, true},
    {"pane.changes", "view", Marker::kNone, Group::kReader, false, false, true},
    {"claude_tools.list", "view", Marker::kNone, Group::kSettings, true, false, true},
    {"pause.get", "view", Marker::kNone, Group::kPause, false, false, false},
    {"plugins.pane.bundle", "view", Marker::kNone, Group::kServices, false, false, true},
    {"artifacts.list", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.get", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.bundle", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.file", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.comments", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.data.read", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.account", "view", Marker::kNone, Group::kArtifacts, false, false, false},
    {"client.incident.report", "view", Marker::kNone, Group::kReader, false, false, true},
    {"pr.view", "workspace", Marker::kNone, Group::kServices, true, false, true},
    {"lumetra.projects", "workspace", Marker::kNone, Group::kServices, true, false, false},
    {"pane.settle", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"pane.snooze", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"pane.session_meta", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"extensions.read", "workspace", Marker::kNone, Group::kSettings, false, false, true},
    {"workspace.create", "workspace", Marker::kNone, Group::kTop, false, false, false},
    {"workspace.rename", "workspace", Marker::kNone, Group::kTop, false, false, false},
    {"workspace.update", "workspace", Marker::kNone, Group::kTop, false, false, true},
    {"workspace.delete", "workspace", Marker::kNone, Group::kTop, false, false, false},
    {"workspace.project.set", "workspace", Marker::kNone, Group::kWorkspaceProject, false, true,
     false},
    {"workspace.project.detach", "workspace", Marker::kNone, Group::kWorkspaceProject, false, false,
     false},
    {"workspace.project.preview", "workspace", Marker::kNone, Group::kWorkspaceProject, false,
     false, false},
    {"tab.create", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"tab.rename", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"tab.delete", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"tab.move", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"pane.move", "workspace", Marker::kNone, Group::kPane, false, false, false},
    {"worktree.remove", "workspace", Marker::kNone, Group::kPane, true, false, true},
    {"worktree.keep", "workspace", Marker::kNone, Group::kPane, true, false, true},
    {"worktree.cleanup", "workspace", Marker::kNone, Group::kPane, true, false, true},
    {"git.fetch", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"git.pull", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"git.push", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"git.switch", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"git.branch.create", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"git.diff", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"pane.wip.push", "workspace", Marker::kNone, Group::kReader, false, false, true},
    {"artifacts.delete", "workspace", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.unshare", "workspace", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.open", "workspace", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.rollback", "workspace", Marker::kNone, Group::kArtifacts, false, false, false},
    {"lumetra.card.get", "agent", Marker::kNone, Group::kServices, true, false, false},
    {"pane.handback", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.await.resolve", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.await.release", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.await.attach", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.await.detach", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.block.add", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.block.remove", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.cardblock.add", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.cardblock.remove", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.link.disconnect", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.link.connect", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.watch.set", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.watch.pause", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.watch.resume", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.watch.stop", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.card.set", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.cards.add", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.cards.remove", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.session_grants.revoke", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.schedule.set", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.schedule.pause", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.schedule.resume", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.schedule.cancel", "agent", Marker::kNone, Group::kPane, false, false, false},
    {"pane.handoff.write", "agent", Marker::kNone, Group::kPane, true, false, false},
    {"pane.handoff.set", "agent", Marker::kNone, Group::kPane, true, false, false},
    {"pane.handoff.continue", "agent", Marker::kNone, Group::kPane, true, false, false},
    {"pane.handoff.ensure", "agent", Marker::kNone, Group::kPane, true, false, false},
    {"queue.create", "agent", Marker::kNone, Group::kQueue, false, false, false},
    {"queue.update", "agent", Marker::kNone, Group::kQueue, false, false, false},
    {"queue.stop", "agent", Marker::kNone, Group::kQueue, false, false, false},
    {"queue.delete", "agent", Marker::kNone, Group::kQueue, false, false, false},
    {"provider.resolve", "agent", Marker::kNone, Group::kServices, true, false, true},
    {"effort.default", "agent", Marker::kNone, Group::kServices, false, false, false},
    {"pane.context", "agent", Marker::kNone, Group::kReader, false, false, true},
    {"workspace.tool_usage", "agent", Marker::kNone, Group::kServices, false, false, true},
    {"agent.sessions", "agent", Marker::kNone, Group::kReader, false, false, true},
    {"agent.process.output", "agent", Marker::kNone, Group::kTop, false, false, true},
    {"agent.capacity.continue", "agent", Marker::kNone, Group::kTop, true, false, true},
    {"artifacts.comment", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.forward", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.thread.resolve", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.owner.set", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.data.write", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.data.clear", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.data.notify", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.data.forward", "agent", Marker::kNone, Group::kArtifacts, false, false, false},
    {"plugins.call.respond", "agent", Marker::kNone, Group::kServices, true, false, true},
    {"client.machines.report", "agent", Marker::kNone, Group::kReader, false, false, true},
    {"plugins.relay.respond", "agent", Marker::kNone, Group::kReader, true, false, true},
    {"pane.resize", "terminal", Marker::kNone, Group::kPane, false, false, false},
    {"pane.takeover", "terminal", Marker::kNone, Group::kPane, false, false, false},
    {"pane.release", "terminal", Marker::kNone, Group::kPane, false, false, false},
    {"fs.stat", "machine", Marker::kNone, Group::kSettings, false, false, true},
    {"lumetra.sign_in", "machine", Marker::kNone, Group::kServices, true, false, false},
    {"lumetra.sign_in.finish", "machine", Marker::kNone, Group::kServices, true, false, false},
    {"lumetra.sign_out", "machine", Marker::kNone, Group::kServices, true, false, false},
    {"fleet.leave", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.share", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.approval", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.key", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.updates", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.recheck", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.adapt", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.adapt.read", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.adapt.check", "machine", Marker::kNone, Group::kReader, false, false, true},
    {"fleet.capability.outside", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fleet.capability.outside.reinstall", "machine", Marker::kNone, Group::kFleet, false, false,
     false},
    {"fleet.content.list", "machine", Marker::kNone, Group::kFleet, false, true, false},
    {"fleet.content.manifest", "machine", Marker::kNone, Group::kFleet, false, true, false},
    {"fleet.content.read", "machine", Marker::kNone, Group::kFleet, false, true, false},
    {"fleet.content.put", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"extensions.write", "machine", Marker::kNone, Group::kSettings, false, false, true},
    {"extensions.copy_skill", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.preview", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.copy", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.status", "machine", Marker::kNone, Group::kReader, true, false, true},
    {"extensions.mcp.set_enabled", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.approve", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.login", "machine", Marker::kNone, Group::kReader, true, false, true},
    {"extensions.mcp.login.state", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.login.finish", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.login.cancel", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"extensions.mcp.logout", "machine", Marker::kNone, Group::kReader, true, false, true},
    {"claude_tools.set", "machine", Marker::kNone, Group::kSettings, true, false, true},
    {"daemon.update", "machine", Marker::kNone, Group::kServices, true, false, false},
    {"daemon.restart", "machine", Marker::kNone, Group::kServices, true, false, false},
    {"pause.start", "machine", Marker::kNone, Group::kPause, false, false, false},
    {"pause.resume", "machine", Marker::kNone, Group::kPause, false, false, false},
    {"provider.update", "machine", Marker::kNone, Group::kServices, true, false, false},
    {"codex.conversations", "machine", Marker::kNone, Group::kReader, false, false, true},
    {"agent.session.delete", "machine", Marker::kNone, Group::kReader, false, false, true},
    {"settings.update", "machine", Marker::kNone, Group::kSettings, false, false, true},
    {"settings.use_fleet_default", "machine", Marker::kNone, Group::kSettings, false, false, false},
    {"plugins.settings", "machine", Marker::kNone, Group::kServices, false, false, true},
    {"plugins.action", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.hosts.list", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.hosts.get", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.hosts.transfer_plan", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.hosts.save", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.hosts.duplicate", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.hosts.remove", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.vault.sync", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.groups.save", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.groups.remove", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.machines.save", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"ssh.machines.remove", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.entries.list", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.entries.get", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.entries.reveal", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.entries.copy", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.database.info", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.entries.save", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.entries.delete", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.groups.save", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.groups.delete", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.agent_groups.list", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"keepass.agent_groups.remove", "machine", Marker::kNone, Group::kServices, true, false, true},
    {"artifacts.account.link", "machine", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.account.confirm", "machine", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.account.unlink", "machine", Marker::kNone, Group::kArtifacts, false, false, false},
    {"artifacts.account.dismiss_orphaned", "machine", Marker::kNone, Group::kArtifacts, false,
     false, false},
    {"artifacts.account.web_login", "machine", Marker::kNone, Group::kArtifacts, false, false,
     false},
    {"prefs.set", "machine", Marker::kNone, Group::kReader, false, false, true},
    {"machine.rename", "machine", Marker::kNone, Group::kTop, false, false, false},
    {"pair.mint", "machine", Marker::kNone, Group::kPairMint, false, false, false},
    {"devices.list", "machine", Marker::kNone, Group::kTop, false, false, false},
    {"devices.set_scopes", "machine", Marker::kNone, Group::kTop, false, false, false},
    {"devices.revoke", "machine", Marker::kNone, Group::kTop, false, false, false},
    {"devices.preauthorize", "machine", Marker::kNone, Group::kTop, false, false, false},
    {"devices.revoke_preauth", "machine", Marker::kNone, Group::kTop, false, false, false},
    {"peers.key", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"peers.link", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"peers.unlink", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"peers.list", "machine", Marker::kNone, Group::kFleet, false, false, false},
    {"fs.list", "", Marker::kFiles, Group::kSettings, false, false, true},
    {"pane.create", "", Marker::kRequestedKind, Group::kPane, true, false, false},
    {"pane.close", "", Marker::kPaneKind, Group::kPane, true, false, false},
    {"pane.restart", "", Marker::kPaneKind, Group::kPane, true, false, false},
    {"pane.rename", "", Marker::kPaneKind, Group::kPane, true, false, true},
    {"pane.note.set", "", Marker::kPaneKind, Group::kPane, false, false, false},
    {"pane.pin", "", Marker::kPaneKind, Group::kPane, false, false, false},
    {"pane.pin.text", "", Marker::kPaneKind, Group::kPane, false, false, false},
    {"plugins.run", "", Marker::kPluginCommand, Group::kServices, true, false, true},
    {"plugins.options", "", Marker::kPluginCommand, Group::kServices, true, false, true},
    {"plugins.pane.call", "", Marker::kPluginPane, Group::kServices, true, false, true},
    {"plugins.relay.preview", "", Marker::kRelayTool, Group::kServices, true, false, false},
    {"plugins.relay.run", "", Marker::kRelayTool, Group::kServices, true, false, false},
};

std::span<const RequestType> RequestTypes() { return kRequestTypes; }

const RequestType* FindRequestType(std::string_view type) {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const RequestType*>;
    for (const auto& row : kRequestTypes) m->emplace(row.type, &row);
    return m;
  }();
  auto it = index->find(type);
  return it == index->end() ? nullptr : it->second;
}

static constexpr std::string_view kSlowPatterns[] = {
    "pane.create",
    "pane.restart",
    "pane.rename",
    "pane.close",
    "pane.handoff.",
    "worktree.",
    "plugins.run",
    "plugins.pane.call",
    "plugins.action",
    "plugins.call.respond",
    "plugins.relay.",
    "plugins.options",
    "ssh.",
    "keepass.",
    "daemon.update",
    "daemon.restart",
    "provider.",
    "account.refresh",
    "lumetra.",
    "extensions.mcp.",
    "extensions.copy_skill",
    "claude_tools.",
    "agent.capacity.continue",
    "pr.list",
    "pr.view",
};

std::span<const std::string_view> SlowRequestPatterns() { return kSlowPatterns; }

bool IsSlowRequestType(std::string_view type) {
  for (std::string_view p : kSlowPatterns) {
    if (p == type) return true;
    if (p.ends_with('.') && type.starts_with(p)) return true;
  }
  return false;
}

bool IsPeerRequestType(std::string_view type) {
  const RequestType* row = FindRequestType(type);
  return row && row->peer;
}

bool IsLoopbackOnlyType(std::string_view type) {
  return type == "plugins.mcp.attach" || type == "plugins.mcp.tools" ||
         type == "plugins.mcp.call" || type == "browser.bridge.attach" ||
         type == "browser.session.applied";
}

// Requests that act on the machine's own task workspace need the terminal scope.
static bool SystemWorkspaceRequest(const ControlRequest& req, const state::Store* store) {
  if (!store) return false;
  if (req.type == "workspace.create") return req.system;
  if (req.type == "tab.create") {
    return !req.workspace_id.empty() && req.workspace_id == store->SystemWorkspaceID();
  }
  if (req.type == "tab.delete" || req.type == "tab.rename") {
    return !req.tab_id.empty() && store->TabInSystemWorkspace(req.tab_id);
  }
  return false;
}

ScopeNeed ScopeFor(const ControlRequest& req, const state::Store* store,
                   std::string_view plugin_scope) {
  const RequestType* row = FindRequestType(req.type);
  if (SystemWorkspaceRequest(req, store)) return {std::string(kScopeTerminal), "", row != nullptr};
  if (!row) return {"", "", false};
  ScopeNeed need{std::string(row->scope), "", true};
  switch (row->marker) {
    case Marker::kNone:
      break;
    case Marker::kFiles:
      need.scope = req.files.empty() ? kScopeView : kScopeMachine;
      break;
    case Marker::kPaneKind: {
      std::optional<state::Pane> p = store ? store->GetPane(req.pane_id) : std::nullopt;
      need.scope = p && p->kind == "agent" ? kScopeAgent : kScopeTerminal;
      break;
    }
    case Marker::kRequestedKind:
      need.scope = req.kind == "agent" ? kScopeAgent : kScopeTerminal;
      break;
    case Marker::kPluginPane:
      // The pane's own scope, found by the connection; "machine" when there is none.
      need.scope = plugin_scope.empty() ? std::string(kScopeMachine) : std::string(plugin_scope);
      break;
    case Marker::kPluginCommand:
      need.scope = plugin_scope.empty() ? std::string(kScopeMachine) : std::string(plugin_scope);
      break;
    case Marker::kRelayTool:
      // No relay entry takes a tool until relays exist; the handler refuses it.
      need.scope.clear();
      break;
  }
  return need;
}

Error ForbiddenFor(std::string_view scope, std::string_view tool) {
  if (tool.empty()) return Coded("forbidden", fmt::format("{} scope required", scope));
  return Coded("forbidden", fmt::format("{} scope required: {} needs the {} scope, which {} does "
                                        "not hold",
                                        scope, tool, scope, "this device"));
}

Error CheckScope(const ScopeSet& scopes, const ControlRequest& req, const state::Store* store,
                 std::string_view plugin_scope) {
  if (scopes.all) return {};
  if (req.type == "devices.revoke" && !scopes.serial.empty() && req.serial == scopes.serial) {
    return {};
  }
  if (scopes.peer) {
    if (IsPeerRequestType(req.type)) return {};
    return Coded("forbidden", fmt::format("request type {} is not available to a peer", req.type));
  }
  ScopeNeed need = ScopeFor(req, store, plugin_scope);
  if (!need.known) {
    return Coded("forbidden",
                 fmt::format("request type {} is not available to a paired device", req.type));
  }
  if (scopes.has(need.scope)) return {};
  return ForbiddenFor(need.scope, need.tool);
}

void RedactPane(state::Pane& p, bool without_terminal, bool without_agent, bool without_machine) {
  if (without_terminal) {
    p.pid = 0;
    p.command_line.clear();
    if (p.driver) p.driver->note.clear();
  }
  if (without_agent) {
    if (p.agent) {
      p.agent->args.clear();
      p.agent->pending_plugin_call.reset();
      p.agent->queued.clear();
    }
    p.note.clear();
    p.note_at = 0;
    for (auto& pin : p.pins) {
      pin.preview.clear();
      pin.text.clear();
    }
    p.question.clear();
    p.question_options.clear();
    p.waiting_for.reset();
    // What a parent asked of its children and what they answered is the agents' own text.
    if (p.report) {
      auto hide = [](state::ReportEntry& e) {
        e.summary.clear();
        e.assignment.clear();
      };
      hide(*p.report);
      for (auto& e : p.report->history) hide(e);
    }
    if (p.assignment_state) {
      auto hide = [](state::AssignmentEntry& e) {
        e.wait_reason.clear();
        e.assignment.clear();
        e.waiting_for.reset();
      };
      hide(*p.assignment_state);
      for (auto& e : p.assignment_state->history) hide(e);
    }
    if (p.awaiting) {
      for (auto& child : p.awaiting->children) child.assignment.clear();
    }
    auto hide_schedule = [](state::Schedule& s) {
      s.instruction.clear();
      s.purpose.clear();
      s.reason.clear();
    };
    for (auto& s : p.schedules) hide_schedule(s);
    if (p.schedule) hide_schedule(*p.schedule);
  }
  if (without_machine && p.agent && p.agent->profile) {
    p.agent->profile->base_url.clear();
    p.agent->profile->key_env.clear();
  }
}

state::State RedactForScopes(const ScopeSet& scopes, state::State s) {
  if (scopes.native_view) return s;
  bool terminal = scopes.has(kScopeTerminal);
  bool agent = scopes.has(kScopeAgent);
  bool machine = scopes.has(kScopeMachine);
  if (terminal && agent && machine) return s;
  if (!machine && s.settings) {
    for (auto& profile : s.settings->provider_profiles) {
      profile.base_url.clear();
      profile.key_env.clear();
    }
    if (s.settings->babysit && s.settings->babysit->gh_command) {
      s.settings->babysit->gh_command.reset();
      if (s.settings->babysit->Empty()) s.settings->babysit.reset();
    }
  }
  if (!terminal) {
    for (auto& [vendor, cat] : s.catalog) {
      if (cat.command && !cat.command->resolved.empty()) cat.command->resolved.clear();
    }
  }
  if (!agent && s.card_queues) {
    for (auto& q : *s.card_queues) {
      q.note.clear();
      for (auto& c : q.cards) {
        c.next_action.clear();
        c.wait_reason.clear();
      }
    }
  }
  for (auto& w : s.workspaces) {
    for (auto& t : w.tabs) {
      for (auto& p : t.panes) RedactPane(p, !terminal, !agent, !machine);
    }
  }
  return s;
}

}  // namespace rorara::server
