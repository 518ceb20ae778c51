// Succession: a session hands its place in the session trees to a successor it spawned. The
// successor takes the source's position towards its parent and towards its own children; the
// source keeps everything else, marked as succeeded.
#include <algorithm>

#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/pane_backup.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

Error SucceedError(std::string msg, const Error& kind = ErrInvalidState) {
  return NewAwaitError(std::move(msg), kind);
}

bool SpawnedBy(const Tab& tab, std::string_view source, std::string_view successor) {
  return std::any_of(tab.session_receipts.begin(), tab.session_receipts.end(),
                     [&](const SessionReceipt& r) {
                       return r.operation == "spawn" && r.pane_id == successor &&
                              r.caller == source && r.completed;
                     });
}

bool Connected(const Pane& p) { return p.conn && !p.conn->parent.empty(); }

}  // namespace

Result<Store::SucceedPair> Store::succeedCheckLocked(std::string_view source_id,
                                                     std::string_view successor_id) {
  if (source_id == successor_id) {
    return SucceedError("a session cannot succeed itself", ErrBadRequest);
  }
  ASSIGN_OR_RETURN(PaneRef source_ref, paneLocked(source_id));
  ASSIGN_OR_RETURN(PaneRef successor_ref, paneLocked(successor_id));
  Pane& source = *source_ref.pane;
  Pane& successor = *successor_ref.pane;
  if (!DrivenSession(source)) return NotASessionError(source.id);
  if (!DrivenSession(successor)) return NotASessionError(successor.id);
  if (source.succeeded_by == successor.id) return SucceedPair{&source, &successor, true};
  if (!source.succeeded_by.empty()) {
    return SucceedError(fmt::format(
        "this session already handed its place to the session in pane {}", source.succeeded_by));
  }
  if (!successor.succeeds.empty()) {
    return SucceedError(
        fmt::format("the session in pane {} already continues the session in pane {}", successor.id,
                    successor.succeeds));
  }
  if (!successor.succeeded_by.empty()) {
    return SucceedError(
        fmt::format("the session in pane {} already handed its own place to the session in pane {}",
                    successor.id, successor.succeeded_by));
  }
  if (!SpawnedBy(*successor_ref.tab, source.id, successor.id)) {
    return SucceedError(
        fmt::format("pane {} was not started by this session with session_spawn; "
                    "only a session this one started can take its place",
                    successor.id));
  }
  if (successor.status != "running") {
    return SucceedError(
        fmt::format("the session in pane {} is not running; only a running or idle "
                    "successor can take this session's place",
                    successor.id));
  }
  if (!successor.awaited_by.empty()) {
    return SucceedError(
        fmt::format("the session in pane {} is waited for by the session in pane "
                    "{}; start a successor without await",
                    successor.id, successor.awaited_by));
  }
  if (Connected(successor)) {
    return SucceedError(
        fmt::format("the session in pane {} is already a sub-session of the session "
                    "in pane {}; a successor takes this session's parent, so it "
                    "cannot have one",
                    successor.id, successor.conn->parent));
  }
  if (source.awaiting && successor.awaiting) {
    return SucceedError(
        fmt::format("the session in pane {} already waits for sessions of its own, "
                    "so it cannot also take over what this session waits for",
                    successor.id));
  }
  if (!source.agent->held.empty() || !source.agent->queued.empty()) {
    return SucceedError(
        "this session has messages waiting in its queue; let them arrive, then hand over");
  }
  if (succeedCycleLocked(source, successor)) {
    return SucceedError(
        fmt::format("the session in pane {} sits above this session, directly or "
                    "through other sessions; taking this session's place would be "
                    "a cycle",
                    successor.id));
  }
  return SucceedPair{&source, &successor, false};
}

bool Store::succeedCycleLocked(const Pane& source, const Pane& successor) const {
  // The successor sits above the source through its waiting parents and connections.
  return waitsAnyLocked(successor.id, source.id, /*blockers=*/false);
}

