// The assignment state machine of an awaited session: where it stands on its work, who acts
// next and how it got there. Records on panes are never changed in place: every transition
// builds a new record, and each new entry moves the old one into the history.
#include <algorithm>
#include <initializer_list>

#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/pane_backup.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool LiveState(std::string_view s) {
  return OneOf(
      s, {"idle", "working", "blocked", "waiting_input", "waiting_parent", "waiting_dependency"});
}

const AssignmentEntry& Current(const AssignmentState& a) { return a; }

}  // namespace

Error NewAssignmentTerminalError(std::string state) {
  std::string text = fmt::format(
      "this assignment is already {}; report a change with session_complete correction: true",
      state);
  return Typed(AssignmentTerminalError{std::move(state)}, std::move(text), {ErrInvalidState});
}

Error NewAssignmentNeedsParentError(std::string state) {
  std::string text =
      fmt::format("assignment_state {} needs a session connected to a parent", state);
  return Typed(AssignmentNeedsParentError{std::move(state)}, std::move(text), {ErrInvalidState});
}

Error NewAssignmentActorError(std::string actor, std::string state) {
  std::string text =
      fmt::format("next_actor {} does not go with assignment_state {}", actor, state);
  return Typed(AssignmentActorError{std::move(actor), std::move(state)}, std::move(text),
               {ErrBadRequest});
}

Error NewAssignmentRevisionStaleError(int64_t revision, int64_t highest) {
  return Typed(AssignmentRevisionStaleError{revision, highest},
               fmt::format("revision {} is older than revision {} already recorded for this "
                           "assignment; nothing changed",
                           revision, highest),
               {ErrInvalidState});
}

bool AssignmentTerminal(std::string_view state) {
  return OneOf(state, {"done", "failed", "cancelled"});
}

bool AssignmentNonterminal(std::string_view state) { return LiveState(state); }

bool AssignmentEntryKnown(const AssignmentEntry& e) {
  return (LiveState(e.state) || AssignmentTerminal(e.state)) &&
         OneOf(e.cause, {"start", "attempt", "agent", "report", "correction", "mark", "answer",
                         "disconnected", "decision_request"});
}

std::string DefaultActor(std::string_view state) {
  if (state == "idle" || state == "working") return "self";
  if (state == "blocked" || state == "waiting_input") return "person";
  if (state == "waiting_parent") return "parent";
  if (state == "waiting_dependency") return "dependency";
  return "";
}

bool ActorFits(std::string_view state, std::string_view actor) {
  if (state == "blocked") return actor == "person" || actor == "parent";
  return actor == DefaultActor(state);
}

bool WaitsForPerson(const AssignmentEntry& e) {
  return e.state == "waiting_input" || (e.state == "blocked" && e.next_actor == "person");
}

bool WaitsForParent(const AssignmentEntry& e) {
  return !AssignmentTerminal(e.state) && e.next_actor == "parent";
}

int64_t AssignmentHighest(const AssignmentState* record, int64_t attempt, std::string_view name) {
  if (!record) return 0;
  int64_t highest = 0;
  auto consider = [&](const AssignmentEntry& e) {
    if (e.attempt == attempt && e.assignment == name) highest = std::max(highest, e.revision);
  };
  consider(*record);
  for (const AssignmentEntry& e : record->history) consider(e);
  return highest;
}

std::string AssignmentParent(const Pane& p) {
  if (!p.awaited_by.empty()) return p.awaited_by;
  if (p.conn && !p.conn->parent.empty()) return p.conn->parent;
  return p.linked_to;
}

AssignmentState NextAssignment(const AssignmentState& record, AssignmentEntry entry) {
  AssignmentState r;
  static_cast<AssignmentEntry&>(r) = std::move(entry);
  r.history = record.history;
  AssignmentEntry earlier = Current(record);
  earlier.waiting_for.reset();
  r.history.push_back(std::move(earlier));
  if (r.history.size() > kMaxAssignmentHistory) {
    r.history.erase(r.history.begin(), r.history.end() - kMaxAssignmentHistory);
  }
  r.scope = record.scope;
  r.verified = false;
  return r;
}

