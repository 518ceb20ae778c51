// agent.sessions: the saved conversations a vendor's CLI keeps for a workspace's folder,
// newest first, stamped with what only the daemon knows (the pane holding each, its token
// and cost totals, the provider profile it last ran on). The listing runs on a task of its
// own, at most two per control connection.
#include "internal/server/agents/agent_sessions.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/support.h"
#include "internal/base/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/workspace_create.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr int kSessionLimit = 30;
constexpr int kMaxSessionAsks = 2;
constexpr auto kAgentSessionsTimeout = std::chrono::seconds(10);

// The folder agents of the workspace run in; nullopt for an unknown workspace.
std::optional<std::string> WorkspaceAgentCwd(state::Store& store, const std::string& id) {
  state::StateSnapshot snap = store.SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.id != id) continue;
    if (!w.cwd.empty()) return w.cwd;
    if (w.tabs.empty()) return std::string();
    auto cwd = store.TabCwd(w.tabs.front().id);
    return cwd.ok() ? *cwd : std::string();
  }
  return std::nullopt;
}

// Session id to the agent pane of the vendor holding it; the later pane wins.
std::map<std::string, std::string> SessionPanes(state::Store& store, const std::string& vendor) {
  std::map<std::string, std::string> out;
  state::StateSnapshot snap = store.SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    for (const state::Tab& t : w.tabs) {
      for (const state::Pane& p : t.panes) {
        if (p.kind == state::kKindAgent && p.agent && p.agent->vendor == vendor &&
            !p.agent->session_id.empty()) {
          out[p.agent->session_id] = p.id;
        }
      }
    }
  }
  return out;
}

}  // namespace

Result<agent::SessionList> ListSavedSessions(agent::SessionLister& lister, const Context& ctx,
                                            const std::string& folder,
                                            agent::SessionListingCoverage* coverage) {
  // Worktree folders of the workspace are listed by the worktree feature once it hands
  // them out; the workspace folder is listed here.
  auto* covered = dynamic_cast<agent::CoveredSessionLister*>(&lister);
  Result<agent::SessionList> list =
      covered ? covered->ListSessionsCovered(ctx, folder, kSessionLimit, coverage)
              : lister.ListSessions(ctx, folder, kSessionLimit);
  if (!list.ok()) return list;
  std::stable_sort(list->sessions.begin(), list->sessions.end(),
                   [](const agent::SessionSummary& a, const agent::SessionSummary& b) {
                     return a.updated_at > b.updated_at;
                   });
  if (list->sessions.size() > static_cast<size_t>(kSessionLimit)) {
    list->sessions.resize(kSessionLimit);
    list->more = true;
  }
  return list;
}

