// Awaits between sessions: a parent waits for its children and is resumed exactly once when
// every child has resolved; the person can stop the wait early. Removing panes closes the
// entries of removed children.
#include <algorithm>
#include <set>

#include "internal/base/log.h"
#include "internal/state/model.h"
#include "internal/state/pane_backup.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

// The entry for a child: the first whose pane id matches, or none.
AwaitChild* EntryIn(Await& a, std::string_view id) {
  for (AwaitChild& c : a.children) {
    if (c.pane_id == id) return &c;
  }
  return nullptr;
}
const AwaitChild* EntryIn(const Await& a, std::string_view id) {
  return EntryIn(const_cast<Await&>(a), id);
}
AwaitChild* ChildEntry(std::optional<Await>& a, std::string_view id) {
  return a ? EntryIn(*a, id) : nullptr;
}
const AwaitChild* ChildEntry(const std::optional<Await>& a, std::string_view id) {
  return a ? EntryIn(*a, id) : nullptr;
}

bool AllResolved(const Await& a) {
  return std::none_of(a.children.begin(), a.children.end(),
                      [](const AwaitChild& c) { return c.status == "running"; });
}

std::vector<AwaitResult> ResultsOf(const Await& a) {
  std::vector<AwaitResult> out;
  out.reserve(a.children.size());
  for (const AwaitChild& c : a.children) {
    out.push_back({c.pane_id, c.title, c.status, c.by, c.result});
  }
  return out;
}

}  // namespace

Error NewAwaitError(std::string msg, const Error& kind) {
  return MakeError(std::move(msg), {kind});
}

Error NotASessionError(std::string_view pane_id) {
  return NewAwaitError(fmt::format("pane {} is not a Claude or Codex session Kevro runs", pane_id),
                       ErrInvalidState);
}

bool DrivenSession(const Pane& p) { return p.IsAgent() && !p.agent->observed; }

int64_t AttemptOf(const AwaitChild& c) { return std::max<int64_t>(1, c.attempt); }

std::optional<ChildReport> SealedFor(const std::optional<ChildReport>& report,
                                     std::string_view parent) {
  if (!report || report->parent_id != parent || report->sealed) return report;
  ChildReport sealed = *report;
  sealed.sealed = true;
  return sealed;
}

Error Store::linkChildLocked(Pane& parent, const AwaitLink& link, Pane& child) {
  if (!parent.IsAgent()) {
    return Errorf("pane {} is not an agent pane: {}", link.parent, ErrBadRequest);
  }
  Await await = parent.awaiting.value_or(Await{});
  if (await.children.size() >= kMaxAwaitChildren) return ErrAwaitCap;
  AwaitChild c;
  c.pane_id = child.id;
  c.title = !link.title.empty() ? link.title : child.title;
  c.status = "running";
  c.attempt = 1;
  c.assignment = link.assignment;
  c.revision = link.revision;
  await.state = "pending";
  await.children.push_back(std::move(c));
  parent.awaiting = std::move(await);
  int64_t now = nowMs();
  child.awaited_by = parent.id;
  child.linked_to = parent.id;
  child.assignment_state = StartAssignment(nullptr, 1, link.scope, now);
  child.conn = PaneConn{parent.id, "session_spawn", now};
  return {};
}

Store::AwaitPair Store::awaitPairLocked(std::string_view child_id) {
  AwaitPair pair;
  auto ref = paneLocked(child_id);
  if (!ref.ok()) {
    pair.err = ref.error();
    return pair;
  }
  pair.child = ref->pane;
  Pane* parent = pair.child->awaited_by.empty() ? nullptr : findPaneLocked(pair.child->awaited_by);
  AwaitChild* entry = parent ? ChildEntry(parent->awaiting, child_id) : nullptr;
  if (!entry) {
    pair.err = ErrAwaitNotLinked;
    return pair;
  }
  pair.parent = parent;
  pair.entry = entry;
  return pair;
}

bool Store::ArmAwaitHold(const std::string& parent_id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(parent_id);
  if (!p || !p->awaiting || p->awaiting->state != "pending") return false;
  p->awaiting->state = "holding";
  commitOutsideFactLocked("await hold");
  return true;
}

Result<std::optional<AwaitClaim>> Store::ClaimAwaitResume(const std::string& parent_id,
                                                          const AwaitCompose& compose) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(parent_id);
  if (!p || !p->awaiting || p->awaiting->state != "holding" || !AllResolved(*p->awaiting) ||
      p->status != "running" || running_frozen_) {
    return std::optional<AwaitClaim>();
  }
  return takeAwaitLocked(*p, compose, false);
}

