// The session host's queries and session destinations.
#include "internal/server/sessions/session_host.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_table.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/records.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

constexpr std::string_view kPlugin = "session";

std::map<std::string, agent::Catalog> Catalogs(Server& s) {
  auto& spawner = s.agents().spawner;
  return spawner ? spawner->Catalogs() : std::map<std::string, agent::Catalog>{};
}

std::optional<agent::PermissionModeEntry> ModeEntry(Server& s, const std::string& vendor,
                                                    const std::string& mode) {
  auto cats = Catalogs(s);
  auto it = cats.find(vendor);
  if (it == cats.end()) return std::nullopt;
  for (const auto& m : it->second.permission_modes) {
    if (m.value == mode) return m;
  }
  return std::nullopt;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const state::Workspace* FindWorkspace(const state::State& st, const std::string& id) {
  for (const state::Workspace& w : st.workspaces) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

}  // namespace

bool sessionHost::CallerHolds(const Caller& c, const std::string& scope) {
  state::Store::Creator creator = s_.store()->PaneCreator(c.pane_id);
  if (!creator.found) return false;
  if (scope.empty()) return true;
  // A pane created without a recorded scope list was created by a holder of every scope.
  if (!creator.scopes) return true;
  return ScopeSet::Of(*creator.scopes).has(scope);
}

std::pair<sessionHost::Current, bool> sessionHost::CallerSettings(const Caller& c) {
  std::optional<state::Pane> p = s_.store()->GetPane(c.pane_id);
  if (!p || !p->agent || p->agent->observed) return {Current{}, false};
  const state::AgentInfo& a = *p->agent;
  Current cur;
  cur.vendor = a.vendor;
  cur.settings = Settings{a.model, a.effort, a.permission_mode};
  cur.profile = a.profile.has_value();
  if (auto e = ModeEntry(s_, a.vendor, a.permission_mode)) {
    cur.dangerous = e->dangerous;
    cur.rank = e->rank;
  }
  return {cur, true};
}

std::pair<sessionHost::Settings, bool> sessionHost::PaneSettings(const std::string& pane_id) {
  std::optional<state::Pane> p = s_.store()->GetPane(pane_id);
  if (!p || !p->agent) return {Settings{}, false};
  return {Settings{p->agent->model, p->agent->effort, p->agent->permission_mode}, true};
}

Result<std::pair<sessionHost::Settings, sessionHost::Mode>> sessionHost::ResolveSettings(
    const std::string& vendor, const Settings& requested) {
  std::string mode = requested.permission_mode;
  if (mode.empty() || mode == "default") mode = "manual";
  std::vector<std::string> offered;
  auto cats = Catalogs(s_);
  if (auto it = cats.find(vendor); it != cats.end()) {
    for (const auto& m : it->second.permission_modes) offered.push_back(m.value);
  }
  Error err = state::ValidCLIWord("agent.model", requested.model);
  if (!err) err = state::ValidCLIWord("agent.permission_mode", mode);
  if (!err) err = state::ValidPermissionMode(vendor, mode, offered);
  if (!err) err = state::ValidEffort(vendor, requested.effort, state::AgentEffortWords(vendor));
  if (err) {
    std::string message = err.text();
    if (message.starts_with("agent.")) message.erase(0, 6);
    return Errorf("{}: {}", message, plugin::ErrBadInput);
  }
  Mode m;
  if (auto e = ModeEntry(s_, vendor, mode)) {
    m = Mode{e->label, e->description, e->dangerous, e->rank};
  }
  return std::pair{Settings{requested.model, requested.effort, mode}, m};
}

std::vector<std::string> sessionHost::SafeModes(const std::string& vendor) {
  std::vector<std::string> out;
  auto cats = Catalogs(s_);
  auto it = cats.find(vendor);
  if (it == cats.end()) return out;
  for (const auto& m : it->second.permission_modes) {
    if (!m.dangerous) out.push_back(m.value);
  }
  return out;
}

bool sessionHost::HasVendor(const std::string& vendor) {
  auto& spawner = s_.agents().spawner;
  return spawner && spawner->Has(vendor);
}

std::pair<sessionHost::Target, bool> sessionHost::LinkedTarget(const std::string& pane_id) {
  std::optional<state::Pane> p = s_.store()->GetPane(pane_id);
  if (!p || p->kind != state::kKindAgent || !p->agent || p->agent->observed) {
    return {Target{}, false};
  }
  return {Target{pane_id, p->title, p->agent->vendor, p->status == "running", p->parked}, true};
}

std::pair<sessionHost::Target, bool> sessionHost::TargetPane(const std::string& pane_id,
                                                             const std::string& workspace_id) {
  auto [ws, found] = s_.store()->WorkspaceIDForPane(pane_id);
  if (!found || ws != workspace_id) return {Target{}, false};
  return LinkedTarget(pane_id);
}

bool sessionHost::toolOn(const std::string& tool, const std::string& workspace_id) {
  plugin::Registry& reg = s_.plugins();
  if (!reg.Enabled(std::string(kPlugin))) return false;
  return reg.Effective(std::string(kPlugin), tool, workspace_id) != "off";
}

std::pair<std::pair<sessionHost::Target, sessionHost::Place>, bool> sessionHost::WorkspaceTarget(
    const std::string& pane_id) {
  auto [ws, found] = s_.store()->WorkspaceIDForPane(pane_id);
  if (!found || !toolOn("session_send", ws)) return {{}, false};
  auto [target, ok] = LinkedTarget(pane_id);
  if (!ok) return {{}, false};
  state::StateSnapshot snap = s_.store()->SnapshotRev();
  const state::Workspace* w = FindWorkspace(snap.state, ws);
  return {{target, Place{ws, w ? w->name : ""}}, true};
}

sessionHost::Relation sessionHost::Linked(const Caller& c, const std::string& target_pane) {
  auto [ws, found] = s_.store()->WorkspaceIDForPane(target_pane);
  if (!found || !toolOn("session_send", ws)) return {};
  std::string rel = s_.store()->LinkedRelation(c.pane_id, target_pane);
  if (rel == "child" || rel == "parent" || rel == "linked") return rel;
  return {};
}

std::string sessionHost::PaneTitle(const std::string& pane_id) {
  std::optional<state::Pane> p = s_.store()->GetPane(pane_id);
  return p ? p->title : "";
}

std::pair<std::string, bool> sessionHost::PaneTab(const std::string& pane_id) {
  return s_.store()->TabIDForPane(pane_id);
}

std::string sessionHost::MachineID() { return s_.machine().id; }
std::string sessionHost::ThisMachineID() { return MachineID(); }

bool sessionHost::workspaceSwitch(const std::string& workspace_id, const std::string& key) {
  state::StateSnapshot snap = s_.store()->SnapshotRev();
  const state::Workspace* w = FindWorkspace(snap.state, workspace_id);
  if (!w) return false;
  auto it = w->plugins.find(std::string(kPlugin));
  if (it == w->plugins.end()) return false;
  auto v = it->second.find(key);
  return v != it->second.end() && TrimSpace(v->second.text) == "true";
}

bool sessionHost::WorkspaceMessaging(const std::string& workspace_id) {
  return workspaceSwitch(workspace_id, "workspace_messaging");
}
bool sessionHost::WorkspaceSpawning(const std::string& workspace_id) {
  return workspaceSwitch(workspace_id, "workspace_spawning");
}

Result<plugin::session::DonePresetView> sessionHost::DonePresets(
    const std::string& workspace_id) {
  state::StateSnapshot snap = s_.store()->SnapshotRev();
  const state::Workspace* w = FindWorkspace(snap.state, workspace_id);
  if (!w || w->system) {
    return Errorf("no workspace {} on this machine: {}", workspace_id, plugin::ErrNotFound);
  }
  // The presets live in the client preferences document, read by the presets tool.
  return Errorf("the Done-means presets cannot be read on this daemon yet: {}",
                plugin::ErrNotReady);
}

Result<plugin::session::Destination> sessionHost::Destination(const Caller& c,
                                                              const std::string& workspace_id,
                                                              const std::string& tool) {
  auto [ws, found] = s_.store()->WorkspaceIDForPane(c.pane_id);
  if (!found || ws != c.workspace_id) {
    return Errorf("the calling pane changed workspace: {}", plugin::ErrNotReady);
  }
  const bool wide = workspace_id != c.workspace_id || tool == "session_move";
  if (!CallerHolds(c, "agent") || (wide && !CallerHolds(c, "workspace"))) {
    return Errorf("destination needs the caller's agent and workspace scopes: {}",
                  plugin::ErrBadInput);
  }
  plugin::Registry& reg = s_.plugins();
  const std::string id(kPlugin);
  std::string from = reg.Effective(id, tool, c.workspace_id);
  std::string to = reg.Effective(id, tool, workspace_id);
  if (!reg.Enabled(id) || from == "off" || to == "off") {
    return Errorf("the session tool is off in the source or destination workspace: {}",
                  plugin::ErrNotReady);
  }
  return destinationIn(workspace_id, tool, from + "/" + to);
}

Result<plugin::session::Destination> sessionHost::destinationIn(const std::string& workspace_id,
                                                                const std::string& tool,
                                                                const std::string& policy) {
  state::StateSnapshot snap = s_.store()->SnapshotRev();
  const state::Workspace* w = FindWorkspace(snap.state, workspace_id);
  if (!w || w->system) {
    return Errorf("no destination workspace {} on this machine: {}", workspace_id,
                  plugin::ErrNotFound);
  }
  ASSIGN_OR_RETURN(std::string folder, s_.store()->WorkspaceFolder(workspace_id));
  if (tool == "session_spawn" && !IsDir(folder)) {
    return Errorf("destination folder {} is unavailable: {}", Quote(folder), plugin::ErrNotReady);
  }
  return plugin::session::Destination{workspace_id, w->name, folder, policy};
}

Result<std::pair<std::string, std::string>> sessionHost::SharedProject(
    const std::string& workspace_id) {
  state::StateSnapshot snap = s_.store()->SnapshotRev();
  const state::Workspace* w = FindWorkspace(snap.state, workspace_id);
  if (!w) {
    return Errorf("no destination workspace {} on this machine: {}", workspace_id,
                  plugin::ErrNotFound);
  }
  return std::pair{w->name, w->project ? w->project->id : std::string()};
}

std::pair<std::vector<std::string>, std::vector<std::string>> sessionHost::ToolsDiff(
    const std::string& from, const std::string& to) {
  return s_.plugins().ToolsDiff(from, to);
}

}  // namespace rorara::server