Succession Store::successionLocked(Pane& source, Pane& successor) {
  Succession d;
  d.source = source.id;
  d.successor = successor.id;
  if (Connected(source)) d.parent = source.conn->parent;
  AwaitPair pair = awaitPairLocked(source.id);
  if (!pair.err) {
    d.waited_for_by = pair.parent->id;
    if (d.parent.empty()) d.parent = d.waited_for_by;
  }
  if (!source.linked_to.empty() && source.linked_to != d.parent &&
      source.linked_to != successor.id) {
    d.linked_parent = source.linked_to;
  }
  ForEachPane(state_, [&](const Pane& p) {
    if (&p == &successor) return;
    if ((Connected(p) && p.conn->parent == source.id) || p.awaited_by == source.id) {
      d.children.push_back(p.id);
    } else if (p.linked_to == source.id) {
      d.linked_children.push_back(p.id);
    }
  });
  d.waits_for = source.awaiting ? static_cast<int64_t>(source.awaiting->children.size()) : 0;
  return d;
}

void Store::moveParentLocked(Pane& source, Pane& successor) {
  if (Connected(source)) {
    successor.conn = source.conn;
    source.conn.reset();
    source.question_for.clear();
  }
  if (!source.linked_to.empty()) {
    successor.linked_to = source.linked_to;
    source.linked_to.clear();
  }
  if (source.report) {
    const std::string& to = source.report->parent_id;
    bool ours = (Connected(successor) && successor.conn->parent == to) ||
                (!successor.linked_to.empty() && successor.linked_to == to) ||
                (!source.awaited_by.empty() && source.awaited_by == to);
    if (ours) {
      successor.report = source.report;
      source.report->sealed = true;  // the source can no longer report to that parent
    }
  }
  if (source.assignment_state) {
    successor.assignment_state = std::move(source.assignment_state);
    source.assignment_state.reset();
  }
  AwaitPair pair = awaitPairLocked(source.id);
  if (pair.err) return;
  Await next = *pair.parent->awaiting;
  for (AwaitChild& c : next.children) {
    if (c.pane_id != source.id) continue;
    c.pane_id = successor.id;
    if (!successor.title.empty()) c.title = successor.title;
    break;
  }
  pair.parent->awaiting = std::move(next);
  successor.awaited_by = pair.parent->id;
  source.awaited_by.clear();
}

void Store::moveChildrenLocked(Pane& source, Pane& successor, bool successor_turn_running) {
  ForEachPane(state_, [&](Pane& p) {
    if (&p == &successor) return;
    if (Connected(p) && p.conn->parent == source.id) p.conn->parent = successor.id;
    if (p.linked_to == source.id) p.linked_to = successor.id;
    if (p.awaited_by == source.id) p.awaited_by = successor.id;
    if (p.report && p.report->parent_id == source.id) {
      ChildReport moved = *p.report;
      moved.parent_id = successor.id;
      p.report = std::move(moved);
    }
  });
  if (source.awaiting) {
    Await taken = *source.awaiting;
    taken.state = successor_turn_running ? "pending" : "holding";
    successor.awaiting = std::move(taken);
    source.awaiting.reset();
  }
}

Result<SuccessionCheck> Store::CheckSucceed(const std::string& source_id,
                                            const std::string& successor_id) const {
  std::lock_guard lock(mu_);
  Store* self = const_cast<Store*>(this);
  ASSIGN_OR_RETURN(SucceedPair pair, self->succeedCheckLocked(source_id, successor_id));
  if (pair.already) return SuccessionCheck{Succession{source_id, successor_id}, true};
  return SuccessionCheck{self->successionLocked(*pair.source, *pair.successor), false};
}

Result<SuccessionCheck> Store::Succeed(const std::string& source_id,
                                       const std::string& successor_id,
                                       bool successor_turn_running) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(SucceedPair pair, succeedCheckLocked(source_id, successor_id));
  if (pair.already) return SuccessionCheck{Succession{source_id, successor_id}, true};
  Succession d = successionLocked(*pair.source, *pair.successor);
  // Many panes move at once: a failed save puts the whole state back.
  RETURN_IF_ERROR(commitRollbackLocked([&]() -> Error {
    moveParentLocked(*pair.source, *pair.successor);
    moveChildrenLocked(*pair.source, *pair.successor, successor_turn_running);
    pair.source->succeeded_by = pair.successor->id;
    pair.successor->succeeds = pair.source->id;
    return {};
  }));
  return SuccessionCheck{std::move(d), false};
}

std::string Store::SuccessorOf(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(pane_id);
  return p ? p->succeeded_by : "";
}

}  // namespace rorara::state