Result<std::optional<AwaitClaim>> Store::ReleaseAwait(const std::string& parent_id,
                                                      const AwaitCompose& compose) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(parent_id);
  if (!p || !p->awaiting) return std::optional<AwaitClaim>();
  // A parent that does not run cannot take a resume message now.
  bool can_resume = p->status == "running" && !running_frozen_;
  return takeAwaitLocked(*p, can_resume ? compose : AwaitCompose(), true);
}

Result<std::optional<AwaitClaim>> Store::takeAwaitLocked(Pane& parent, const AwaitCompose& compose,
                                                         bool release) {
  AwaitClaim claim;
  claim.parent = parent.id;
  claim.results = ResultsOf(*parent.awaiting);
  if (compose && parent.agent) claim.queued = compose(claim.results);

  PaneBackup backup;
  backup.Keep(parent);
  Await block = *parent.awaiting;
  std::vector<Pane*> unlinked;
  for (const AwaitChild& c : block.children) {
    Pane* child = findPaneLocked(c.pane_id);
    if (child && child->awaited_by == parent.id &&
        std::find(unlinked.begin(), unlinked.end(), child) == unlinked.end()) {
      backup.Keep(*child);
      unlinked.push_back(child);
    }
  }
  parent.awaiting.reset();
  if (release) cutLinksToLocked(parent.id, backup);

  std::string delivery = claim.queued ? "resume" : "dropped";
  std::string reason = claim.queued ? "" : "stopped";
  for (Pane* child : unlinked) {
    child->awaited_by.clear();
    const AwaitChild* entry = EntryIn(block, child->id);
    if (entry && entry->status != "running") {
      child->report = TakenReport(child->report ? &*child->report : nullptr, parent.id, *entry,
                                  delivery, reason);
    } else if (release) {
      child->report = SealedFor(child->report, parent.id);
    }
  }
  if (claim.queued) {
    parent.agent->held.push_back(*claim.queued);
    parent.agent->queued = QueuedFromHeld(parent.agent->held);
  }
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return std::optional<AwaitClaim>(std::move(claim));
}

Error Store::DropAwaitLink(const std::string& child_id) {
  std::lock_guard lock(mu_);
  AwaitPair pair = awaitPairLocked(child_id);
  if (pair.err) return pair.err;
  return unlinkChildLocked(*pair.parent, *pair.child, true);
}

Error Store::unlinkChildLocked(Pane& parent, Pane& child, bool cut_link) {
  PaneBackup backup;
  backup.Keep(parent);
  backup.Keep(child);
  Await next{parent.awaiting->state, {}};
  for (const AwaitChild& c : parent.awaiting->children) {
    if (c.pane_id != child.id) next.children.push_back(c);
  }
  if (next.children.empty()) {
    parent.awaiting.reset();
  } else {
    parent.awaiting = std::move(next);
  }
  child.awaited_by.clear();
  child.report = SealedFor(child.report, parent.id);
  if (cut_link) {
    if (child.linked_to == parent.id) child.linked_to.clear();
    if (child.conn && child.conn->parent == parent.id) {
      child.conn.reset();
      child.question_for.clear();
      child.assignment_state = DisconnectedAssignment(
          child.assignment_state ? &*child.assignment_state : nullptr, nowMs());
    }
  }
  return commitPanesLocked(backup);
}

std::vector<std::string> Store::AwaitParentsNaming(const std::string& child_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  ForEachPane(state_, [&](const Pane& p) {
    if (ChildEntry(p.awaiting, child_id)) out.push_back(p.id);
  });
  return out;
}

void Store::resolveRemovedLocked(const std::set<std::string>& removed, int64_t now_ms) {
  if (removed.empty()) return;
  ForEachPane(state_, [&](Pane& p) {
    if (removed.count(p.awaited_by)) p.awaited_by.clear();
    if (removed.count(p.linked_to)) p.linked_to.clear();
    if (p.conn && removed.count(p.conn->parent)) {
      p.conn.reset();
      p.question_for.clear();
      p.assignment_state =
          DisconnectedAssignment(p.assignment_state ? &*p.assignment_state : nullptr, now_ms);
    }
    if (!p.awaiting) return;
    for (AwaitChild& c : p.awaiting->children) {
      if (c.status != "running" || !removed.count(c.pane_id)) continue;
      c.status = "closed";
      c.by.clear();
      c.resolved_at = now_ms;
      c.awaiting_decision = false;
    }
  });
}

// ---- Attaching, detaching and decision marks ------------------------------------------------

