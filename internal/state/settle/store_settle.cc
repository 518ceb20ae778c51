// The settle mark: settling, unsettling, viewing, snoozing, waking and automatic settling,
// and the notes they stage. Every operation runs under the store mutex; the settle observer
// is called with it held, after a successful save.
#include <algorithm>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/settle/retention.h"
#include "internal/state/store.h"

namespace rorara::state {

SettleMark SettleMarkOf(const Pane& p) {
  return SettleMark{p.settled, p.snoozed_until, p.settle_notes, p.pr};
}

bool NeedsPerson(const Pane& p) {
  if (!p.agent || p.agent->observed) return false;
  const AgentInfo& a = *p.agent;
  return a.turn == "awaiting_permission" || a.pending_plugin_call.has_value() ||
         !a.source_action_waits.empty() || a.source_action_overflow;
}

namespace {

bool SettledNotSnoozed(bool settled, int64_t snoozed) { return settled && snoozed == 0; }

bool ExitUnseen(const Pane& p) {
  return p.status == "exited" && !p.parked && (!p.exit_code || *p.exit_code != 0);
}

bool CompletedWatch(const Pane& p) { return p.watch && p.watch->status == "completed"; }

}  // namespace

std::optional<SettleNote> Store::stageSettleLocked(Pane& p, const SettleMark& before,
                                                   const std::string& origin, int64_t at_ms) {
  const bool was = SettledNotSnoozed(before.settled, before.snoozed);
  const bool is = SettledNotSnoozed(p.settled, p.snoozed_until);
  std::optional<SettleNote> note;
  if (!was && is) {
    note = SettleNote{true, at_ms, origin};
    // A session settled by any road no longer awaits acceptance of its pull request.
    if (p.pr && !p.pr->acceptance.empty()) {
      PanePR next = *p.pr;
      next.acceptance.clear();
      p.pr = std::move(next);
    }
  } else if (was && !p.settled) {
    note = SettleNote{false, at_ms, origin};
  }
  if (!note) return std::nullopt;
  std::vector<SettleNote> notes;
  const size_t keep = kMaxSettleNotes - 1;
  const size_t from = p.settle_notes.size() > keep ? p.settle_notes.size() - keep : 0;
  notes.assign(p.settle_notes.begin() + static_cast<std::ptrdiff_t>(from), p.settle_notes.end());
  notes.push_back(*note);
  p.settle_notes = std::move(notes);
  return note;
}

Result<bool> Store::SettlePaneBy(const std::string& pane_id, std::optional<bool> settled,
                                 SystemTime now, const std::string& origin) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (settled.value_or(false) && !SettledNotSnoozed(p.settled, p.snoozed_until) &&
      NeedsPerson(p)) {
    return Errorf("session is waiting for you: {}", ErrInvalidState);
  }
  const SettleMark mark = SettleMarkOf(p);
  const int64_t viewed = p.last_viewed_at;
  const int64_t settled_at = p.settled_at;
  const bool exit_seen = p.exit_seen;
  Box<Watch> watch = p.watch;

  const int64_t now_ms = UnixMilli(now);
  p.last_viewed_at = UnixSeconds(now);
  if (settled.value_or(true) && ExitUnseen(p)) p.exit_seen = true;
  bool watch_removed = false;
  if (settled) {
    p.settled = *settled;
    p.snoozed_until = 0;
    if (*settled && CompletedWatch(p)) {
      p.watch.reset();
      watch_removed = true;
    }
    if (!p.settled) {
      p.settled_at = 0;
    } else if (p.settled_at == 0) {
      p.settled_at = now_ms;
    }
  }
  std::optional<SettleNote> note = stageSettleLocked(p, mark, origin, now_ms);
  if (Error err = saveLocked()) {
    p.settled = mark.settled;
    p.snoozed_until = mark.snoozed;
    p.settle_notes = mark.notes;
    p.pr = mark.pr;
    p.last_viewed_at = viewed;
    p.settled_at = settled_at;
    p.exit_seen = exit_seen;
    p.watch = std::move(watch);
    return err;
  }
  if (note && settle_observer_) settle_observer_(SettleTransition{p.id, *note});
  const bool changed = p.settled != mark.settled || p.snoozed_until != mark.snoozed ||
                       p.exit_seen != exit_seen || watch_removed;
  if (changed) ++rev_;
  return changed;
}

