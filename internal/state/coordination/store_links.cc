// Links between sessions: the connection of a sub-session to its parent, the link of a child
// to the parent that spawned it with a wait, the family those links make, and the tree
// clients see.
#include <algorithm>
#include <set>

#include "internal/state/model.h"
#include "internal/state/pane_backup.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool Connected(const Pane& p) { return p.conn && !p.conn->parent.empty(); }

Error LinkCycleError(std::string_view child, std::string_view parent) {
  return NewAwaitError(fmt::format("the session in pane {} is connected above the session in pane "
                                   "{}, directly or through other sessions; connecting it below "
                                   "would form a cycle",
                                   child, parent),
                       ErrInvalidState);
}

}  // namespace

std::string ValidLinkBy(std::string_view by) {
  if (by == "user" || by == "session_await" || by == "session_spawn" || by == "session_connect") {
    return std::string(by);
  }
  return "user";
}

bool Store::connectLocked(Pane& child, const Pane& parent, const std::string& by, int64_t now_ms) {
  if (Connected(child) || &child == &parent) return false;
  if (waitsAnyLocked(child.id, parent.id)) return false;
  child.conn = PaneConn{parent.id, by, now_ms};
  return true;
}

Result<Store::ConnectCheck> Store::connectCheckLocked(std::string_view child_id,
                                                      std::string_view parent_id) {
  if (child_id == parent_id) {
    return NewAwaitError("a session cannot be connected to itself", ErrBadRequest);
  }
  ASSIGN_OR_RETURN(PaneRef child_ref, paneLocked(child_id));
  ASSIGN_OR_RETURN(PaneRef parent_ref, paneLocked(parent_id));
  Pane& child = *child_ref.pane;
  Pane& parent = *parent_ref.pane;
  if (!DrivenSession(child)) return NotASessionError(child.id);
  if (!DrivenSession(parent)) return NotASessionError(parent.id);
  if (Connected(child) && child.conn->parent == parent.id) {
    return ConnectCheck{&child, &parent, true};
  }
  if (Connected(child)) {
    return NewAwaitError(fmt::format("the session in pane {} is already a sub-session of the "
                                     "session in pane {}; a session has one connected parent, so "
                                     "disconnect it there first",
                                     child.id, child.conn->parent),
                         ErrInvalidState);
  }
  if (waitsAnyLocked(child.id, parent.id)) return LinkCycleError(child.id, parent.id);
  return ConnectCheck{&child, &parent, false};
}

Result<bool> Store::CheckConnectLink(const std::string& child_id,
                                     const std::string& parent_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(ConnectCheck c,
                   const_cast<Store*>(this)->connectCheckLocked(child_id, parent_id));
  return c.already;
}

Result<bool> Store::ConnectLink(const std::string& child_id, const std::string& parent_id,
                                const std::string& by) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(ConnectCheck c, connectCheckLocked(child_id, parent_id));
  if (c.already) return true;
  PaneBackup backup;
  backup.Keep(*c.child);
  if (!connectLocked(*c.child, *c.parent, ValidLinkBy(by), nowMs())) {
    return LinkCycleError(child_id, parent_id);
  }
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return false;
}

Result<bool> Store::DisconnectLink(const std::string& child_id, const std::string& parent_id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(child_id));
  Pane& child = *ref.pane;
  if (!Connected(child) || child.conn->parent != parent_id) return true;
  if (child.awaited_by == parent_id) {
    return NewAwaitError(fmt::format("the session in pane {} is still waited for by the session "
                                     "in pane {}; end the wait first",
                                     child_id, parent_id),
                         ErrInvalidState);
  }
  PaneBackup backup;
  backup.Keep(child);
  child.conn.reset();
  child.question_for.clear();
  child.assignment_state =
      DisconnectedAssignment(child.assignment_state ? &*child.assignment_state : nullptr, nowMs());
  if (child.linked_to == parent_id) child.linked_to.clear();
  RETURN_IF_ERROR(commitPanesLocked(backup));
  return false;
}