Result<Store::AttachCheck> Store::attachCheckLocked(std::string_view parent_id,
                                                    std::string_view child_id) {
  if (parent_id == child_id) return ErrAwaitSelf;
  ASSIGN_OR_RETURN(PaneRef parent_ref, paneLocked(parent_id));
  ASSIGN_OR_RETURN(PaneRef child_ref, paneLocked(child_id));
  Pane& parent = *parent_ref.pane;
  Pane& child = *child_ref.pane;
  if (!DrivenSession(parent)) return NotASessionError(parent.id);
  if (!DrivenSession(child)) return NotASessionError(child.id);
  auto not_running = [&] {
    return NewAwaitError(fmt::format("the session in pane {} is not running; only a running or "
                                     "idle session can be waited for",
                                     child.id),
                         ErrInvalidState);
  };
  if (child.awaited_by == parent.id) {
    if (const AwaitChild* entry = ChildEntry(parent.awaiting, child.id)) {
      if (entry->status == "running") return AttachCheck{&parent, &child, true};
      if (child.status == "running") return AttachCheck{&parent, &child, false};
      return not_running();
    }
  }
  if (!child.awaited_by.empty()) {
    return NewAwaitError(fmt::format("the session in pane {} is already awaited by the session in "
                                     "pane {}; a session has one waiting parent",
                                     child.id, child.awaited_by),
                         ErrInvalidState);
  }
  if (child.status != "running") return not_running();
  if (waitsAnyLocked(child.id, parent.id)) {
    return NewAwaitError(fmt::format("the session in pane {} already waits for this session, "
                                     "directly or through other sessions; waiting for it would be "
                                     "a cycle",
                                     child.id),
                         ErrInvalidState);
  }
  if (HasPendingBlocker(parent.blocked_by, child.id)) {
    return NewAwaitError(fmt::format("the session in pane {} already blocks this session; remove "
                                     "it as a blocker first",
                                     child.id),
                         ErrInvalidState);
  }
  if (parent.awaiting && parent.awaiting->children.size() >= kMaxAwaitChildren) {
    return ErrAwaitCap;
  }
  return AttachCheck{&parent, &child, false};
}

Result<bool> Store::CheckAttachAwait(const std::string& parent_id,
                                     const std::string& child_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(AttachCheck c, const_cast<Store*>(this)->attachCheckLocked(parent_id, child_id));
  return c.already;
}

Result<AwaitAttach> Store::AttachAwaitUndoable(const std::string& parent_id,
                                               const std::string& child_id, bool turn_running,
                                               const std::string& by) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(AttachCheck c, attachCheckLocked(parent_id, child_id));
  if (c.already) return AwaitAttach{true, false, std::nullopt};
  Pane& parent = *c.parent;
  Pane& child = *c.child;
  if (child.awaited_by == parent.id && ChildEntry(parent.awaiting, child.id)) {
    ASSIGN_OR_RETURN(AwaitUndo undo, nextAttemptLocked(parent, child, turn_running));
    return AwaitAttach{false, false, std::move(undo)};
  }
  PaneBackup backup;
  backup.Keep(parent);
  backup.Keep(child);
  int64_t now = nowMs();
  std::optional<ChildReport> report_before = child.report;
  std::optional<AssignmentState> assignment_before = child.assignment_state;
  bool connected = connectLocked(child, parent, ValidLinkBy(by), now);

  Await await = parent.awaiting.value_or(Await{"holding", {}});
  if (turn_running) await.state = "pending";
  int64_t attempt = 1;
  if (child.report && child.report->parent_id == parent.id) {
    attempt = child.report->attempt + 1;
  } else {
    child.report.reset();
  }
  AwaitChild entry;
  entry.pane_id = child.id;
  entry.title = child.title;
  entry.status = "running";
  entry.attached = true;
  entry.attempt = attempt;
  await.children.push_back(std::move(entry));
  parent.awaiting = std::move(await);
  child.awaited_by = parent.id;
  child.assignment_state =
      StartAssignment(assignment_before ? &*assignment_before : nullptr, attempt, "", now);
  RETURN_IF_ERROR(commitPanesLocked(backup));

  AwaitUndo undo;
  undo.parent_ = parent.id;
  undo.child_ = child.id;
  undo.attempt_ = attempt;
  undo.report_ = std::move(report_before);
  undo.assignment_ = std::move(assignment_before);
  undo.started_ = child.assignment_state;
  return AwaitAttach{false, connected, std::move(undo)};
}

