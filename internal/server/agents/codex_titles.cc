// Codex thread names follow pane titles. The app server refuses to name a thread whose
// rollout is still empty, so an early title stays pending, one per pane, and is pushed again
// with a doubling wait; a newer title supersedes it, and a push that never lands tells the
// person in the pane's log how to retry.
#include "internal/server/agents/codex_titles.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/agent/codex/saved_sessions.h"
#include "internal/agent/contract.h"
#include "internal/agent/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

constexpr auto kAttemptLimit = std::chrono::seconds(2);
constexpr auto kOverall = std::chrono::seconds(10);
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr int kAttempts = 6;

struct TitleRequest {
  std::string title;
  std::string session_id;
  bool title_set = false;
};

struct Pending {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TitleRequest>> by_pane;
};
Pending& pending() {
  static Pending p;
  return p;
}

bool IsCodexPane(const state::Pane& pane) {
  return pane.agent && pane.agent->vendor == "codex" && !pane.agent->session_id.empty();
}

Error NoNamer() {
  return NewError("Codex session title was not changed: no supported thread namer is installed");
}

// One naming call: the run's live session when it runs the thread, else the adapter.
Error Name(Server& srv, const std::string& pane_id, const std::string& session_id,
           const std::string& title, const Context& ctx) {
  AgentPanes& ap = srv.agents();
  if (std::shared_ptr<AgentRun> run = ap.runIfAny(pane_id)) {
    std::lock_guard sync(run->title_sync);
    if (std::optional<ReservedSend> live = run->sessionWithGen()) {
      auto* namer = dynamic_cast<agent::ThreadNamer*>(live->sess.get());
      if (namer && live->sess->SessionID() == session_id) {
        Error err = namer->SetThreadName(ctx, session_id, title);
        if (!err) return {};
        if (!Is(err, agent::ErrSessionClosed)) {
          return Errorf("Codex session title was not changed: {}", err);
        }
      }
    }
  }
  if (!ap.spawner) return NoNamer();
  auto adapter = ap.spawner->adapterFor("codex");
  auto* namer = adapter.ok() ? dynamic_cast<agent::ThreadNamer*>(*adapter) : nullptr;
  if (!namer) return NoNamer();
  if (Error err = namer->SetThreadName(ctx, session_id, title)) {
    return Errorf("Codex session title was not changed: {}", err);
  }
  return {};
}

// Whether req is still the pane's pending push and matches the pane as stored.
bool Current(Server& srv, const std::string& pane_id, const std::shared_ptr<TitleRequest>& req) {
  {
    std::lock_guard lock(pending().mu);
    auto it = pending().by_pane.find(pane_id);
    if (it == pending().by_pane.end() || it->second != req) return false;
  }
  std::optional<state::Pane> pane = srv.store()->GetPane(pane_id);
  return pane && IsCodexPane(*pane) && pane->agent->session_id == req->session_id &&
         pane->title == req->title && pane->title_set == req->title_set;
}

void Drop(const std::string& pane_id, const std::shared_ptr<TitleRequest>& req) {
  std::lock_guard lock(pending().mu);
  auto it = pending().by_pane.find(pane_id);
  if (it != pending().by_pane.end() && it->second == req) pending().by_pane.erase(it);
}

void PushDeferred(Server* srv, std::string pane_id, std::shared_ptr<TitleRequest> req) {
  const auto deadline = std::chrono::steady_clock::now() + kOverall;
  auto wait = std::chrono::nanoseconds(kFirstBackoff);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Error err;
    {
      auto lock = srv->panes().renameLock(pane_id, srv->store()->GetPane(pane_id).has_value());
      std::lock_guard hold(*lock);
      if (!Current(*srv, pane_id, req)) return;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return;
      Context ctx = Context::Background().WithTimeout(
          std::min<std::chrono::nanoseconds>(left, kAttemptLimit));
      err = Name(*srv, pane_id, req->session_id, req->title, ctx);
      ctx.Cancel();
      if (!err) {
        Drop(pane_id, req);
        return;
      }
      if (!Current(*srv, pane_id, req)) return;
    }
    const bool not_ready = CodexRolloutNotReady(err);
    if (not_ready && attempt < kAttempts - 1 &&
        std::chrono::steady_clock::now() + wait < deadline) {
      std::this_thread::sleep_for(wait);
      wait *= 2;
      continue;
    }
    // A lasting failure: the title stays the daemon's; the person is told how to retry.
    if (!not_ready) Drop(pane_id, req);
    if (std::shared_ptr<AgentRun> run = srv->agents().runIfAny(pane_id)) {
      agent::Event ev;
      ev.type = "session.error";
      ev.at = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
      ev.fatal = false;
      ev.message =
          "The title is saved in Kevro, but Codex could not save it yet. Rename the session to "
          "retry. " +
          err.text();
      run->log->Append(std::move(ev));
    }
    return;
  }
}

}  // namespace

bool CodexRolloutNotReady(const Error& err) { return agent::codex::IsRolloutNotReady(err); }

Error SyncCodexTitle(Server& srv, const state::Pane& pane, const std::string& name) {
  if (!IsCodexPane(pane)) return {};
  Context ctx = Context::Background().WithTimeout(kAttemptLimit);
  Error err = Name(srv, pane.id, pane.agent->session_id, name, ctx);
  ctx.Cancel();
  return err;
}

void DeferCodexTitle(Server& srv, const state::Pane& pane) {
  if (!IsCodexPane(pane) || pane.title.empty()) return;
  auto req = std::make_shared<TitleRequest>(
      TitleRequest{pane.title, pane.agent->session_id, pane.title_set});
  {
    std::lock_guard lock(pending().mu);
    pending().by_pane[pane.id] = req;
  }
  AgentPanes& ap = srv.agents();
  ap.pumps.Add();
  std::thread([srv = &srv, &ap, id = pane.id, req] {
    PushDeferred(srv, id, req);
    ap.pumps.Done();
  }).detach();
}

void ClearCodexTitle(const std::string& pane_id) {
  std::lock_guard lock(pending().mu);
  pending().by_pane.erase(pane_id);
}

}  // namespace rorara::server
