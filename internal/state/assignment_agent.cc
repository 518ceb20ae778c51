// The assignment part of a session's self-reported update: the session moves its own
// assignment state between the live states, widens its scope or says whom it waits for. The
// record on the pane is never changed in place; a change puts a new record there.
#include <algorithm>

#include "internal/state/store.h"

namespace rorara::state {
namespace {

constexpr size_t kMaxAssignmentHistory = 8;

bool Terminal(std::string_view s) { return s == "done" || s == "failed" || s == "cancelled"; }

bool Live(std::string_view s) {
  return s == "idle" || s == "working" || s == "blocked" || s == "waiting_input" ||
         s == "waiting_parent" || s == "waiting_dependency";
}

std::string DefaultActor(std::string_view state) {
  if (state == "idle" || state == "working") return "self";
  if (state == "blocked" || state == "waiting_input") return "person";
  if (state == "waiting_parent") return "parent";
  if (state == "waiting_dependency") return "dependency";
  return {};
}

bool ActorFits(std::string_view state, std::string_view actor) {
  if (state == "blocked") return actor == "person" || actor == "parent";
  return actor == DefaultActor(state);
}

bool WaitsForPerson(std::string_view state, std::string_view actor) {
  return state == "waiting_input" || (state == "blocked" && actor == "person");
}

// The highest revision recorded for an assignment name in one attempt.
int64_t Highest(const AssignmentState& r, int64_t attempt, std::string_view name) {
  int64_t h = 0;
  auto see = [&](const AssignmentEntry& e) {
    if (e.attempt == attempt && e.assignment == name) h = std::max(h, e.revision);
  };
  see(r);
  for (const AssignmentEntry& e : r.history) see(e);
  return h;
}

// A new record whose current entry is `entry`; the old current entry goes into the history
// without its waiting-for record.
AssignmentState Next(const AssignmentState& r, AssignmentEntry entry) {
  AssignmentState out;
  static_cast<AssignmentEntry&>(out) = std::move(entry);
  out.scope = r.scope;
  out.history = r.history;
  AssignmentEntry old = r;
  old.waiting_for.reset();
  out.history.push_back(std::move(old));
  if (out.history.size() > kMaxAssignmentHistory) {
    out.history.erase(out.history.begin(), out.history.end() - kMaxAssignmentHistory);
  }
  return out;
}

Error Refusal(std::string text, const Error& sentinel) {
  return MakeError(std::move(text), {sentinel});
}

// The state change an agent asked for, checked in order.
Result<std::pair<AssignmentState, bool>> AgentAssignment(const Pane& p, const AssignmentState& rec,
                                                         const AssignmentUpdate& u,
                                                         int64_t now_ms) {
  const AssignmentEntry& cur = rec;
  if (Terminal(cur.state) && (cur.cause == "mark" || cur.state == "cancelled" ||
                              u.assignment.empty() || u.assignment == cur.assignment)) {
    return Refusal(fmt::format("this assignment is already {}; report a change with "
                               "session_complete correction: true",
                               cur.state),
                   ErrInvalidState);
  }
  if (!Live(u.state)) {
    return Errorf(
        "assignment_state is working, waiting_parent, waiting_input, waiting_dependency, blocked "
        "or idle: {}",
        ErrBadRequest);
  }
  std::string actor = !u.next_actor.empty() ? u.next_actor : DefaultActor(u.state);
  if (!ActorFits(u.state, actor)) {
    return Refusal(
        fmt::format("next_actor {} does not go with assignment_state {}", actor, u.state),
        ErrBadRequest);
  }
  if (actor == "parent" && !(p.conn && !p.conn->parent.empty())) {
    return Refusal(
        fmt::format("assignment_state {} needs a session connected to a parent", u.state),
        ErrInvalidState);
  }
  if (u.revision != 0) {
    int64_t h = Highest(rec, cur.attempt, u.assignment);
    if (u.revision < h) {
      return Refusal(fmt::format("revision {} is older than revision {} already recorded for this "
                                 "assignment; nothing changed",
                                 u.revision, h),
                     ErrInvalidState);
    }
  }
  int64_t revision =
      u.assignment == cur.assignment ? std::max(u.revision, cur.revision) : u.revision;
  std::optional<WaitingFor> waiting;
  if (u.waiting_for) {
    waiting = NormalizeWaitingFor(u.waiting_for->name, u.waiting_for->lumetra_user_id,
                                  u.waiting_for->handoff_id);
    if (!waiting) return Errorf("waiting_for is not valid: {}", ErrBadRequest);
    if (!WaitsForPerson(u.state, actor)) return ErrWaitingForState;
  } else if (!u.clear_waiting_for && u.state == cur.state && actor == cur.next_actor) {
    waiting = cur.waiting_for;
  }
  if (u.state == cur.state && actor == cur.next_actor && u.wait_reason == cur.wait_reason &&
      u.assignment == cur.assignment && revision == cur.revision && waiting == cur.waiting_for) {
    return std::pair{rec, false};
  }
  AssignmentEntry entry;
  entry.state = u.state;
  entry.next_actor = actor;
  entry.wait_reason = u.wait_reason;
  entry.cause = "agent";
  entry.at = now_ms;
  entry.attempt = cur.attempt;
  entry.assignment = u.assignment;
  entry.revision = revision;
  entry.waiting_for = std::move(waiting);
  return std::pair{Next(rec, std::move(entry)), true};
}

}  // namespace

Result<bool> Store::applyAssignmentLocked(Pane& p, const AssignmentUpdate& u, int64_t now_ms) {
  bool waiting_only = u.state.empty() && (u.waiting_for || u.clear_waiting_for);
  if (!p.assignment_state) {
    if (waiting_only && u.scope.empty()) return applyWaitingForLocked(p, u);
    return ErrAssignmentNone;
  }
  AssignmentState rec = *p.assignment_state;
  bool changed = false;
  if (!u.scope.empty() && u.scope != rec.scope) {
    if (u.scope != "card") return ErrAssignmentNarrow;
    rec.scope = "card";  // a widened scope makes no new entry
    changed = true;
  }
  if (!u.state.empty()) {
    ASSIGN_OR_RETURN(auto next, AgentAssignment(p, rec, u, now_ms));
    rec = std::move(next.first);
    changed = changed || next.second;
  }
  if (changed) p.assignment_state = std::move(rec);
  if (waiting_only) {
    ASSIGN_OR_RETURN(bool w, applyWaitingForLocked(p, u));
    changed = changed || w;
  }
  return changed;
}

}  // namespace rorara::state