Result<AwaitUndo> Store::nextAttemptLocked(Pane& parent, Pane& child, bool turn_running) {
  PaneBackup backup;
  backup.Keep(parent);
  backup.Keep(child);
  std::optional<ChildReport> report_before = child.report;
  std::optional<AssignmentState> assignment_before = child.assignment_state;
  Await next = *parent.awaiting;
  AwaitChild* entry = ChildEntry(parent.awaiting, child.id);
  AwaitChild prev = *entry;
  int64_t attempt = AttemptOf(prev) + 1;
  for (AwaitChild& c : next.children) {
    if (c.pane_id != child.id) continue;
    c.status = "running";
    c.by.clear();
    c.result.clear();
    c.result_bytes = 0;
    c.resolved_at = 0;
    c.awaiting_decision = false;
    c.attempt = attempt;
    break;
  }
  if (turn_running) next.state = "pending";
  if (child.report && child.report->delivery == "pending") {
    ChildReport superseded = *child.report;
    superseded.delivery = "superseded";
    superseded.reason.clear();
    child.report = std::move(superseded);
  }
  parent.awaiting = std::move(next);
  child.assignment_state =
      StartAssignment(assignment_before ? &*assignment_before : nullptr, attempt, "", nowMs());
  RETURN_IF_ERROR(commitPanesLocked(backup));
  AwaitUndo undo;
  undo.parent_ = parent.id;
  undo.child_ = child.id;
  undo.attempt_ = attempt;
  undo.prev_ = std::move(prev);
  undo.report_ = std::move(report_before);
  undo.assignment_ = std::move(assignment_before);
  undo.started_ = child.assignment_state;
  return undo;
}

Error Store::RestoreAwaitAttach(const AwaitUndo& undo) {
  std::lock_guard lock(mu_);
  AwaitPair pair = awaitPairLocked(undo.child_);
  if (pair.err) return pair.err;
  // A report or another attach came in between: nothing is rolled back.
  if (pair.parent->id != undo.parent_ || pair.entry->status != "running" ||
      AttemptOf(*pair.entry) != undo.attempt_) {
    return ErrAwaitNotLinked;
  }
  Pane& parent = *pair.parent;
  Pane& child = *pair.child;
  PaneBackup backup;
  backup.Keep(parent);
  backup.Keep(child);
  Await next{parent.awaiting->state, {}};
  for (const AwaitChild& c : parent.awaiting->children) {
    if (c.pane_id != child.id) {
      next.children.push_back(c);
    } else if (undo.prev_) {
      next.children.push_back(*undo.prev_);
    }
  }
  if (next.children.empty()) {
    parent.awaiting.reset();
  } else {
    parent.awaiting = std::move(next);
  }
  child.report = undo.report_;
  if (std::optional<AssignmentState>(child.assignment_state) == undo.started_) {
    child.assignment_state = undo.assignment_;
  }
  if (!undo.prev_) child.awaited_by.clear();
  return commitPanesLocked(backup);
}

Result<std::string> Store::DetachAwait(const std::string& child_id) {
  std::lock_guard lock(mu_);
  AwaitPair pair = awaitPairLocked(child_id);
  if (pair.err) return pair.err;
  if (!pair.entry->attached) {
    return NewAwaitError(fmt::format("pane {} was started by the session that waits for it; mark "
                                     "it or stop waiting instead",
                                     child_id),
                         ErrInvalidState);
  }
  if (pair.entry->status != "running") {
    return NewAwaitResolvedError(pair.entry->status, pair.entry->by);
  }
  std::string parent = pair.parent->id;
  RETURN_IF_ERROR(unlinkChildLocked(*pair.parent, *pair.child, false));
  return parent;
}

int64_t Store::AwaitAttempt(const std::string& parent_id, const std::string& child_id) const {
  std::lock_guard lock(mu_);
  const Pane* parent = findPaneLocked(parent_id);
  const AwaitChild* entry = parent ? ChildEntry(parent->awaiting, child_id) : nullptr;
  return entry ? AttemptOf(*entry) : 0;
}

AwaitStanding Store::AwaitStandingOf(const std::string& parent_id,
                                     const std::string& child_id) const {
  std::lock_guard lock(mu_);
  const Pane* parent = findPaneLocked(parent_id);
  if (!parent) return AwaitStanding::kNone;
  if (const AwaitChild* entry = ChildEntry(parent->awaiting, child_id)) {
    if (entry->status == "running") return AwaitStanding::kAwaited;
    return entry->by == "agent" ? AwaitStanding::kReported : AwaitStanding::kNone;
  }
  const Pane* child = findPaneLocked(child_id);
  if (child && child->report && child->report->parent_id == parent_id &&
      child->report->by == "agent") {
    return AwaitStanding::kReported;
  }
  return AwaitStanding::kNone;
}

