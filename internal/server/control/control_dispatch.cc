#include "internal/server/control/control_dispatch.h"
#include "internal/server/remote/devices.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/accountusage/login_usage.h"
#include "internal/server/agents/agent_capacity.h"
#include "internal/server/agents/agent_process_output.h"
#include "internal/server/agents/agent_restart.h"
#include "internal/server/agents/effort_default.h"
#include "internal/server/control/control_table.h"
#include "internal/server/fleet/fleet.h"
#include "internal/server/machine/machine_identity.h"
#include "internal/server/panes/pane_create.h"
#include "internal/server/panes/pane_media.h"
#include "internal/server/panes/pane_requests.h"
#include "internal/server/server.h"
#include "internal/server/pluginpage/plugin_page.h"
#include "internal/server/external/external.h"
#include "internal/server/providers/providers.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/sessions/awaits.h"
#include "internal/server/sessions/settle.h"
#include "internal/server/settings/settings_requests.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/workspaces/fs_browse.h"
#include "internal/server/keepass/keepass_requests.h"
#include "internal/server/workspaces/workspace_create.h"
#include "internal/server/workspaces/workspace_icon.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

const Error errNotInGroup = NewError("request type not in this dispatch group");

namespace {

HandlerResult Changed(std::string result = "{}") {
  HandlerResult r;
  r.result = std::move(result);
  r.changed = true;
  return r;
}

Error RequiresProtocol2(const ControlRequest& req) {
  if (req.type == "extensions.mcp.copy" || req.type == "extensions.mcp.preview") {
    return BadRequest("MCP copy requires protocol 2");
  }
  return BadRequest(req.type + " requires protocol 2");
}

bool Present(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

template <class T>
std::string Wrapped(std::string_view key, const T& value) {
  json::Writer w;
  w.BeginObject();
  w.Key(key);
  if (Error err = json::EncodeInto(w, value)) return {};
  w.EndObject();
  return w.Take();
}

// ---- workspaces -----------------------------------------------------------------------

HandlerResult WorkspaceCreate(ControlHost& host, ControlRequest& req) {
  if (req.name.empty()) return Fail(BadRequest("name is required"));
  if (Present(req.init)) return WorkspaceInitHandler(host, req);
  if (req.system) return SystemWorkspaceCreateHandler(host, req);
  // Shared projects belong to the fleet subsystems.
  if (Present(req.project)) return Fail(NotServedYet(req.type));
  if (Present(req.clone)) return WorkspaceCloneHandler(host, req);
  std::string cwd = req.cwd.value_or("");
  if (Error err = ValidateCwd(cwd)) return Fail(err);
  auto ws = host.store()->CreateWorkspace(req.name, cwd);
  if (!ws.ok()) return Fail(ws.error());
  if (!ws->cwd.empty()) host.gitRefreshWorkspace(ws->id);
  std::string result = Wrapped("workspace", *ws);
  if (result.empty()) return Fail(Errorf("encode workspace {}", ws->id));
  return Changed(std::move(result));
}

HandlerResult WorkspaceRename(ControlHost& host, ControlRequest& req) {
  if (req.workspace_id.empty() || req.name.empty()) {
    return Fail(BadRequest("workspace_id and name are required"));
  }
  if (Error err = host.store()->RenameWorkspace(req.workspace_id, req.name)) return Fail(err);
  return Changed();
}

bool ValidLumetraProject(std::string_view p) {
  if (p.empty() || p.size() > 100) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

HandlerResult WorkspaceUpdate(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("workspace.update requires protocol 2"));
  if (req.workspace_id.empty()) return Fail(BadRequest("workspace_id is required"));
  if (req.cwd) {
    if (Error err = ValidateCwd(*req.cwd)) return Fail(err);
  }
  if (req.lumetra_project && !req.lumetra_project->empty() &&
      !ValidLumetraProject(*req.lumetra_project)) {
    return Fail(BadRequest("lumetra_project must be 1 to 100 characters of a-z, 0-9 and -"));
  }
  std::optional<std::string> icon;
  if (req.icon_path) {
    Result<std::string> cleaned = CleanIconPath(*req.icon_path);
    if (!cleaned.ok()) return Fail(cleaned.error());
    icon = *std::move(cleaned);
  }
  if (req.artifacts_no_upload && !*req.artifacts_no_upload && !req.scope_set.has(kScopeMachine)) {
    return Fail(Coded("forbidden", "machine scope required"));
  }
  state::Store& store = *host.store();
  if (!WorkspaceExists(store, req.workspace_id)) {
    return Fail(Errorf("no workspace {}: {}", req.workspace_id, state::ErrNotFound));
  }
  if (req.workspace_id == store.SystemWorkspaceID()) {
    return Fail(BadRequest("the machine tasks workspace cannot be changed"));
  }

  HandlerResult r;
  r.result = "{}";
  auto apply = [&](Result<bool> changed) {
    if (!changed.ok()) {
      r.err = changed.error();
      return false;
    }
    r.changed = r.changed || *changed;
    return true;
  };
  if (req.cwd) {
    if (Error err = store.UpdateWorkspaceCwd(req.workspace_id, *req.cwd)) {
      r.err = err;
      return r;
    }
    r.changed = true;
    host.gitRefreshWorkspace(req.workspace_id);
  }
  if (req.lumetra_project) {
    r.err = NotServedYet("lumetra_project");
    return r;
  }
  if (req.needs_gpu && !apply(store.SetWorkspaceNeedsGPU(req.workspace_id, *req.needs_gpu))) {
    return r;
  }
  if (req.needs_windows_chrome &&
      !apply(store.SetWorkspaceNeedsWindowsChrome(req.workspace_id, *req.needs_windows_chrome))) {
    return r;
  }
  if (icon && !apply(store.SetWorkspaceIconPath(req.workspace_id, *icon))) return r;
  if (req.artifacts_no_upload &&
      !apply(store.SetWorkspaceArtifactsNoUpload(req.workspace_id, *req.artifacts_no_upload))) {
    return r;
  }
  // A changed upload switch asks the artifact sync to recheck once that sync exists.
  return r;
}

HandlerResult WorkspaceDelete(ControlHost& host, ControlRequest& req) {
  if (req.workspace_id.empty()) return Fail(BadRequest("workspace_id is required"));
  auto panes = host.store()->DeleteWorkspace(req.workspace_id);
  if (!panes.ok()) return Fail(panes.error());
  host.closeSessions(*panes);
  host.workspaceDeleted(req.workspace_id);
  if (auto dropped = host.store()->DropClaudeToolsWorkspace(req.workspace_id); !dropped.ok()) {
    Logf("kevro: drop Claude tool switches of deleted workspace {}: {}", req.workspace_id,
         dropped.error());
  }
  if (Server* srv = host.mcpServer()) dropDeletedWorkspace(*srv, req.workspace_id);

  return Changed();
}

// ---- the pane group's inline handlers -------------------------------------------------

HandlerResult PaneClose(ControlHost& host, ControlRequest& req) {
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  if (Error err = host.store()->DeletePane(req.pane_id)) return Fail(err);
  host.closeSessions({req.pane_id});
  return Changed();
}

HandlerResult PaneResize(ControlHost& host, ControlRequest& req) {
  constexpr int64_t kMax = 65535;
  if (req.pane_id.empty()) return Fail(BadRequest("pane_id is required"));
  if (req.cols < 1 || req.cols > kMax || req.rows < 1 || req.rows > kMax) {
    return Fail(BadRequest(fmt::format("cols and rows must be between 1 and {}", kMax)));
  }
  state::Store& store = *host.store();
  if (auto p = store.GetPane(req.pane_id)) {
    if (p->kind == "agent" || p->kind == "plugin" || p->kind == "artifact") {
      return Fail(Errorf("pane {} is {} {} pane and has no geometry: {}", req.pane_id,
                         p->kind == "agent" || p->kind == "artifact" ? "an" : "a", p->kind,
                         state::ErrInvalidState));
    }
  }
  if (Error err = store.ResizePane(req.pane_id, req.cols, req.rows)) return Fail(err);
  host.resizeSession(req.pane_id, req.cols, req.rows);
  return Changed();
}

HandlerResult TabCreate(ControlHost& host, ControlRequest& req) {
  if (req.workspace_id.empty() || req.name.empty()) {
    return Fail(BadRequest("workspace_id and name are required"));
  }
  auto name = CleanTabName(req.name);
  if (!name.ok()) return Fail(name.error());
  auto tab = host.store()->CreateTab(req.workspace_id, *name);
  if (!tab.ok()) return Fail(tab.error());
  std::string result = Wrapped("tab", *tab);
  if (result.empty()) return Fail(Errorf("encode tab {}", tab->id));
  return Changed(std::move(result));
}

HandlerResult TabRename(ControlHost& host, ControlRequest& req) {
  if (req.tab_id.empty() || req.name.empty()) {
    return Fail(BadRequest("tab_id and name are required"));
  }
  auto name = CleanTabName(req.name);
  if (!name.ok()) return Fail(name.error());
  if (Error err = host.store()->RenameTab(req.tab_id, *name)) return Fail(err);
  return Changed();
}

HandlerResult TabDelete(ControlHost& host, ControlRequest& req) {
  if (req.tab_id.empty()) return Fail(BadRequest("tab_id is required"));
  auto panes = host.store()->DeleteTab(req.tab_id);
  if (!panes.ok()) return Fail(panes.error());
  host.closeSessions(*panes);
  return Changed();
}

// A group: the rows of the table it owns, its protocol gate, then its inline handlers;
// every other type of the group waits for the subsystem that serves it.
HandlerResult DispatchGroup(Group group, ControlHost& host, ControlRequest& req) {
  const RequestType* row = FindRequestType(req.type);
  if (!row || row->group != group) return Fail(errNotInGroup);
  if (row->p2 && req.protocol < 2) return Fail(RequiresProtocol2(req));
  if (group == Group::kPane) {
    if (req.type == "pane.close") return PaneClose(host, req);
    if (req.type == "pane.resize") return PaneResize(host, req);
    if (req.type == "tab.create") return TabCreate(host, req);
    if (req.type == "tab.rename") return TabRename(host, req);
    if (req.type == "tab.delete") return TabDelete(host, req);
    if (req.type == "pane.create") return PaneCreateHandler(host, req);
    if (req.type == "pane.rename") return PaneRenameHandler(host, req);
    if (req.type == "pane.restart") return PaneRestartHandler(host, req);
    if (req.type == "pane.settle") return SettlePaneHandler(host, req);
    if (req.type == "pane.snooze") return SnoozePaneHandler(host, req);
    if (req.type == "pane.schedule.set") return SetPaneScheduleHandler(host, req);
    if (req.type == "pane.schedule.pause") return PausePaneScheduleHandler(host, req);
    if (req.type == "pane.schedule.resume") return ResumePaneScheduleHandler(host, req);
    if (req.type == "pane.schedule.cancel") return CancelPaneScheduleHandler(host, req);
    if (req.type == "pane.await.resolve") return ResolveAwaitHandler(host, req);
    if (req.type == "pane.await.release") return ReleaseAwaitHandler(host, req);
    if (Server* srv = host.mcpServer()) {
      if (req.type == "pane.move") return PaneMoveHandler(*srv, req);
      if (req.type == "pane.pin") return PanePinHandler(*srv, req);
      if (req.type == "pane.pin.text") return PanePinTextHandler(*srv, req);
      if (req.type == "pane.note.set") return PaneNoteSetHandler(*srv, req);
      if (req.type == "pane.media.get") return srv->media().get(req);
    }
    if (req.type == "pane.takeover" || req.type == "pane.handback" ||
        req.type == "pane.release") {
      return PaneDriverHandler(host, req);
    }
  }
  if (group == Group::kSettings) {
    if (req.type == "fs.list") return FsListHandler(host, req);
    if (req.type == "fs.stat") return FsStatHandler(host, req);
    if (req.type == "settings.update") return SettingsUpdateHandler(host, req);
    if (req.type == "claude_tools.list") return ClaudeToolsListHandler(host, req);
    if (req.type == "claude_tools.set") return ClaudeToolsSetHandler(host, req);
  }
  if (group == Group::kServices && req.type == "plugins.call.respond") {
    return respondPluginCall(host, req);
  }
  if (group == Group::kServices) {
    if (req.type == "plugins.list") return listPlugins(host, req);
    if (req.type == "plugins.settings") return setPluginSettings(host, req);
    if (req.type == "plugins.options") return pluginOptions(host, req);
    if (req.type == "plugins.run") return runPlugin(host, req);
    if (req.type == "plugins.action") return actPlugin(host, req);
    if (req.type == "plugins.pane.bundle") return pluginPaneBundle(host, req);
    if (req.type == "plugins.pane.call") return pluginPaneCall(host, req);
    if (IsKeePassRequest(req.type)) {
      if (Server* srv = host.mcpServer()) return KeePassRequest(*srv, req);
    }
  }
  if (group == Group::kFleet &&
      (req.type == "fleet.get" || req.type == "fleet.set" || req.type == "fleet.leave")) {
    return FleetRequest(host, req);
  }
  if (group == Group::kServices && req.type == "provider.resolve") {
    return ProviderResolveHandler(host, req);
  }
  if (group == Group::kServices && req.type == "account.refresh") {
    return AccountRefreshHandler(host, req);
  }
  if (group == Group::kServices && req.type == "effort.default") {
    if (req.protocol < 2) return Fail(RequiresProtocol2(req));
    return EffortDefaultHandler(host, req);
  }
  return Fail(NotServedYet(req.type));
}

}  // namespace

Result<std::string> CleanTabName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t runes = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xc0) != 0x80) ++runes;
    out.push_back(static_cast<char>(c));
  }
  if (runes < 1 || runes > 200) return BadRequest("tab name must be 1 to 200 characters");
  return out;
}

