// Spawning sessions for agents: the last checks against the world at the moment of the spawn,
// the session tab with its receipt, the agent pane with its first prompt and wait, the
// clean-up of a failed start, and the receipts read back (Location, LookupSpawn).
#include <fmt/format.h>

#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_table.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/server/sessions/fenced_reports.h"
#include "internal/server/sessions/session_host.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_create.h"
#include "internal/state/coordination/session_receipts.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using plugin::session::Spawned;

// The store's not-found and invalid-state refusals become the plug-in's not-found and
// bad-request refusals with the store's sentence; the others stay as they are.
Error storeRefusal(const Error& err) {
  auto strip = [](std::string text, std::string_view cls) {
    const std::string tail = fmt::format(": {}", cls);
    if (text.ends_with(tail)) text.resize(text.size() - tail.size());
    return text;
  };
  if (Is(err, state::ErrNotFound)) {
    return Errorf("{}: {}", strip(err.text(), state::ErrNotFound.text()), plugin::ErrNotFound);
  }
  if (Is(err, state::ErrInvalidState)) {
    return Errorf("{}: {}", strip(err.text(), state::ErrInvalidState.text()),
                  plugin::ErrBadInput);
  }
  return err;
}

std::string AgentJSON(const std::string& vendor, const plugin::session::Settings& s) {
  state::AgentRequest ar;
  ar.vendor = vendor;
  ar.model = s.model;
  ar.permission_mode = s.permission_mode;
  ar.effort = s.effort;
  auto encoded = json::Encode(ar);
  return encoded.ok() ? *encoded : std::string();
}

Error awaitCapRefusal() {
  return Errorf("{}: {}", state::ErrAwaitCap.text(), plugin::ErrNotReady);
}

}  // namespace

Result<Spawned> sessionHost::SpawnAt(const plugin::CallContext&, const Caller& c,
                                     const plugin::session::SpawnRequest& req) {
  ASSIGN_OR_RETURN(auto leave, s_.nativeAdmission().enterFlag(false));
  struct Leave {
    std::function<void()> f;
    ~Leave() { f(); }
  } left{leave};
  state::Store& st = *s_.store();
  auto [ws, found] = st.WorkspaceIDForPane(c.pane_id);
  if (!found || ws != c.workspace_id) {
    return Errorf("the calling pane is not in its workspace any more: {}", plugin::ErrNotReady);
  }
  state::Store::Creator creator = st.PaneCreator(c.pane_id);
  if (!creator.found) return Errorf("the calling pane is gone: {}", plugin::ErrNotReady);
  Result<std::string> tab_name = sanitiseTabName(req.title);
  if (!tab_name.ok()) {
    return Errorf("title {} cannot name a tab: {}: {}", Quote(req.title), tab_name.error().text(),
                  plugin::ErrBadInput);
  }
  std::string first = req.first_message;
  std::optional<state::AwaitLink> link;
  if (req.await) {
    // An archive at the caller's turn end refuses first once archives are scheduled.
    std::optional<state::Pane> caller = st.GetPane(c.pane_id);
    if (caller && caller->awaiting && caller->awaiting->children.size() >= 16) {
      return awaitCapRefusal();
    }
    link = state::AwaitLink{c.pane_id, req.title, "", 0, ""};
    first = awaitedHeader(c.pane_id, caller ? caller->title : "") + "\n\n" + req.first_message;
  }
  ASSIGN_OR_RETURN(plugin::session::Destination fresh,
                   Destination(c, req.destination.id, "session_spawn"));
  if (!(fresh == req.destination)) return plugin::ErrCallChanged;
  if (Error err = st.CheckSessionRoom()) {
    return Errorf("start the {} session: {}", req.vendor, err);
  }
  state::SessionReceipt receipt;
  receipt.operation = "spawn";
  receipt.caller = c.pane_id;
  receipt.key = req.request_key;
  receipt.digest = req.digest;
  receipt.source = c.workspace_id;
  receipt.destination = req.destination.id;
  receipt.handoff_digest = Sha256Hex(first);
  receipt.not_inherited = req.not_inherited;
  plugin::Registry& reg = s_.plugins();
  const std::string caller_ws = c.workspace_id;
  const std::string home_folder = st.Home();
  state::Store::SessionTabCheck check = [&](const state::Workspace& w) -> Error {
    const std::string folder = w.cwd.empty() ? home_folder : w.cwd;
    if (w.name != req.destination.name || folder != req.destination.folder) {
      return plugin::ErrCallChanged;
    }
    return {};
  };
  // The policies are read before the store's lock is taken: the registry is not the store's.
  if (reg.Effective("session", "session_spawn", req.destination.id) == "off" ||
      reg.Effective("session", "session_spawn", caller_ws) == "off") {
    return Errorf("workspace policy changed: {}", plugin::ErrNotReady);
  }
  Result<state::Tab> tab = st.CreateSessionTabUnique(req.destination.id, *tab_name, 80, receipt,
                                                     check);
  if (!tab.ok()) return storeRefusal(tab.error());
  if (auto e = [&]() -> std::optional<bool> {
        auto cats = s_.agents().spawner ? s_.agents().spawner->Catalogs()
                                        : std::map<std::string, agent::Catalog>{};
        auto it = cats.find(req.vendor);
        if (it == cats.end()) return std::nullopt;
        for (const auto& m : it->second.permission_modes) {
          if (m.value == req.settings.permission_mode) return m.dangerous;
        }
        return std::nullopt;
      }();
      e.value_or(false)) {
    auto [cur, ok] = CallerSettings(c);
    if (!ok || !cur.dangerous) {
      removeTab(tab->id);
      return Errorf(
          "the calling session no longer runs in a dangerous permission mode, so no {} session "
          "starts in {}: {}",
          req.vendor, req.settings.permission_mode, plugin::ErrBadInput);
    }
  }
  return startSpawnPane(tab->id, req.destination, req, creator.scopes, first, link);
}