Result<bool> Store::setAwaitDecision(const std::string& parent_id, const std::string& child_id,
                                     bool on, int64_t answer_sent_at_ms) {
  Pane* parent = findPaneLocked(parent_id);
  AwaitChild* entry = parent ? ChildEntry(parent->awaiting, child_id) : nullptr;
  if (!entry || (on && entry->status != "running")) return ErrAwaitNotLinked;
  if (answer_sent_at_ms > 0 && parent->agent) {
    // The child asked again after the answer: the mark stays.
    for (const SessionOrigin& o : parent->agent->origins) {
      if (o.pane_id == child_id && o.kind == "decision_request" && o.sent_at >= answer_sent_at_ms) {
        return false;
      }
    }
  }
  Pane* child = findPaneLocked(child_id);
  int64_t now = nowMs();
  std::optional<AssignmentState> next_assignment;
  bool assignment_moves = false;
  if (on && child) {
    next_assignment =
        DecisionAssignment(child->assignment_state ? &*child->assignment_state : nullptr, now);
    assignment_moves = next_assignment != std::optional<AssignmentState>(child->assignment_state);
  }
  if (entry->awaiting_decision == on && !assignment_moves) return false;
  PaneBackup backup;
  backup.Keep(*parent);
  if (child) backup.Keep(*child);
  Await next = *parent->awaiting;
  for (AwaitChild& c : next.children) {
    if (c.pane_id == child_id) {
      c.awaiting_decision = on;
      break;
    }
  }
  parent->awaiting = std::move(next);
  if (assignment_moves) child->assignment_state = std::move(next_assignment);
  if (Error err = saveLocked()) {
    if (on) {
      backup.Restore();
      return err;
    }
    Logf("kevro: persist await decision mark: {}", err);
  }
  ++rev_;
  return true;
}

Result<bool> Store::MarkAwaitDecision(const std::string& parent_id, const std::string& child_id) {
  std::lock_guard lock(mu_);
  return setAwaitDecision(parent_id, child_id, true, 0);
}

bool Store::ClearAwaitDecision(const std::string& parent_id, const std::string& child_id) {
  std::lock_guard lock(mu_);
  auto r = setAwaitDecision(parent_id, child_id, false, 0);
  return r.ok() && *r;
}

bool Store::ClearAwaitDecisionAnswered(const std::string& parent_id, const std::string& child_id,
                                       int64_t answer_sent_at_ms) {
  std::lock_guard lock(mu_);
  auto r = setAwaitDecision(parent_id, child_id, false, answer_sent_at_ms);
  return r.ok() && *r;
}

bool Store::AwaitingDecision(const std::string& parent_id, const std::string& child_id) const {
  std::lock_guard lock(mu_);
  const Pane* parent = findPaneLocked(parent_id);
  const AwaitChild* entry = parent ? ChildEntry(parent->awaiting, child_id) : nullptr;
  return entry && entry->status == "running" && entry->awaiting_decision;
}

// ---- Load repair ----------------------------------------------------------------------------

void ReconcileAwait(State& s, int64_t now_ms) {
  PaneIndex index(s);
  auto find = [&](std::string_view id) { return index.Find(id); };
  ForEachPane(s, [&](Pane& p) {
    if (!p.awaiting) return;
    if (!p.IsAgent() || p.awaiting->children.empty()) {
      p.awaiting.reset();
      return;
    }
    // A wait that was pending when the daemon stopped is held now: no turn runs.
    p.awaiting->state = "holding";
    for (AwaitChild& c : p.awaiting->children) {
      if (c.status != "running") continue;
      Pane* child = find(c.pane_id);
      if (child && child->awaited_by == p.id) continue;
      c.status = "closed";
      c.by.clear();
      c.resolved_at = now_ms;
      c.awaiting_decision = false;
    }
  });
  ForEachPane(s, [&](Pane& p) {
    if (p.awaited_by.empty()) return;
    Pane* parent = find(p.awaited_by);
    if (!parent || !ChildEntry(parent->awaiting, p.id)) p.awaited_by.clear();
  });
  ForEachPane(s, [&](Pane& p) {
    if (!p.report || p.report->delivery != "pending") return;
    Pane* parent = find(p.report->parent_id);
    if (parent && ChildEntry(parent->awaiting, p.id)) return;
    p.report->delivery = "dropped";
    p.report->reason = "restarted";
  });
  ForEachPane(s, [&](Pane& p) {
    if (p.linked_to.empty()) return;
    if (p.linked_to == p.id || !find(p.linked_to)) p.linked_to.clear();
  });
}

}  // namespace rorara::state
