// What a session reports about itself (tag, priority, summary, question, task cards,
// assignment state, whom it waits for) and what the person sets of it. An update is checked
// before the store is locked where it can be, then applied as a whole: a refusal or a failed
// save puts every field it touched back.
#include <algorithm>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

// The fields of a pane a meta update changes, for comparison and rollback.
struct SessionMeta {
  std::string tag;
  std::string priority;
  std::string priority_by;
  std::string summary;
  std::string question;
  std::vector<std::string> options;
  std::string question_for;
  bool operator==(const SessionMeta&) const = default;
};

SessionMeta MetaOf(const Pane& p) {
  return {p.tag,      p.priority,         p.priority_by, p.summary,
          p.question, p.question_options, p.question_for};
}

void ApplyTo(Pane& p, const SessionMeta& m) {
  p.tag = m.tag;
  p.priority = m.priority;
  p.priority_by = m.priority_by;
  p.summary = m.summary;
  p.question = m.question;
  p.question_options = m.options;
  p.question_for = m.question_for;
}

bool ValidPriority(std::string_view p) {
  return p == "urgent" || p == "high" || p == "medium" || p == "low";
}

bool HasParent(const Pane& p) { return p.conn && !p.conn->parent.empty(); }

bool DrivenAgent(const Pane& p) { return p.IsAgent() && !p.agent->observed; }

Error CheckMetaUpdate(const SessionMetaUpdate& u) {
  if (u.tag && !u.tag->empty() && *u.tag != "done" && *u.tag != "question") {
    return Errorf("tag is done, question or none: {}", ErrBadRequest);
  }
  if (u.summary && LoadSummary(*u.summary) != *u.summary) {
    return Errorf("summary is one line of at most {} characters: {}", kSummaryMaxRunes,
                  ErrBadRequest);
  }
  if (!u.question_for.empty() && u.question_for != "parent") {
    return Errorf("ask is person or parent: {}", ErrBadRequest);
  }
  if (u.question || !u.question_options.empty() || !u.question_for.empty()) {
    if (!u.tag || *u.tag != "question") {
      return Errorf("a question and its options go only with the question tag: {}", ErrBadRequest);
    }
    if (!ValidQuestion(u.question.value_or(""), u.question_options)) {
      return Errorf(
          "question is at most {} characters with options of at most {} one-line answers of {} "
          "characters: {}",
          kQuestionMaxRunes, kQuestionMaxOptions, kOptionMaxRunes, ErrBadRequest);
    }
  }
  if (u.priority) {
    if (!u.priority->empty() && !ValidPriority(*u.priority)) {
      return Errorf("priority is urgent, high, medium, low or none: {}", ErrBadRequest);
    }
    if (u.by != "user" && u.by != "agent") {
      return Errorf("a priority update must say who sets it: {}", ErrBadRequest);
    }
  }
  return {};
}

Result<std::vector<std::string>> NormalizeCardList(const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  for (const std::string& r : refs) {
    std::optional<std::string> ref = NormalizeWatchCard(r);
    if (!ref) return ErrSessionCard;
    if (std::find(out.begin(), out.end(), *ref) != out.end()) {
      return NewCardRefError(*ref, "duplicate");
    }
    out.push_back(std::move(*ref));
  }
  return out;
}

SessionCard AgentCard(std::string ref, int64_t now_ms) {
  return SessionCard{std::move(ref), "agent", FormatRFC3339(FromUnixMilli(now_ms)), true};
}

}  // namespace