AssignmentState MovedAssignment(const AssignmentState& record, std::string state, std::string actor,
                                std::string cause, int64_t now_ms) {
  AssignmentEntry e;
  e.state = std::move(state);
  e.next_actor = std::move(actor);
  e.cause = std::move(cause);
  e.at = now_ms;
  e.attempt = record.attempt;
  e.assignment = record.assignment;
  e.revision = record.revision;
  return NextAssignment(record, std::move(e));
}

AssignmentState StartAssignment(const AssignmentState* previous, int64_t attempt,
                                std::string_view scope, int64_t now_ms) {
  bool card = scope == "card";
  AssignmentEntry e;
  e.state = "working";
  e.next_actor = "self";
  e.at = now_ms;
  e.attempt = attempt;
  if (!previous) {
    e.cause = "start";
    AssignmentState r;
    static_cast<AssignmentEntry&>(r) = std::move(e);
    r.scope = card ? "card" : "slice";
    return r;
  }
  if (previous->attempt == attempt && AssignmentNonterminal(previous->state)) return *previous;
  if (previous->attempt == attempt) {
    // A restart in the same attempt after an end state keeps the assignment it named.
    e.cause = "start";
    e.assignment = previous->assignment;
    e.revision = previous->revision;
  } else {
    e.cause = "attempt";
  }
  AssignmentState r = NextAssignment(*previous, std::move(e));
  if (card) r.scope = "card";  // a start widens a slice, never narrows a card
  return r;
}

std::optional<AssignmentState> ReportedAssignment(const AssignmentState* previous, int64_t attempt,
                                                  const AwaitReportIn& report, int64_t now_ms) {
  if (!previous) return std::nullopt;  // a report never creates an assignment state
  AssignmentEntry e;
  e.at = now_ms;
  e.attempt = attempt;
  bool own = !report.assignment.empty() || report.revision != 0;
  e.assignment = own ? report.assignment : previous->assignment;
  e.revision = own ? report.revision : previous->revision;
  bool verified = false;
  if (report.by == "person") {
    e.state = report.status;
    e.cause = "mark";
    e.assignment = previous->assignment;
    e.revision = previous->revision;
    verified = report.status == "done";
  } else {
    e.cause = report.correction ? "correction" : "report";
    if (report.status == "failed") {
      e.state = "failed";
    } else if (previous->scope != "card" || report.verified) {
      e.state = "done";
      verified = report.verified;
    } else {
      // A card-scoped assignment reported without verification waits for its parent.
      e.state = "waiting_parent";
      e.next_actor = "parent";
    }
  }
  AssignmentState r = NextAssignment(*previous, std::move(e));
  r.verified = verified;
  return r;
}

std::optional<AssignmentState> DisconnectedAssignment(const AssignmentState* record,
                                                      int64_t now_ms) {
  if (!record) return std::nullopt;
  if (!WaitsForParent(*record)) return *record;
  AssignmentState r = MovedAssignment(*record, "waiting_input", "person", "disconnected", now_ms);
  r.wait_reason = record->wait_reason;
  return r;
}

std::optional<AssignmentState> DecisionAssignment(const AssignmentState* record, int64_t now_ms) {
  if (!record) return std::nullopt;
  if (AssignmentTerminal(record->state) || record->state == "waiting_parent") return *record;
  return MovedAssignment(*record, "waiting_parent", "parent", "decision_request", now_ms);
}

