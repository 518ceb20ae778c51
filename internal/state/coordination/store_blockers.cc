// Blockers: a dependent session declares the sessions it waits for; once its turn has ended
// it is held, and released exactly once when every pending blocker is settled and not
// snoozed.
#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/pane_backup.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool Satisfied(const Pane* p) { return p && p->settled && p->snoozed_until == 0; }

}  // namespace

int BlockerIndex(const std::vector<Blocker>& list, std::string_view id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].pane_id == id) return static_cast<int>(i);
  }
  return -1;
}

bool HasPendingBlocker(const std::vector<Blocker>& list, std::string_view id) {
  int i = BlockerIndex(list, id);
  return i >= 0 && list[i].state == "pending";
}

int64_t PendingCount(const std::vector<Blocker>& list) {
  return std::count_if(list.begin(), list.end(),
                       [](const Blocker& b) { return b.state == "pending"; });
}

std::vector<Blocker> LoadBlockers(const std::vector<Blocker>& stored, std::string_view own_id) {
  std::vector<Blocker> out;
  std::set<std::string_view> taken;
  for (const Blocker& b : stored) {
    if (out.size() >= static_cast<size_t>(kMaxBlockers)) break;
    if (b.pane_id.empty() || b.pane_id == own_id || taken.count(b.pane_id)) continue;
    if (b.state != "pending" && b.state != "released") continue;
    taken.insert(b.pane_id);
    Blocker kept = b;
    kept.by = b.by == "agent" ? "agent" : "user";
    kept.satisfied = false;
    kept.unavailable = false;
    out.push_back(std::move(kept));
  }
  return out;
}

std::string LoadBlockHold(std::string_view stored, const std::vector<Blocker>& list) {
  // No turn runs after a restart: a hold that waited for its turn to end is armed at once.
  if (stored == "holding" || PendingCount(list) > 0) return "holding";
  return "";
}

void FillBlocks(State& s) {
  PaneIndex index(s);
  ForEachPane(s, [&](Pane& p) {
    p.blocks.clear();
    p.block_hold_view.reset();
  });
  ForEachPane(s, [&](Pane& p) {
    if (p.blocked_by.empty() && p.block_hold.empty()) return;
    int64_t remaining = 0;
    for (Blocker& b : p.blocked_by) {
      Pane* blocker = index.Find(b.pane_id);
      b.unavailable = blocker == nullptr;
      b.satisfied = Satisfied(blocker);
      if (b.state != "pending") continue;
      if (!b.satisfied) ++remaining;
      if (blocker) blocker->blocks.push_back(p.id);
    }
    if (!p.block_hold.empty()) p.block_hold_view = BlockHold{"blockers", p.block_hold, remaining};
  });
}

bool Store::blockerSatisfiedLocked(std::string_view id) const {
  return Satisfied(findPaneLocked(id));
}

Result<Store::BlockPair> Store::blockCheckLocked(std::string_view dependent_id,
                                                 std::string_view blocker_id) {
  if (dependent_id == blocker_id) return ErrBlockSelf;
  ASSIGN_OR_RETURN(PaneRef dep_ref, paneLocked(dependent_id));
  ASSIGN_OR_RETURN(PaneRef blocker_ref, paneLocked(blocker_id));
  Pane& dep = *dep_ref.pane;
  Pane& blocker = *blocker_ref.pane;
  if (!DrivenSession(dep)) return NotASessionError(dep.id);
  if (!blocker.IsAgent()) return NotASessionError(blocker.id);  // an observed agent may block
  if (HasPendingBlocker(dep.blocked_by, blocker.id)) {
    return NewAwaitError(
        fmt::format("this session is already blocked by the session in pane {}", blocker.id),
        ErrInvalidState);
  }
  if (blocker.awaited_by == dep.id || (blocker.conn && blocker.conn->parent == dep.id)) {
    return NewAwaitError(fmt::format("the session in pane {} is already a sub-session of this "
                                     "session; a session cannot be both a sub-session and a "
                                     "blocker of the same session",
                                     blocker.id),
                         ErrInvalidState);
  }
  if (waitsAnyLocked(blocker.id, dep.id)) {
    return NewAwaitError(fmt::format("the session in pane {} already waits for this session, "
                                     "directly or through other sessions; blocking on it would be "
                                     "a cycle",
                                     blocker.id),
                         ErrInvalidState);
  }
  // A released entry for the same blocker counts as listed: re-adding it never meets the cap.
  if (BlockerIndex(dep.blocked_by, blocker.id) < 0 &&
      dep.blocked_by.size() >= static_cast<size_t>(kMaxBlockers)) {
    return ErrBlockCap;
  }
  return BlockPair{&dep, &blocker};
}