Result<Spawned> sessionHost::startSpawnPane(
    const std::string& tab_id, const plugin::session::Destination& dest,
    const plugin::session::SpawnRequest& req,
    const std::optional<std::vector<std::string>>& scopes, const std::string& first_message,
    const std::optional<state::AwaitLink>& link) {
  PaneCreateRequest pr;
  pr.tab_id = tab_id;
  pr.kind = "agent";
  pr.cwd = dest.folder;
  pr.agent = AgentJSON(req.vendor, req.settings);
  pr.protocol = 2;
  pr.scopes = scopes ? ScopeSet::Of(*scopes) : ScopeSet::All();
  pr.first_message = first_message;
  pr.first_origin = "session";
  pr.await = link;
  pr.priority = req.priority;
  Result<std::string> created = s_.createPane(pr);
  if (!created.ok()) {
    removeTab(tab_id);
    if (Is(created.error(), state::ErrAwaitCap)) return awaitCapRefusal();
    return Errorf("start the {} session: {}", req.vendor, created.error());
  }
  std::string pane_id;
  bool agent_part = false;
  if (auto doc = json::Document::Parse(*created); doc.ok()) {
    if (auto pane = doc->root().Find("pane"); pane && pane->IsObject()) {
      if (auto id = pane->Find("id")) pane_id = std::string(id->String());
      auto agent = pane->Find("agent");
      agent_part = agent && agent->IsObject();
    }
  }
  if (pane_id.empty() || !agent_part) {
    if (!pane_id.empty() && link) dropAwaitLinkOf(pane_id);
    removeTab(tab_id);
    return Errorf("start the {} session: no pane came back", req.vendor);
  }
  std::string title = req.title.substr(0, 200);
  (void)s_.store()->SetPaneAutoTitle(pane_id, title);
  if (Error err = s_.store()->CompleteSessionSpawn(tab_id, pane_id)) {
    if (!req.request_key.empty()) {
      return Errorf(
          "session exists but completion could not be saved; retry with the same request_key: "
          "{}",
          err);
    }
    return Errorf("session exists but completion could not be saved: {}", err);
  }
  s_.broadcastState();
  auto [where, ok] = Location(pane_id);
  if (!ok) {
    return Errorf("the new session was removed before it could be verified: {}",
                  plugin::ErrNotReady);
  }
  return where;
}

void sessionHost::dropAwaitLinkOf(const std::string& pane_id) {
  Error err = s_.store()->DropAwaitLink(pane_id);
  if (err && !Is(err, state::ErrAwaitNotLinked)) {
    Logf("kevro: dropping the await link of the failed pane {}: {}", pane_id, err);
  }
}

void sessionHost::removeTab(const std::string& tab_id) {
  Result<std::vector<std::string>> panes = s_.store()->DeleteTab(tab_id);
  if (!panes.ok()) {
    Logf("kevro: session_spawn: removing the tab {} of a failed spawn: {}", tab_id,
         panes.error());
  } else {
    for (const std::string& id : *panes) s_.closeSession(id);
  }
  s_.broadcastState();
}

std::pair<Spawned, bool> sessionHost::Location(const std::string& pane_id) {
  state::Store& st = *s_.store();
  auto [ws, ws_found] = st.WorkspaceIDForPane(pane_id);
  auto [tab_id, tab_found] = st.TabIDForPane(pane_id);
  std::optional<state::Pane> p = st.GetPane(pane_id);
  if (!ws_found || !tab_found || !p || !p->agent) return {Spawned{}, false};
  Spawned out;
  out.vendor = p->agent->vendor;
  out.status = p->status;
  out.pane_id = pane_id;
  out.tab_id = tab_id;
  out.workspace_id = ws;
  out.settings = Settings{p->agent->model, p->agent->effort, p->agent->permission_mode};
  out.handoff_state = "unknown";
  auto [receipt, has] = st.SpawnReceiptForPane(pane_id);
  if (has) {
    if (receipt.handoff_delivered) {
      out.handoff_state = "delivered";
    } else {
      for (const state::HeldPrompt& h : p->agent->held) {
        if (Sha256Hex(h.text) == receipt.handoff_digest) {
          out.handoff_state = "queued";
          break;
        }
      }
    }
    out.incomplete = !receipt.completed;
  }
  state::StateSnapshot snap = st.SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    for (const state::Tab& t : w.tabs) {
      if (t.id == tab_id) out.title = t.name;
    }
  }
  return {out, true};
}

std::pair<plugin::session::SpawnReceipt, bool> sessionHost::LookupSpawn(
    const Caller& c, const std::string& request_key) {
  state::FoundReceipt f = s_.store()->FindSessionReceipt("spawn", c.pane_id, request_key);
  if (!f.found) return {plugin::session::SpawnReceipt{}, false};
  plugin::session::SpawnReceipt out;
  out.digest = f.receipt.digest;
  out.not_inherited = f.receipt.not_inherited;
  if (f.receipt.done_snapshot) out.done_snapshot = f.receipt.done_snapshot->text;
  out.spawned.tab_id = f.tab.id;
  out.spawned.workspace_id = f.workspace.id;
  out.spawned.handoff_state = "unknown";
  out.spawned.incomplete = true;
  std::string pane = f.receipt.pane_id;
  if (pane.empty() && f.tab.panes.size() == 1) pane = f.tab.panes[0].id;
  if (!pane.empty()) {
    if (auto [where, ok] = Location(pane); ok) out.spawned = where;
  }
  return {out, true};
}

}  // namespace rorara::server