HandlerResult DispatchPane(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kPane, host, req);
}
HandlerResult DispatchSettings(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kSettings, host, req);
}
HandlerResult DispatchServices(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kServices, host, req);
}
HandlerResult DispatchWorkspaceProject(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kWorkspaceProject, host, req);
}
HandlerResult DispatchFleet(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kFleet, host, req);
}
HandlerResult DispatchPause(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kPause, host, req);
}
HandlerResult DispatchQueue(ControlHost& host, ControlRequest& req) {
  return DispatchGroup(Group::kQueue, host, req);
}
HandlerResult DispatchArtifacts(ControlHost& host, ControlRequest& req) {
  const RequestType* row = FindRequestType(req.type);
  if (!row || row->group != Group::kArtifacts) return Fail(errNotInGroup);
  return host.artifactRequest(req);
}

HandlerResult ControlHost::artifactRequest(ControlRequest& req) {
  if (req.protocol < 2) return Fail(RequiresProtocol2(req));
  return Fail(Coded("internal", "this daemon has no artifacts store"));
}

HandlerResult DispatchRequest(ControlHost& host, ControlRequest& req) {
  const bool mutating = !(req.type == "mcp.stats" || req.type == "workspace.tool_usage" ||
                          req.type == "devices.list");
  auto leave = host.enterGate(mutating);
  if (!leave.ok()) return Fail(leave.error());
  struct Leave {
    std::function<void()> fn;
    ~Leave() {
      if (fn) fn();
    }
  } leave_on_return{std::move(leave).value()};

  const std::string& t = req.type;
  if (t == "workspace.create") return WorkspaceCreate(host, req);
  if (t == "workspace.rename") return WorkspaceRename(host, req);
  if (t == "workspace.update") return WorkspaceUpdate(host, req);
  if (t == "workspace.delete") return WorkspaceDelete(host, req);
  if (t == "agent.process.output" || t == "agent.capacity.continue") {
    if (req.protocol < 2) return Fail(RequiresProtocol2(req));
    if (t == "agent.capacity.continue") return AgentCapacityContinueHandler(host, req);
    return AgentProcessOutputHandler(host, req);
  }
  if (t == "machine.rename") return MachineRenameHandler(host, req);
  if (t.starts_with("devices.")) {
    if (const RequestType* row = FindRequestType(t); row && row->group == Group::kTop) {
      return DevicesRequest(host, req);
    }
  }
  using GroupFn = HandlerResult (*)(ControlHost&, ControlRequest&);
  static constexpr GroupFn kGroups[] = {
      DispatchPane,  DispatchSettings, DispatchServices, DispatchWorkspaceProject,
      DispatchFleet, DispatchPause,    DispatchQueue,    DispatchArtifacts};
  for (GroupFn group : kGroups) {
    HandlerResult r = group(host, req);
    if (!(r.err == errNotInGroup)) return r;
  }
  return Fail(BadRequest(fmt::format("unknown request type {}", Quote(t))));
}

}  // namespace rorara::server
