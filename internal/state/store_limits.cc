#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

Error NewCapacityError(int64_t used, int64_t max) {
  return Typed(LimitError{std::string(kPaneLimit), used, max},
               fmt::format("pane limit reached: {} of {} panes are in use on this machine; close a "
                           "session or raise the limit in Settings",
                           used, max),
               {ErrInvalidState});
}

Error NewTabLimitError(int64_t used, int64_t max) {
  return Typed(LimitError{std::string(kTabLimit), used, max},
               fmt::format("tab limit reached: this machine holds {} of {} tabs; archive or close "
                           "sessions to free one",
                           used, max),
               {ErrInvalidState});
}

Error NewWorkspaceLimitError(int64_t used, int64_t max) {
  return Typed(
      LimitError{std::string(kWorkspaceLimit), used, max},
      fmt::format("workspace limit reached: this machine holds {} of {} workspaces; delete "
                  "one to add another",
                  used, max),
      {ErrInvalidState});
}

PaneCapacity PaneCapacityOf(const State& s) {
  PaneCapacity c;
  for (const Workspace& w : s.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.parked && p.park_stopped) {
          ++c.parked;
        } else {
          ++c.used;
        }
      }
    }
  }
  c.max = kDefaultMaxPanes;
  if (s.settings && s.settings->max_panes >= kMinMaxPanes &&
      s.settings->max_panes <= kMaxMaxPanes) {
    c.max = s.settings->max_panes;
  }
  return c;
}

Error CheckMaxPanes(int64_t n) {
  if (n >= kMinMaxPanes && n <= kMaxMaxPanes) return {};
  return Errorf("max_panes must be between {} and {}: {}", kMinMaxPanes, kMaxMaxPanes,
                ErrBadRequest);
}

int Store::workspaceCountLocked() const {
  int n = 0;
  for (const Workspace& w : state_.workspaces) {
    if (!w.system) ++n;
  }
  return n;
}

int Store::tabCountLocked() const {
  int n = 0;
  for (const Workspace& w : state_.workspaces) n += static_cast<int>(w.tabs.size());
  return n;
}

int Store::paneRecordCountLocked() const {
  int n = 0;
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) n += static_cast<int>(t.panes.size());
  }
  return n;
}

Error Store::checkPaneRoomLocked() const {
  PaneCapacity c = PaneCapacityOf(state_);
  if (c.used < c.max) return {};
  return NewCapacityError(c.used, c.max);
}

Error Store::checkNewPaneLocked() const {
  RETURN_IF_ERROR(checkPaneRoomLocked());
  if (paneRecordCountLocked() >= kMaxPaneRecords) return NewPaneRecordLimitError();
  return {};
}

Error Store::CheckPaneRoom() const {
  std::lock_guard lock(mu_);
  return checkNewPaneLocked();
}

Error Store::CheckSessionRoom() const {
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(checkNewPaneLocked());
  if (int tabs = tabCountLocked(); tabs >= kMaxTabs) return NewTabLimitError(tabs, kMaxTabs);
  return {};
}

Error Store::SetMaxPanes(int64_t n) {
  RETURN_IF_ERROR(CheckMaxPanes(n));
  std::lock_guard lock(mu_);
  Settings next = effectiveSettingsLocked();
  next.max_panes = n;
  // storeSettingsLocked puts the effective settings and the revision back on failure.
  return storeSettingsLocked(std::move(next));
}

}  // namespace rorara::state
