#include "internal/server/control/control_view.h"

#include "internal/base/json.h"
#include "internal/server/control/control_host.h"
#include "internal/server/fleet/fleet.h"
#include "internal/server/pluginpage/plugin_page.h"
#include "internal/server/workspaces/project_folders.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

state::State StateForProtocol(ControlHost& host, int protocol, bool plugin_panes, bool artifacts,
                              const state::State& snapshot, const ScopeSet& scopes) {
  // The capacity counts every pane, also those hidden from this client below.
  state::PaneCapacity capacity = state::PaneCapacityOf(snapshot);
  state::State s;
  if (protocol < 2) {
    s = snapshot.HideAgentPanes();
    s.card_queues.reset();
    if (s.settings && !s.settings->projects_root.empty()) s.settings->projects_root.clear();
  } else {
    s = snapshot;
  }
  if (!plugin_panes) s = s.HidePluginPanes();
  if (!artifacts) s = s.HideArtifactPanes();
  s = RedactForScopes(scopes, std::move(s));
  if (protocol >= 2) {
    // The effective babysit lifetime and the task-service assignee checks are written here
    // once their subsystems exist; until then the stored values pass as they are.
    if (!s.card_queues) s.card_queues.emplace();
  }
  s = stripPluginSettings(std::move(s));
  state::Machine m;
  m.name = host.machineName();
  m.panes = capacity;
  if (protocol >= 2) {
    // Pull-request checks, the disposable worktree defaults and retention vendors come from
    // subsystems not served yet.
    if (Server* srv = host.mcpServer()) {
      state::FleetSummary sum;
      if (fleetSummaryOf(*srv, sum)) m.fleet = std::move(sum);
    }
    m.home = host.homeDir();
    if (host.store()) m.projects_root = projectsRoot(*host.store(), m.home);
    m.retention = state::MachineRetention{};
  }
  s.machine = std::move(m);
  return s;
}

std::string StateChangedFrame(const state::State& shaped) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("event");
  w.Key("event");
  w.String("state.changed");
  w.Key("state");
  if (json::EncodeInto(w, shaped)) {
    return "{\"type\":\"event\",\"event\":\"state.changed\",\"state\":null}\n";
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace rorara::server