Result<bool> Store::applyMetaLocked(Pane& p, const SessionMetaUpdate& u) {
  if (!DrivenAgent(p)) {
    return Errorf("only an agent session Kevro runs carries session metadata: {}", ErrInvalidState);
  }
  if (u.question_for == "parent" && !HasParent(p)) {
    return Errorf("ask parent needs a session connected to a parent: {}", ErrInvalidState);
  }
  SessionMeta before = MetaOf(p);
  SessionMeta after = before;
  if (u.tag) {
    after.tag = *u.tag;
    after.question.clear();
    after.options.clear();
    after.question_for.clear();
    if (after.tag == "question") {
      after.question_for = u.question_for;
      if (u.question) {
        after.question = *u.question;
        after.options = u.question_options;
      }
    }
  }
  if (u.summary) after.summary = *u.summary;
  if (u.priority) {
    if (u.by == "agent" && before.priority_by == "user" && !before.priority.empty()) {
      // The person's priority holds: the agent may only restate it.
      if (*u.priority != before.priority) return ErrPriorityHeld;
    } else if (u.priority->empty()) {
      after.priority.clear();
      after.priority_by.clear();
    } else {
      after.priority = *u.priority;
      after.priority_by = u.by;
    }
  }
  if (after == before) return false;
  ApplyTo(p, after);
  return true;
}

Result<bool> Store::UpdateSessionMeta(const std::string& pane_id, const SessionMetaUpdate& u) {
  RETURN_IF_ERROR(CheckMetaUpdate(u));
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  SessionMeta before = MetaOf(p);
  ASSIGN_OR_RETURN(bool changed, applyMetaLocked(p, u));
  if (!changed) return false;
  if (Error err = saveLocked()) {
    ApplyTo(p, before);
    return err;
  }
  ++rev_;
  return true;
}

Result<bool> Store::applyWaitingForLocked(Pane& p, const AssignmentUpdate& u) {
  std::optional<WaitingFor> wanted;
  if (u.waiting_for) {
    wanted = NormalizeWaitingFor(u.waiting_for->name, u.waiting_for->lumetra_user_id,
                                 u.waiting_for->handoff_id);
    if (!wanted) return Errorf("waiting_for is not valid: {}", ErrBadRequest);
  }
  if (p.assignment_state) {
    const AssignmentState& as = *p.assignment_state;
    if (wanted) {
      bool person =
          as.state == "waiting_input" || (as.state == "blocked" && as.next_actor == "person");
      if (!person) return ErrWaitingForState;
    }
    if (wanted == as.waiting_for) return false;
    AssignmentState copy = as;
    copy.waiting_for = std::move(wanted);
    p.assignment_state = std::move(copy);
    return true;
  }
  if (wanted == p.waiting_for) return false;
  p.waiting_for = std::move(wanted);
  return true;
}

Result<bool> Store::applyAgentCardLocked(Pane& p, const std::string& ref, int64_t now_ms) {
  if (ref.empty()) {
    if (!p.card) return false;
    if (p.card->set_by == "user") return ErrCardChosenByPerson;
    p.card.reset();
    return true;
  }
  if (p.card && p.card->ref == ref) return false;
  if (p.card && p.card->set_by == "user") return ErrCardChosenByPerson;
  auto other = std::find_if(p.cards.begin(), p.cards.end(),
                            [&](const SessionCard& c) { return c.ref == ref; });
  if (other != p.cards.end() && other->set_by == "user") return ErrCardAddedByPerson;
  if (other != p.cards.end()) {
    // The card leaves the other cards; the old primary card takes its place there.
    if (p.card) {
      *other = *p.card;
    } else {
      p.cards.erase(other);
    }
  }
  p.card = AgentCard(ref, now_ms);
  return true;
}

Result<bool> Store::applyAgentCardsLocked(Pane& p, const std::vector<std::string>& refs,
                                          int64_t now_ms) {
  auto named = [&](const std::string& ref) {
    return std::find(refs.begin(), refs.end(), ref) != refs.end();
  };
  for (const std::string& r : refs) {
    if (p.card && p.card->ref == r) return NewCardRefError(r, "duplicate");
  }
  std::vector<SessionCard> next;
  for (const SessionCard& c : p.cards) {
    if (c.set_by != "agent" || named(c.ref)) next.push_back(c);
  }
  for (const std::string& r : refs) {
    bool listed =
        std::any_of(next.begin(), next.end(), [&](const SessionCard& c) { return c.ref == r; });
    if (!listed) next.push_back(AgentCard(r, now_ms));
  }
  if (next.size() > static_cast<size_t>(kMaxExtraCards)) return ErrTooManyCards;
  if (next == p.cards) return false;
  p.cards = std::move(next);
  return true;
}

