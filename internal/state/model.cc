#include "internal/state/model.h"

#include <algorithm>

#include "internal/base/ids.h"

namespace rorara::state {

Workspace CloneWorkspace(const Workspace& w) {
  Workspace c = w;
  // A plug-in whose value map is empty is not carried over.
  std::erase_if(c.plugins, [](const auto& kv) { return kv.second.empty(); });
  for (Tab& t : c.tabs) {
    for (Pane& p : t.panes) p = SnapshotPane(p);
  }
  return c;
}

State CloneState(const State& s) {
  State c = s;
  for (Workspace& w : c.workspaces) w = CloneWorkspace(w);
  if (c.fleet_outside) {
    // The copy holds its own items list; an absent one is written [].
  }
  c.machine.reset();
  c.credits.clear();
  c.fleet_retention_since = 0;
  return c;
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

}  // namespace rorara::state