Result<AgentAssignment> AgentAssignmentOf(const Pane& pane, const AssignmentState& record,
                                          const AssignmentUpdate& update, int64_t now_ms) {
  // Only a session whose report ended one assignment goes on, by naming a different one.
  if (AssignmentTerminal(record.state) &&
      (record.cause == "mark" || record.state == "cancelled" || update.assignment.empty() ||
       update.assignment == record.assignment)) {
    return NewAssignmentTerminalError(record.state);
  }
  if (!LiveState(update.state)) {
    return Errorf(
        "assignment_state is working, waiting_parent, waiting_input, waiting_dependency, blocked "
        "or idle: {}",
        ErrBadRequest);
  }
  std::string actor = !update.next_actor.empty() ? update.next_actor : DefaultActor(update.state);
  if (!ActorFits(update.state, actor)) return NewAssignmentActorError(actor, update.state);
  if (actor == "parent" && !(pane.conn && !pane.conn->parent.empty())) {
    return NewAssignmentNeedsParentError(update.state);
  }
  if (update.revision != 0) {
    int64_t highest = AssignmentHighest(&record, record.attempt, update.assignment);
    if (update.revision < highest) {
      return NewAssignmentRevisionStaleError(update.revision, highest);
    }
  }
  int64_t revision = update.assignment == record.assignment
                         ? std::max(update.revision, record.revision)
                         : update.revision;
  std::optional<WaitingFor> waiting_for;
  if (update.waiting_for) {
    waiting_for = NormalizeWaitingFor(update.waiting_for->name, update.waiting_for->lumetra_user_id,
                                      update.waiting_for->handoff_id);
    if (!waiting_for) return Errorf("waiting_for is not valid: {}", ErrBadRequest);
    if (!(update.state == "waiting_input" || (update.state == "blocked" && actor == "person"))) {
      return ErrWaitingForState;
    }
  } else if (!update.clear_waiting_for && update.state == record.state &&
             actor == record.next_actor) {
    waiting_for = record.waiting_for;
  }
  if (update.state == record.state && actor == record.next_actor &&
      update.wait_reason == record.wait_reason && update.assignment == record.assignment &&
      revision == record.revision && waiting_for == record.waiting_for) {
    return AgentAssignment{record, false};
  }
  AssignmentEntry e;
  e.state = update.state;
  e.next_actor = actor;
  e.wait_reason = update.wait_reason;
  e.cause = "agent";
  e.at = now_ms;
  e.attempt = record.attempt;
  e.assignment = update.assignment;
  e.revision = revision;
  e.waiting_for = std::move(waiting_for);
  return AgentAssignment{NextAssignment(record, std::move(e)), true};
}

bool AssignmentAnswers(std::string_view answerer, const AssignmentEntry& e) {
  if (AssignmentTerminal(e.state) || e.state == "working") return false;
  if (answerer == "parent") return e.next_actor == "parent" || e.state == "idle";
  if (answerer == "person") {
    return e.next_actor == "person" || e.next_actor == "parent" || e.state == "idle";
  }
  if (answerer == "release") return e.state == "waiting_dependency";
  return false;
}

std::string PromptAnswerer(std::string_view origin) {
  if (origin == "person") return "person";
  if (origin == "resume") return "release";
  return "";
}

std::string SanitizeAssignmentLabel(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              OneOf(std::string_view(&c, 1), {".", "_", "-", ":", "/", "#"});
    if (!ok) return "";
  }
  return std::string(name.substr(0, kAssignmentLabelBytes));
}

AssignmentEntry SanitizeAssignmentEntry(AssignmentEntry e) {
  e.wait_reason = OneLine(e.wait_reason, kWaitReasonRunes);
  if (e.waiting_for) {
    e.waiting_for = NormalizeWaitingFor(e.waiting_for->name, e.waiting_for->lumetra_user_id,
                                        e.waiting_for->handoff_id);
  }
  e.assignment = SanitizeAssignmentLabel(e.assignment);
  if (e.attempt <= 0) e.attempt = 1;
  if (e.revision < 0) e.revision = 0;
  if (AssignmentTerminal(e.state)) {
    e.next_actor.clear();
  } else if (!ActorFits(e.state, e.next_actor)) {
    e.next_actor = DefaultActor(e.state);
  }
  if (!WaitsForPerson(e)) e.waiting_for.reset();
  return e;
}