Result<AgentUpdateResult> Store::ApplyAgentUpdate(const std::string& pane_id,
                                                  const AgentUpdate& update) {
  if (update.meta) RETURN_IF_ERROR(CheckMetaUpdate(*update.meta));
  std::optional<std::string> card;
  if (update.card) {
    if (update.card->empty()) {
      card.emplace();
    } else {
      card = NormalizeWatchCard(*update.card);
      if (!card) return ErrSessionCard;
    }
  }
  std::optional<std::vector<std::string>> cards;
  if (update.cards) {
    ASSIGN_OR_RETURN(cards, NormalizeCardList(*update.cards));
  }

  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  SessionMeta meta_before = MetaOf(p);
  std::optional<SessionCard> card_before = p.card;
  std::vector<SessionCard> cards_before = p.cards;
  Box<AssignmentState> assignment_before = p.assignment_state;
  std::optional<WaitingFor> waiting_before = p.waiting_for;

  bool changed = false;
  Error err;
  auto step = [&](Result<bool> r) {
    if (!r.ok()) {
      err = r.error();
      return false;
    }
    changed = changed || *r;
    return true;
  };
  bool ok = !update.assignment || step(applyAssignmentLocked(p, *update.assignment, update.now));
  ok = ok && (!update.meta || step(applyMetaLocked(p, *update.meta)));
  if (ok && (card || cards)) {
    if (!DrivenAgent(p)) {
      err = Errorf("pane {} is not an agent session the daemon drives: {}", p.id, ErrInvalidState);
      ok = false;
    }
    ok = ok && (!card || step(applyAgentCardLocked(p, *card, update.now)));
    ok = ok && (!cards || step(applyAgentCardsLocked(p, *cards, update.now)));
  }
  if (ok && changed) err = saveLocked();
  if (err) {
    ApplyTo(p, meta_before);
    p.card = std::move(card_before);
    p.cards = std::move(cards_before);
    p.assignment_state = std::move(assignment_before);
    p.waiting_for = std::move(waiting_before);
    return err;
  }
  if (changed) ++rev_;
  AgentUpdateResult out;
  out.changed = changed;
  if (cards) {
    for (const SessionCard& c : p.cards) {
      if (c.set_by == "agent") out.cards.push_back(c);
    }
  }
  return out;
}

bool Store::clearTagLocked(Pane& p, std::string_view tag) {
  if (p.tag != tag) return false;
  p.tag.clear();
  p.question.clear();
  p.question_options.clear();
  p.question_for.clear();
  if (Error err = saveLocked()) Logf("kevro: clear session tag: {}", err);
  return true;
}

bool Store::ClearQuestionOnUserMessage(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p) return false;
  bool saved = p->tag == "question" && clearTagLocked(*p, "question");
  bool changed = saved;
  if (p->waiting_for) {
    p->waiting_for.reset();
    changed = true;
    if (!saved) {
      if (Error err = saveLocked()) Logf("kevro: clear waiting_for: {}", err);
    }
  }
  if (changed) ++rev_;
  return changed;
}

bool Store::ClearQuestionForOnParentSend(const std::string& child_id,
                                         const std::string& sender_id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(child_id);
  if (!p || p->question_for.empty() || !HasParent(*p) || p->conn->parent != sender_id) {
    return false;
  }
  p->question_for.clear();
  if (Error err = saveLocked()) Logf("kevro: clear question_for: {}", err);
  ++rev_;
  return true;
}

}  // namespace rorara::state
