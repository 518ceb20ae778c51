// Hand-off records: the written summary with which an agent session passes its work to a
// fresh session. The record is replaced as a whole, never changed in place.
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/statefile.h"
#include "internal/state/store.h"

namespace rorara::state {

Error ValidHandoffText(std::string_view field, std::string_view text) {
  if (text.empty() || text.size() > kHandoffLimit) {
    return Errorf("{} must be 1 to {} bytes: {}", field, kHandoffLimit, ErrBadRequest);
  }
  if (!ValidUTF8(text)) return Errorf("{} must be UTF-8: {}", field, ErrBadRequest);
  return {};
}

Error Store::saveHandoffLocked(Pane& p, std::optional<Handoff> next) {
  std::optional<Handoff> previous = std::move(p.handoff);
  p.handoff = std::move(next);
  if (Error err = saveLocked()) {
    p.handoff = std::move(previous);
    return err;
  }
  ++rev_;
  return {};
}

bool Store::endHandoffLocked(Pane& p, Handoff next) {
  p.handoff = std::move(next);
  commitOutsideFactLocked("session handoff");
  return true;
}

Error Store::BeginHandoff(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.IsAgent()) return Errorf("pane {} is not an agent pane: {}", pane_id, ErrBadRequest);
  const AgentInfo& a = *p.agent;
  if (a.observed) {
    return Errorf("pane {} is observed, not driven by this daemon: {}", pane_id, ErrInvalidState);
  }
  if (p.status != "running") {
    return Errorf("the session in pane {} is not running: {}", pane_id, ErrInvalidState);
  }
  if (a.turn == "awaiting_permission" || a.pending_plugin_call || !a.source_action_waits.empty() ||
      a.source_action_overflow) {
    return Errorf("the session in pane {} is waiting for you: {}", pane_id, ErrInvalidState);
  }
  if (a.turn != "idle") {
    return Errorf("the session in pane {} is busy: {}", pane_id, ErrInvalidState);
  }
  if (!a.queued.empty()) {
    return Errorf("the session in pane {} has prompts queued: {}", pane_id, ErrInvalidState);
  }
  Handoff h;
  h.state = "writing";
  return saveHandoffLocked(p, std::move(h));
}

bool Store::HandoffWriting(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(pane_id);
  return p && p->handoff && p->handoff->state == "writing";
}

bool Store::FinishHandoff(const std::string& pane_id, std::string_view reply, bool ok,
                          SystemTime now) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p || !p->handoff || p->handoff->state != "writing") return false;
  std::string text = CutHandoff(reply);
  Handoff h;
  if (ok && !text.empty()) {
    h.state = "ready";
    h.bytes = static_cast<int64_t>(text.size());
    h.written_at = UnixMilli(now);
    h.text = std::move(text);
  } else {
    h.state = "failed";
  }
  return endHandoffLocked(*p, std::move(h));
}

bool Store::FailHandoff(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p || !p->handoff || p->handoff->state != "writing") return false;
  return endHandoffLocked(*p, Handoff{.state = "failed"});
}

bool Store::FailHandoffIfIdle(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(pane_id);
  if (!p || !p->handoff || p->handoff->state != "writing" || !p->agent ||
      p->agent->turn != "idle") {
    return false;
  }
  return endHandoffLocked(*p, Handoff{.state = "failed"});
}

Result<Store::HandoffTextResult> Store::HandoffText(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, const_cast<Store*>(this)->paneLocked(pane_id));
  const Pane& p = *ref.pane;
  if (!p.handoff || p.handoff->state != "ready") {
    return Errorf("pane {} has no handoff: {}", pane_id, ErrNotFound);
  }
  return HandoffTextResult{p.handoff->text, p.handoff->written_at};
}

Error Store::SetHandoffText(const std::string& pane_id, std::string_view text, SystemTime now) {
  // The length is checked before trimming, so an over-long text is refused even when trimming
  // would bring it under the limit.
  RETURN_IF_ERROR(ValidHandoffText("text", text));
  std::string cut = CutHandoff(text);
  if (cut.empty()) return Errorf("text must not be blank: {}", ErrBadRequest);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.handoff || p.handoff->state != "ready") {
    return Errorf("pane {} has no written handoff: {}", pane_id, ErrInvalidState);
  }
  Handoff h = *p.handoff;
  h.bytes = static_cast<int64_t>(cut.size());
  h.text = std::move(cut);
  h.written_at = UnixMilli(now);
  h.edited = true;
  return saveHandoffLocked(p, std::move(h));
}

Error Store::StoreBuiltHandoff(const std::string& pane_id, std::string_view text, int64_t turns,
                               SystemTime now) {
  std::string cut = CutHandoff(text);
  if (cut.empty() || !ValidUTF8(cut)) {
    return Errorf("a built handoff must be non-blank UTF-8: {}", ErrBadRequest);
  }
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.IsAgent()) return Errorf("pane {} is not an agent pane: {}", pane_id, ErrBadRequest);
  if (p.handoff) {
    const Handoff& old = *p.handoff;
    bool replaceable =
        old.state == "failed" || (old.state == "ready" && old.built_by == "daemon" && !old.edited);
    if (!replaceable) {
      return Errorf("pane {} already has a handoff {}: {}", pane_id, old.state, ErrInvalidState);
    }
  }
  Handoff h;
  h.state = "ready";
  h.bytes = static_cast<int64_t>(cut.size());
  h.written_at = UnixMilli(now);
  h.built_by = "daemon";
  h.text = std::move(cut);
  h.built_turns = turns;
  return saveHandoffLocked(p, std::move(h));
}

bool Store::BuiltHandoffStale(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(pane_id);
  if (!p || !p->handoff || !p->agent) return false;
  const Handoff& h = *p->handoff;
  return h.state == "ready" && h.built_by == "daemon" && !h.edited &&
         p->agent->turns > h.built_turns;
}

Error Store::SetHandoffContinuedIn(const std::string& pane_id, const std::string& continued_in) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.handoff || p.handoff->state != "ready") {
    return Errorf("pane {} has no written handoff: {}", pane_id, ErrInvalidState);
  }
  Handoff h = *p.handoff;
  h.continued_in = continued_in;
  return saveHandoffLocked(p, std::move(h));
}

std::pair<std::string, bool> Store::TabNameForPane(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == pane_id) return {t.name, true};
      }
    }
  }
  return {"", false};
}

}  // namespace rorara::state