Result<bool> Store::SnoozePane(const std::string& pane_id, int64_t until_ms, SystemTime now) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  const int64_t now_ms = UnixMilli(now);
  if (until_ms <= now_ms || until_ms > now_ms + kMaxSnoozeMs) {
    return Errorf("until must be after now and within 366 days: {}", ErrBadRequest);
  }
  if (NeedsPerson(p)) return Errorf("session is waiting for you: {}", ErrInvalidState);
  if (p.settled && p.snoozed_until == until_ms) return false;
  const bool settled = p.settled;
  const int64_t snoozed = p.snoozed_until;
  const int64_t settled_at = p.settled_at;
  Box<Watch> watch = p.watch;
  p.settled = true;
  p.snoozed_until = until_ms;
  p.settled_at = 0;
  bool watch_removed = false;
  // A completed watch with a message still to deliver stays, so that message can end the
  // snooze.
  if (CompletedWatch(p) && p.watch->pending.empty() && !p.watch->sending) {
    p.watch.reset();
    watch_removed = true;
  }
  if (Error err = saveLocked()) {
    p.settled = settled;
    p.snoozed_until = snoozed;
    p.settled_at = settled_at;
    p.watch = std::move(watch);
    return err;
  }
  const bool changed = watch_removed || p.settled != settled || p.snoozed_until != snoozed;
  if (changed) ++rev_;
  return changed;
}

bool Store::WakeSnoozed(SystemTime now) {
  std::lock_guard lock(mu_);
  const int64_t now_ms = UnixMilli(now);
  bool woke = false;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (p.snoozed_until == 0 || p.snoozed_until > now_ms) continue;
        p.settled = false;
        p.snoozed_until = 0;
        p.settled_at = 0;
        woke = true;
      }
    }
  }
  if (!woke) return false;
  if (Error err = saveLocked()) Logf("kevro: wake snoozed sessions: {}", err);
  ++rev_;
  return true;
}

Result<bool> Store::EndSnoozeForWakeup(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  if (ref.pane->snoozed_until == 0) return false;
  attentionEventLocked(*ref.pane);
  ++rev_;
  return true;
}

bool Store::AutoSettle(SystemTime now) {
  std::lock_guard lock(mu_);
  const Settings& s = effectiveSettingsLocked();
  if (!s.auto_settle) return false;
  int64_t days = s.auto_settle_days;
  if (days < kMinSettleDays || days > kMaxSettleDays) days = kDefaultAutoSettleDays;
  const int64_t now_s = UnixSeconds(now);
  const int64_t now_ms = UnixMilli(now);
  const int64_t cutoff = now_s - days * 24 * 3600;

  struct Settled {
    Pane* pane;
    SettleMark mark;
    SettleNote note;
  };
  std::vector<Settled> settled;
  bool clock_started = false;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (p.settled || p.status != "running" || p.kind != kKindAgent || !p.agent ||
            p.agent->observed || p.agent->turn != "idle" || NeedsPerson(p) ||
            !p.agent->queued.empty()) {
          continue;
        }
        const int64_t last = std::max(p.last_viewed_at, p.agent->last_active_at);
        if (last <= 0) {
          p.last_viewed_at = now_s;
          clock_started = true;
          continue;
        }
        if (last > cutoff) continue;
        SettleMark mark = SettleMarkOf(p);
        p.settled = true;
        p.settled_at = now_ms;
        std::optional<SettleNote> note = stageSettleLocked(p, mark, "inactivity", now_ms);
        settled.push_back(Settled{&p, std::move(mark), note.value_or(SettleNote{})});
      }
    }
  }
  if (!settled.empty()) {
    if (Error err = saveLocked()) {
      for (Settled& e : settled) {
        e.pane->settled = false;
        e.pane->settled_at = 0;
        e.pane->settle_notes = std::move(e.mark.notes);
        e.pane->pr = std::move(e.mark.pr);
      }
      Logf("kevro: automatically settle sessions: {}", err);
      return false;
    }
    if (settle_observer_) {
      for (const Settled& e : settled) settle_observer_(SettleTransition{e.pane->id, e.note});
    }
    ++rev_;
    return true;
  }
  if (clock_started) {
    if (Error err = saveLocked()) Logf("kevro: persist session attention clock: {}", err);
  }
  return false;
}

std::vector<SettleNote> Store::SettleNotes(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(pane_id);
  return p ? p->settle_notes : std::vector<SettleNote>{};
}

}  // namespace rorara::state