Result<BlockAdd> Store::CheckBlocker(const std::string& dependent_id,
                                     const std::string& blocker_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(BlockPair pair,
                   const_cast<Store*>(this)->blockCheckLocked(dependent_id, blocker_id));
  return BlockAdd{pair.blocker->title, blockerSatisfiedLocked(pair.blocker->id)};
}

Result<BlockAdd> Store::AddBlocker(const std::string& dependent_id, const std::string& blocker_id,
                                   const std::string& by, bool turn_running, SystemTime now) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(BlockPair pair, blockCheckLocked(dependent_id, blocker_id));
  Pane& dep = *pair.dependent;
  bool settled = blockerSatisfiedLocked(pair.blocker->id);
  Blocker entry;
  entry.pane_id = pair.blocker->id;
  entry.title = pair.blocker->title;
  entry.by = by == "agent" ? "agent" : "user";
  entry.at = UnixMilli(now);
  entry.state = settled ? "released" : "pending";
  PaneBackup backup;
  backup.Keep(dep);
  std::vector<Blocker> next;
  for (const Blocker& b : dep.blocked_by) {
    if (b.pane_id != entry.pane_id) next.push_back(b);
  }
  next.push_back(std::move(entry));
  dep.blocked_by = std::move(next);
  if (!settled && dep.block_hold.empty()) dep.block_hold = turn_running ? "pending" : "holding";
  std::string title = pair.blocker->title;
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return BlockAdd{std::move(title), settled};
}

Result<bool> Store::RemoveBlocker(const std::string& dependent_id, const std::string& blocker_id,
                                  bool by_agent) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(dependent_id));
  Pane& dep = *ref.pane;
  int i = BlockerIndex(dep.blocked_by, blocker_id);
  if (i < 0) {
    return NewAwaitError(
        fmt::format("this session is not blocked by the session in pane {}", blocker_id),
        ErrInvalidState);
  }
  // An agent may undo only what it set itself.
  if (by_agent && dep.blocked_by[i].by == "user") return ErrBlockUserOwned;
  bool was_pending = dep.blocked_by[i].state == "pending";
  PaneBackup backup;
  backup.Keep(dep);
  std::vector<Blocker> next = dep.blocked_by;
  next.erase(next.begin() + i);
  dep.blocked_by = std::move(next);
  if (dep.block_hold == "pending" && PendingCount(dep.blocked_by) == 0) dep.block_hold.clear();
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return was_pending;
}

bool Store::ArmBlockHold(const std::string& dependent_id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(dependent_id);
  if (!p) return false;
  std::string wanted = PendingCount(p->blocked_by) > 0 ? "holding"
                       : p->block_hold == "pending"    ? ""
                                                       : p->block_hold;
  if (wanted == p->block_hold) return false;
  p->block_hold = std::move(wanted);
  commitOutsideFactLocked("block hold");
  return true;
}

std::vector<std::string> Store::BlockHeldSessions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  ForEachPane(state_, [&](const Pane& p) {
    if (p.block_hold == "holding") out.push_back(p.id);
  });
  return out;
}

std::optional<std::vector<BlockResult>> Store::blockReadyLocked(const Pane& dep) const {
  if (dep.block_hold != "holding" || dep.status != "running" || running_frozen_ || !dep.agent) {
    return std::nullopt;
  }
  std::vector<BlockResult> results;
  for (const Blocker& b : dep.blocked_by) {
    if (b.state == "released") continue;
    const Pane* blocker = findPaneLocked(b.pane_id);
    if (!Satisfied(blocker)) return std::nullopt;
    BlockResult r;
    r.pane_id = b.pane_id;
    r.title = blocker->title;
    r.settled = true;
    if (blocker->report) {
      r.report_status = blocker->report->status;
      r.report_summary = blocker->report->summary;
    }
    results.push_back(std::move(r));
  }
  return results;
}

bool Store::BlockReleaseReady(const std::string& dependent_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(dependent_id);
  return p && blockReadyLocked(*p).has_value();
}

Result<std::optional<BlockClaim>> Store::ClaimBlockRelease(const std::string& dependent_id,
                                                           const BlockCompose& compose) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(dependent_id);
  if (!p) return std::optional<BlockClaim>();
  auto results = blockReadyLocked(*p);
  if (!results) return std::optional<BlockClaim>();
  BlockClaim claim{p->id, std::move(*results), std::nullopt};
  if (compose) claim.queued = compose(claim.results);
  PaneBackup backup;
  backup.Keep(*p);
  std::vector<Blocker> released = p->blocked_by;
  for (Blocker& b : released) b.state = "released";
  p->blocked_by = std::move(released);
  // Cleared in the step that saves: a second claim finds no hold.
  p->block_hold.clear();
  if (claim.queued) {
    p->agent->held.push_back(*claim.queued);
    p->agent->queued = QueuedFromHeld(p->agent->held);
  }
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return std::optional<BlockClaim>(std::move(claim));
}

}  // namespace rorara::state