std::optional<Connection> Store::ConnectionBetween(const std::string& a,
                                                   const std::string& b) const {
  std::lock_guard lock(mu_);
  if (a == b) return std::nullopt;
  const Pane* pa = findPaneLocked(a);
  const Pane* pb = findPaneLocked(b);
  if (!pa || !pb) return std::nullopt;
  if (Connected(*pa) && pa->conn->parent == b) return Connection{a, b};
  if (Connected(*pb) && pb->conn->parent == a) return Connection{b, a};
  return std::nullopt;
}

std::optional<std::string> Store::linkRootLocked(const Pane& p) const {
  const Pane* cur = &p;
  for (int followed = 0;; ++followed) {
    const Pane* up = cur->linked_to.empty() ? nullptr : findPaneLocked(cur->linked_to);
    if (!up) return cur->id;
    // A root is looked for at most 63 links up.
    if (followed + 1 >= kMaxLinkDepth) return std::nullopt;
    cur = up;
  }
}

std::string Store::LinkedRelation(const std::string& caller_id,
                                  const std::string& target_id) const {
  std::lock_guard lock(mu_);
  if (caller_id == target_id) return "";
  const Pane* caller = findPaneLocked(caller_id);
  const Pane* target = findPaneLocked(target_id);
  if (!caller || !target) return "";
  if (caller->linked_to == target_id) return std::string(kRelationParent);
  if (target->linked_to == caller_id) return std::string(kRelationChild);
  auto a = linkRootLocked(*caller);
  auto b = linkRootLocked(*target);
  if (a && b && *a == *b) return std::string(kRelationLinked);
  return "";
}

std::vector<Pane*> Store::cutLinksToLocked(std::string_view parent_id, PaneBackup& backup) {
  std::vector<Pane*> cut;
  ForEachPane(state_, [&](Pane& p) {
    if (p.linked_to != parent_id) return;
    backup.Keep(p);
    p.linked_to.clear();
    cut.push_back(&p);
  });
  return cut;
}

void ReconcileLinks(State& s) {
  PaneIndex index(s);
  auto find = [&](std::string_view id) { return index.Find(id); };
  ForEachPane(s, [&](Pane& p) {
    if (p.conn && (p.conn->parent.empty() || p.conn->parent == p.id || !find(p.conn->parent))) {
      p.conn.reset();
    }
    if (p.conn) p.conn->by = ValidLinkBy(p.conn->by);
    if (p.succeeds == p.id) p.succeeds.clear();
    if (p.succeeded_by == p.id) p.succeeded_by.clear();
  });
  // Loops and over-deep chains: walk up from each pane through the connections as repaired
  // so far; a loop is broken at its first pane in the store's order.
  ForEachPane(s, [&](Pane& p) {
    std::set<const Pane*> visited{&p};
    const Pane* cur = &p;
    for (int ancestor = 1;; ++ancestor) {
      if (!cur->conn) break;
      const Pane* parent = find(cur->conn->parent);
      if (!parent) break;
      if (visited.count(parent) || ancestor > kMaxLinkDepth) {
        p.conn.reset();
        break;
      }
      visited.insert(parent);
      cur = parent;
    }
  });
  ForEachPane(s, [&](Pane& p) {
    if (!p.conn) p.question_for.clear();
  });
}

void FillLinks(State& s) {
  PaneIndex index(s);
  std::vector<Pane*> connected;
  ForEachPane(s, [&](Pane& p) {
    p.links.reset();
    if (!p.succeeds.empty() || !p.succeeded_by.empty()) {
      p.links = PaneLinks{std::nullopt, {}, p.succeeds, p.succeeded_by};
    }
    if (Connected(p)) connected.push_back(&p);
  });
  std::stable_sort(connected.begin(), connected.end(),
                   [](const Pane* a, const Pane* b) { return a->conn->at < b->conn->at; });
  for (Pane* p : connected) {
    Pane* parent = index.Find(p->conn->parent);
    if (!parent || parent == p) continue;
    if (!p->links) p->links.emplace();
    p->links->parent = LinkRef{parent->id, p->conn->by};
    if (!parent->links) parent->links.emplace();
    parent->links->children.push_back(LinkRef{p->id, p->conn->by});
  }
}

}  // namespace rorara::state
