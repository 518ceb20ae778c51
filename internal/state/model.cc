#include "internal/state/model.h"

#include <algorithm>

#include "internal/base/ids.h"
#include "internal/state/agent/agent.h"

namespace rorara::state {

State::State() = default;
State::State(const State&) = default;
State::State(State&&) noexcept = default;
State& State::operator=(const State&) = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;
bool State::operator==(const State&) const = default;

namespace {

// Each record below is copied member by member so that its list of children is copied once,
// straight into the result. The structured bindings name every member: a member added to the
// record stops this file from compiling until the copy takes it into account.
Tab CloneTab(const Tab& t) {
  const auto& [membership_generation, session_receipts, id, name, panes, auto_name, name_source] =
      t;
  std::vector<Pane> copied;
  copied.reserve(panes.size());
  for (const Pane& p : panes) copied.push_back(SnapshotPane(p));
  return Tab{.membership_generation = membership_generation,
             .session_receipts = session_receipts,
             .id = id,
             .name = name,
             .panes = std::move(copied),
             .auto_name = auto_name,
             .name_source = name_source};
}

}  // namespace

Workspace CloneWorkspace(const Workspace& w) {
  const auto& [id, name, cwd, git, origin, origin_url, worktrees, plugins, lumetra, needs_gpu,
               needs_windows_chrome, icon_path, artifacts_no_upload, fixed_machine, folder_missing,
               project, system, tabs] = w;
  // A plug-in whose value map is empty is not carried over.
  std::map<std::string, std::map<std::string, json::Raw>> kept_plugins;
  for (const auto& [plugin, values] : plugins) {
    if (!values.empty()) kept_plugins.emplace_hint(kept_plugins.end(), plugin, values);
  }
  std::vector<Tab> copied;
  copied.reserve(tabs.size());
  for (const Tab& t : tabs) copied.push_back(CloneTab(t));
  Workspace out;
  out.id = id;
  out.name = name;
  out.cwd = cwd;
  out.git = git;
  out.origin = origin;
  out.origin_url = origin_url;
  out.worktrees = worktrees;
  out.plugins = std::move(kept_plugins);
  out.lumetra = lumetra;
  out.needs_gpu = needs_gpu;
  out.needs_windows_chrome = needs_windows_chrome;
  out.icon_path = icon_path;
  out.artifacts_no_upload = artifacts_no_upload;
  out.fixed_machine = fixed_machine;
  out.folder_missing = folder_missing;
  out.project = project;
  out.system = system;
  out.tabs = std::move(copied);
  return out;
}

State CloneState(const State& s) {
  // Machine facts, credits and the retention start are not copied: the server fills the
  // first two per connection, and the store keeps the third itself.
  const auto& [workspaces, notes, watch_sched, account, catalog, cli_versions, cli_latest, settings,
               settings_source, settings_overrides, fleet_retention_since, fleet_cap_approvals,
               fleet_cap_take_updates, fleet_cap_shared, fleet_outside_setting, fleet_capabilities,
               fleet_capability_updates, fleet_outside, machine, account_check, lumetra, credits,
               retention_failures, card_queues, maintenance] = s;
  (void)fleet_retention_since;
  (void)machine;
  (void)credits;
  std::vector<Workspace> copied;
  copied.reserve(workspaces.size());
  for (const Workspace& w : workspaces) copied.push_back(CloneWorkspace(w));
  State out;
  out.workspaces = std::move(copied);
  out.notes = notes;
  out.watch_sched = watch_sched;
  out.account = account;
  out.catalog = catalog;
  out.cli_versions = cli_versions;
  out.cli_latest = cli_latest;
  out.settings = settings;
  out.settings_source = settings_source;
  out.settings_overrides = settings_overrides;
  out.fleet_cap_approvals = fleet_cap_approvals;
  out.fleet_cap_take_updates = fleet_cap_take_updates;
  out.fleet_cap_shared = fleet_cap_shared;
  out.fleet_outside_setting = fleet_outside_setting;
  out.fleet_capabilities = fleet_capabilities;
  out.fleet_capability_updates = fleet_capability_updates;
  out.fleet_outside = fleet_outside;
  out.account_check = account_check;
  out.lumetra = lumetra;
  out.retention_failures = retention_failures;
  out.card_queues = card_queues;
  out.maintenance = maintenance;
  return out;
}

State State::HidePluginPanes() const {
  State c = CloneState(*this);
  for (Workspace& w : c.workspaces)
    for (Tab& t : w.tabs)
      std::erase_if(t.panes, [](const Pane& p) { return p.kind == kKindPlugin; });
  return c;
}

State State::HideArtifactPanes() const {
  State c = CloneState(*this);
  for (Workspace& w : c.workspaces) {
    std::erase_if(w.tabs, [](Tab& t) {
      bool had = !t.panes.empty();
      std::erase_if(t.panes, [](const Pane& p) { return p.kind == kKindArtifact; });
      return had && t.panes.empty();
    });
  }
  return c;
}

State State::HideAgentPanes() const {
  State c = CloneState(*this);
  c.account.clear();
  c.catalog.clear();
  c.cli_versions.clear();
  c.cli_latest.clear();
  c.settings.reset();
  c.settings_source.clear();
  c.fleet_capabilities.clear();
  c.fleet_capability_updates.reset();
  c.fleet_outside.reset();
  c.account_check.clear();
  c.lumetra.reset();
  c.maintenance.reset();
  c.notes.clear();
  c.watch_sched.clear();
  std::erase_if(c.workspaces, [](const Workspace& w) { return w.system; });
  for (Workspace& w : c.workspaces) {
    w.git.reset();
    w.origin.clear();
    w.origin_url.clear();
    w.worktrees.clear();
    w.lumetra.reset();
    w.needs_gpu = false;
    w.needs_windows_chrome = false;
    w.icon_path.clear();
    w.artifacts_no_upload = false;
    w.fixed_machine.clear();
    w.folder_missing = false;
    w.project.reset();
    for (Tab& t : w.tabs) {
      std::erase_if(t.panes, [](const Pane& p) { return p.kind == kKindAgent; });
      for (Pane& p : t.panes) p.agent.reset();
    }
  }
  return c;
}

State DefaultState(const std::string& home) {
  Tab tab;
  tab.id = NewId("t");
  tab.name = "main";
  tab.name_source = std::string(kNameAutomatic);
  Workspace ws;
  ws.id = NewId("w");
  ws.name = "default";
  ws.cwd = home;
  ws.tabs.push_back(std::move(tab));
  State s;
  s.workspaces.push_back(std::move(ws));
  return s;
}

PaneIndex::PaneIndex(State& s) {
  ForEachPane(s, [&](Pane& p) { panes_.emplace(p.id, &p); });
}

Pane* PaneIndex::Find(std::string_view id) const {
  auto it = panes_.find(id);
  return it == panes_.end() ? nullptr : it->second;
}

}  // namespace rorara::state