bool connAgentSessions(ControlConnection& conn, ControlRequest& req) {
  auto answer = [&](const Error& err, std::string_view result) {
    Error werr = conn.post(ResponseFrame(req.id, err, result, std::nullopt));
    return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
  };
  Server* srv = ServerOf(conn.host());
  if (!srv) return answer(Errorf("agent.sessions needs the daemon"), {});
  if (req.workspace_id.empty()) return answer(BadRequest("workspace_id is required"), {});
  if (req.vendor.empty()) return answer(BadRequest("vendor is required"), {});
  AgentPanes& ap = srv->agents();
  if (!ap.spawner || !ap.spawner->Has(req.vendor)) {
    return answer(BadRequest(fmt::format("this machine has no {} agent", req.vendor)), {});
  }
  std::optional<std::string> folder = WorkspaceAgentCwd(*srv->store(), req.workspace_id);
  if (!folder) return answer(Coded("not_found", "no workspace " + req.workspace_id), {});
  auto adapter = ap.spawner->adapterFor(req.vendor);
  auto* lister = adapter.ok() ? dynamic_cast<agent::SessionLister*>(*adapter) : nullptr;
  if (!lister || folder->empty()) return answer({}, R"({"sessions":[]})");
  if (conn.sessionAsks.fetch_add(1) + 1 > kMaxSessionAsks) {
    conn.sessionAsks.fetch_sub(1);
    return answer(Coded("conflict", "too many session listings are outstanding on this connection"),
                  {});
  }
  auto self = conn.shared_from_this();
  const bool machine = conn.admission().scopes.all || conn.admission().scopes.has("machine");
  ap.pumps.Add();
  std::thread([&ap, srv, self, lister, folder = *folder, vendor = req.vendor,
               workspace = req.workspace_id, id = req.id, machine] {
    Context ctx = self->context().WithTimeout(kAgentSessionsTimeout);
    agent::SessionListingCoverage coverage;
    Result<agent::SessionList> list = ListSavedSessions(*lister, ctx, folder, &coverage);
    ctx.Cancel();
    if (!self->context().Done()) {
      Error err;
      std::string result;
      if (!list.ok()) {
        Logf("kevro: workspace {}: the {} session listing failed: {}", workspace, vendor,
             list.error());
        err = Errorf("the session listing failed: {}", list.error());
      } else {
        std::map<std::string, std::string> panes = SessionPanes(*srv->store(), vendor);
        std::vector<std::string> ids;
        for (const agent::SessionSummary& s : list->sessions) ids.push_back(s.session_id);
        const bool complete = !list->more &&
                              dynamic_cast<agent::CoveredSessionLister*>(lister) != nullptr &&
                              coverage.Complete();
        std::map<std::string, std::string> profiles =
            srv->store()->SessionProfiles(vendor, folder, ids, complete);
        // Token and cost totals come from the session ledger once it exists.
        for (agent::SessionSummary& s : list->sessions) {
          if (auto it = panes.find(s.session_id); it != panes.end()) s.pane_id = it->second;
          if (auto it = profiles.find(s.session_id); it != profiles.end()) s.profile_id = it->second;
          if (!machine) s.capabilities.clear();
        }
        json::Writer w;
        w.BeginObject();
        w.Key("sessions");
        w.BeginArray();
        for (const agent::SessionSummary& s : list->sessions) (void)json::EncodeInto(w, s);
        w.EndArray();
        if (list->more) {
          w.Key("truncated");
          w.Bool(true);
        }
        w.EndObject();
        result = w.Take();
      }
      (void)self->post(ResponseFrame(id, err, result, std::nullopt));
    }
    self->sessionAsks.fetch_sub(1);
    ap.pumps.Done();
  }).detach();
  return false;
}

namespace {

constexpr auto kDeleteTimeout = std::chrono::seconds(30);

// Deletions under way, by vendor and session id: a second deletion of one conversation is
// refused while the first runs.
struct DeleteRegistry {
  std::mutex mu;
  std::set<std::string> keys;
};
DeleteRegistry& Deletes() {
  static DeleteRegistry r;
  return r;
}
std::string DeleteKey(const std::string& vendor, const std::string& id) {
  return vendor + std::string(1, '\0') + id;
}
bool BeginDelete(const std::string& vendor, const std::string& id) {
  std::lock_guard lock(Deletes().mu);
  return Deletes().keys.insert(DeleteKey(vendor, id)).second;
}
void EndDelete(const std::string& vendor, const std::string& id) {
  std::lock_guard lock(Deletes().mu);
  Deletes().keys.erase(DeleteKey(vendor, id));
}

bool AnswerNow(ControlConnection& conn, ControlRequest& req, const Error& err,
               std::string_view result) {
  Error werr = conn.post(ResponseFrame(req.id, err, result, std::nullopt));
  return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
}

}  // namespace

bool SavedSessionDeleting(const std::string& vendor, const std::string& session_id) {
  std::lock_guard lock(Deletes().mu);
  return Deletes().keys.count(DeleteKey(vendor, session_id)) > 0;
}