std::optional<AssignmentState> SanitizeAssignmentState(const std::optional<AssignmentState>& a) {
  if (!a || !AssignmentEntryKnown(*a)) return std::nullopt;
  AssignmentState out;
  static_cast<AssignmentEntry&>(out) = SanitizeAssignmentEntry(Current(*a));
  out.scope = a->scope == "card" ? "card" : "slice";
  out.verified = a->verified;
  for (const AssignmentEntry& e : a->history) {
    if (!AssignmentEntryKnown(e)) continue;
    AssignmentEntry kept = SanitizeAssignmentEntry(e);
    kept.waiting_for.reset();  // only the current entry says whom it waits for
    out.history.push_back(std::move(kept));
  }
  if (out.history.size() > kMaxAssignmentHistory) {
    out.history.erase(out.history.begin(), out.history.end() - kMaxAssignmentHistory);
  }
  return out;
}

// ---- The store's side ----------------------------------------------------------------------

Result<bool> Store::applyAssignmentLocked(Pane& p, const AssignmentUpdate& update, int64_t now_ms) {
  bool waiting_for_only = update.state.empty() && (update.waiting_for || update.clear_waiting_for);
  if (!p.assignment_state) {
    if (waiting_for_only && update.scope.empty()) return applyWaitingForLocked(p, update);
    return ErrAssignmentNone;
  }
  AssignmentState record = *p.assignment_state;
  bool changed = false;
  if (!update.scope.empty() && update.scope != record.scope) {
    if (update.scope != "card") return ErrAssignmentNarrow;
    record.scope = "card";
    changed = true;
  }
  if (!update.state.empty()) {
    ASSIGN_OR_RETURN(AgentAssignment next, AgentAssignmentOf(p, record, update, now_ms));
    record = std::move(next.record);
    changed |= next.changed;
  }
  if (changed) p.assignment_state = std::move(record);
  if (waiting_for_only) {
    ASSIGN_OR_RETURN(bool set, applyWaitingForLocked(p, update));
    changed |= set;
  }
  return changed;
}

bool Store::answeredLocked(Pane& p, std::string_view answerer, int64_t at_ms, int64_t now_ms) {
  if (!p.assignment_state) return false;
  const AssignmentState& record = *p.assignment_state;
  if (!AssignmentAnswers(answerer, record)) return false;
  if (!(record.at < at_ms)) return false;  // the answer must be newer than the entry
  p.assignment_state = MovedAssignment(record, "working", "self", "answer", now_ms);
  return true;
}

bool Store::answerAssignmentLocked(Pane& p, int64_t now_ms, const SessionOrigin& origin) {
  if (!p.assignment_state || origin.pane_id.empty()) return false;
  if (origin.pane_id != AssignmentParent(p)) return false;
  const std::string& name = p.assignment_state->assignment;
  if (!name.empty() && !origin.assignment.empty() && name != origin.assignment) return false;
  return answeredLocked(p, "parent", origin.sent_at, now_ms);
}

bool Store::AnswerAssignmentPrompt(const std::string& pane_id, std::string_view origin,
                                   int64_t at_ms) {
  std::string answerer = PromptAnswerer(origin);
  if (answerer.empty()) return false;
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p || !answeredLocked(*p, answerer, at_ms, nowMs())) return false;
  commitOutsideFactLocked("assignment answer");
  return true;
}

bool Store::AnswerAssignmentOrigin(const std::string& pane_id, SystemTime now,
                                   const SessionOrigin& origin) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p || !p->agent) return false;
  const SessionOrigin* stored = nullptr;
  for (const SessionOrigin& o : p->agent->origins) {
    if (o.sent_id == origin.sent_id) {
      stored = &o;
      break;
    }
  }
  // Only a message the agent CLI was handed answers.
  if (!stored || stored->state != "handed") return false;
  SessionOrigin copy = *stored;
  if (!answerAssignmentLocked(*p, UnixMilli(now), copy)) return false;
  commitOutsideFactLocked("assignment answer");
  return true;
}

}  // namespace rorara::state
