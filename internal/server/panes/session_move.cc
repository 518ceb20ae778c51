// A session's move to another folder. The turn-end half stops the CLI under a move claim (the
// prompts sent meanwhile wait for the next CLI) and restarts it; the start applies the move,
// so a move still pending when the daemon stopped is applied at the next start too.
#include "internal/server/panes/session_move.h"
#include "internal/server/sessions/awaits.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "internal/agent/log.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/fsutil/paths.h"
#include "internal/git/runner.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr std::string_view kGone = "is gone";
constexpr std::string_view kUnknown = "is not a worktree this session holds";

// git lists a worktree at dir, spelled the same, in the repository of the workspace folder.
bool heldWorktreeStands(const std::string& workspace_dir, const std::string& dir) {
  auto out = git::runGitTimeout(Context::Background(), std::chrono::seconds(30), workspace_dir,
                                {"worktree", "list", "--porcelain"});
  if (!out.ok()) return false;
  for (std::string_view rest = *out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("worktree ") && line.substr(9) == dir) return true;
  }
  return false;
}

// The branch of the worktree recorded at dir in the pane's workspace, when any.
std::string branchAt(Server& srv, const std::string& pane_id, const std::string& dir) {
  const std::string ws = srv.store()->WorkspaceIDForPane(pane_id).first;
  for (const state::Workspace& w : srv.store()->SnapshotRev().state.workspaces) {
    if (w.id != ws) continue;
    for (const state::Worktree& wt : w.worktrees) {
      if (wt.removed_at == 0 && wt.path == dir) return wt.branch;
    }
  }
  return "";
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Clears the pending move; the pane as it now stands and the note for its chat.
AppliedMove dropMove(Server& srv, std::string_view reason, const state::Pane& pane) {
  if (Error err = srv.store()->SetPaneMove(pane.id, "")) {
    Logf("kevro: agent pane {}: dropping the move to {}: {}", pane.id, pane.move_to, err);
  }
  AppliedMove out{srv.store()->GetPane(pane.id).value_or(pane), ""};
  out.note = fmt::format("Session stays in {}: the directory it was to move to, {}, {}",
                         out.pane.cwd, pane.move_to, reason);
  return out;
}

void noteInChat(Server& srv, const std::shared_ptr<AgentRun>& run, const std::string& note) {
  run->log->Append(SessionNote(note));
  srv.broadcastState();
}

bool restartMovedPane(Server& srv, const std::shared_ptr<AgentRun>& run) {
  AgentPanes& agents = srv.agents();
  auto pane = srv.store()->GetPane(run->pane_id);
  if (!pane || srv.shuttingDown()) {
    run->endStart();
    return false;
  }
  Error err = agents.restartRefusal(*pane);
  if (err) {
    run->endStart();
    agents.publishQueued(run);
  } else {
    auto restarted = agents.restartClaimed(run, run->pane_id);
    if (restarted.ok()) return true;
    err = restarted.error();
  }
  Logf("kevro: agent pane {}: restart for the move: {}", run->pane_id, err);
  // A provider update hold, once built, gives back its own note instead.
  noteInChat(srv, run,
             "The session was stopped to move it and could not be started again: " + err.text() +
                 ". Restart the pane to bring it back.");
  return false;
}

bool movePane(Server& srv, const std::shared_ptr<AgentRun>& run, uint64_t gen) {
  if (srv.shuttingDown()) return false;
  auto pane = srv.store()->GetPane(run->pane_id);
  if (!pane || pane->move_to.empty()) return false;
  const std::string from = pane->cwd, to = pane->move_to;
  // The worktree locks of both folders are taken here once managed worktrees exist.
  pane = srv.store()->GetPane(run->pane_id);
  if (!pane || pane->cwd != from || pane->move_to != to) return false;
  std::string_view reason;
  if (!IsFolder(to)) {
    reason = kGone;
  } else if (!moveTargetKnown(srv, pane->id, to)) {
    reason = kUnknown;
  }
  if (!reason.empty()) {
    AppliedMove dropped = dropMove(srv, reason, *pane);
    if (run->isGeneration(gen)) noteInChat(srv, run, dropped.note);
    return false;
  }
  auto begun = run->beginMoveKill(gen);
  if (!begun) return false;  // busy: the move waits for the next turn end
  AgentPanes& agents = srv.agents();
  if (Error err = agents.closeAndAwaitExit(run, begun->mark, begun->sess)) {
    Logf("kevro: agent pane {}: the move to {} waits for the next turn: {}", run->pane_id, to,
         err);
    for (agent::UserMessage& msg : run->abortMoveKill(begun->mark)) {
      AgentSendOpts opts;
      opts.hold_for_move = true;
      agents.deliver(run, std::move(msg), opts);
    }
    agents.publishQueued(run);
    return false;
  }
  return restartMovedPane(srv, run);
}

}  // namespace

bool moveTargetKnown(Server& srv, const std::string& pane_id, const std::string& dir) {
  state::StateSnapshot snap = srv.store()->SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    for (const state::Worktree& wt : w.worktrees) {
      if (wt.removed_at != 0 || !std::any_of(wt.users.begin(), wt.users.end(), [&](const auto& u) {
            return u.pane_id == pane_id;
          })) {
        continue;
      }
      if (wt.path != dir) continue;
      // The worktree the session holds counts only while git still lists it there.
      return !w.cwd.empty() && heldWorktreeStands(w.cwd, dir);
    }
  }
  for (const state::Workspace& w : snap.state.workspaces) {
    if (!w.cwd.empty() && fsutil::CleanPath(w.cwd) == dir) return true;
  }
  return false;
}

AppliedMove applyPendingMove(Server& srv, const state::Pane& pane) {
  if (pane.move_to.empty()) return {pane, ""};
  if (!IsFolder(pane.move_to)) return dropMove(srv, kGone, pane);
  if (!moveTargetKnown(srv, pane.id, pane.move_to)) return dropMove(srv, kUnknown, pane);
  auto moved = srv.store()->ApplyPaneMove(pane.id);
  if (!moved.ok()) {
    Logf("kevro: agent pane {}: moving to {}: {}", pane.id, pane.move_to, moved.error());
    return {pane, ""};
  }
  if (!*moved) return {srv.store()->GetPane(pane.id).value_or(pane), ""};
  // The worktree cleanup is kicked here once it exists.
  const std::string& cwd = (*moved)->cwd;
  if (std::string branch = branchAt(srv, pane.id, cwd); !branch.empty()) {
    return {**moved, fmt::format("Session now runs in worktree {} ({})", branch, cwd)};
  }
  return {**moved, "Session now runs in " + cwd};
}

bool startPaneMove(Server& srv, const std::shared_ptr<AgentRun>& run) {
  auto pane = srv.store()->GetPane(run->pane_id);
  if (!pane || pane->move_to.empty()) return false;
  auto live = run->sessionWithGen();
  if (!live) return false;
  AgentPanes& agents = srv.agents();
  agents.pumps.Add();
  std::thread([&srv, run, gen = live->gen] {
    auto leave = srv.nativeAdmission().enterFlag(false);
    if (leave.ok()) {
      if (movePane(srv, run, gen)) srv.broadcastState();
      (*leave)();
    }
    // The turn end's await step, which the move held back: a wait begun in the turn now holds
    // the next one. Schedules heard the turn's end already; babysit watches do not exist yet.
    awaitTurnEnded(srv, run->pane_id);
    srv.agents().pumps.Done();
  }).detach();
  return true;
}

}  // namespace rorara::server