bool connCodexConversations(ControlConnection& conn, ControlRequest& req) {
  Server* srv = ServerOf(conn.host());
  if (!srv) return AnswerNow(conn, req, Errorf("codex.conversations needs the daemon"), {});
  if (!req.workspace_id.empty() || !req.vendor.empty()) {
    return AnswerNow(conn, req,
                     BadRequest("codex.conversations takes no workspace or vendor parameter"), {});
  }
  AgentPanes& ap = srv->agents();
  agent::MachineConversationLister* lister = nullptr;
  if (ap.spawner && ap.spawner->Has("codex")) {
    auto adapter = ap.spawner->adapterFor("codex");
    if (adapter.ok()) lister = dynamic_cast<agent::MachineConversationLister*>(*adapter);
  }
  if (!lister) {
    return AnswerNow(conn, req,
                     Coded("internal", "Saved Codex conversations are unavailable on this daemon"),
                     {});
  }
  if (conn.sessionAsks.fetch_add(1) + 1 > kMaxSessionAsks) {
    conn.sessionAsks.fetch_sub(1);
    return AnswerNow(
        conn, req, Coded("conflict", "too many session listings are outstanding on this connection"),
        {});
  }
  auto self = conn.shared_from_this();
  ap.pumps.Add();
  std::thread([&ap, srv, self, lister, id = req.id] {
    Context ctx = self->context().WithTimeout(kAgentSessionsTimeout);
    Result<agent::ConversationInventory> inv = lister->ListConversations(ctx);
    ctx.Cancel();
    if (!self->context().Done()) {
      Error err;
      std::string result;
      if (!inv.ok()) {
        err = Coded("internal", "Saved Codex conversations could not be read");
      } else {
        std::map<std::string, std::string> panes = SessionPanes(*srv->store(), "codex");
        for (agent::SavedCodexConversation& c : inv->conversations) {
          c.tracked = panes.count(c.session_id) > 0;
          c.live_elsewhere = "unknown";
        }
        Result<std::string> js = json::Encode(*inv);
        if (js.ok()) {
          result = std::move(*js);
        } else {
          err = js.error();
        }
      }
      (void)self->post(ResponseFrame(id, err, result, std::nullopt));
    }
    self->sessionAsks.fetch_sub(1);
    ap.pumps.Done();
  }).detach();
  return false;
}

bool connAgentSessionDelete(ControlConnection& conn, ControlRequest& req) {
  Server* srv = ServerOf(conn.host());
  if (!srv) return AnswerNow(conn, req, Errorf("agent.session.delete needs the daemon"), {});
  if (!req.confirm || req.workspace_id.empty() || req.vendor.empty() ||
      !agent::ValidSessionID(req.session_id)) {
    return AnswerNow(
        conn, req,
        BadRequest("workspace_id, vendor, valid session_id and confirm: true are required"), {});
  }
  AgentPanes& ap = srv->agents();
  if (!ap.spawner || !ap.spawner->Has(req.vendor)) {
    return AnswerNow(conn, req, BadRequest(fmt::format("this machine has no {} agent", req.vendor)),
                     {});
  }
  std::optional<std::string> folder = WorkspaceAgentCwd(*srv->store(), req.workspace_id);
  if (!folder || folder->empty()) {
    return AnswerNow(conn, req, Coded("not_found", "workspace not found"), {});
  }
  const Error held = Coded("conflict", "archive the session before deleting its saved conversation");
  if (SessionPanes(*srv->store(), req.vendor).count(req.session_id)) {
    return AnswerNow(conn, req, held, {});
  }
  auto adapter = ap.spawner->adapterFor(req.vendor);
  auto* deleter = adapter.ok() ? dynamic_cast<agent::SessionDeleter*>(*adapter) : nullptr;
  if (!deleter) {
    return AnswerNow(
        conn, req, Coded("unsupported_vendor", "this vendor has no supported saved-session deletion"),
        {});
  }
  if (!BeginDelete(req.vendor, req.session_id)) {
    return AnswerNow(conn, req, Coded("conflict", "this saved conversation is being deleted"), {});
  }
  auto self = conn.shared_from_this();
  ap.pumps.Add();
  std::thread([&ap, srv, self, deleter, held, folder = *folder, vendor = req.vendor,
               session = req.session_id, workspace = req.workspace_id, id = req.id] {
    // The deletion outlives its connection: once asked, its outcome matters on disk.
    Context ctx = Context::Background().WithTimeout(kDeleteTimeout);
    Error err;
    std::string result;
    if (SessionPanes(*srv->store(), vendor).count(session)) {
      err = held;
    } else if (Error derr = deleter->DeleteSavedSession(ctx, {folder}, session)) {
      if (Is(derr, agent::ErrSavedSessionNotFound)) {
        err = Coded("not_found", "saved conversation not found in this workspace");
      } else {
        Logf("kevro: workspace {}: the {} saved conversation {} was not deleted: {}", workspace,
             vendor, session, derr);
        err = Coded("internal",
                    "saved conversation deletion was not verified; the conversation may still exist");
      }
    } else {
      srv->store()->ForgetSessionProfile(session);
      srv->store()->ForgetNote(vendor, session);
      result = R"({"deleted":true})";
    }
    ctx.Cancel();
    EndDelete(vendor, session);
    (void)self->post(ResponseFrame(id, err, result, std::nullopt));
    ap.pumps.Done();
  }).detach();
  return false;
}

}  // namespace rorara::server
