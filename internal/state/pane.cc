#include "internal/state/pane.h"

#include <algorithm>

#include "internal/state/agent/agent.h"
#include "internal/state/pane_backup.h"

template class rorara::Box<rorara::state::ChildReport>;
template class rorara::Box<rorara::state::AssignmentState>;
template class rorara::Box<rorara::state::Watch>;
template class rorara::Box<rorara::state::Schedule>;

namespace rorara::state {

PaneBackup::PaneBackup() = default;
PaneBackup::~PaneBackup() = default;

void PaneBackup::Keep(Pane& p) {
  for (const auto& kept : kept_) {
    if (kept.first == &p) return;
  }
  kept_.emplace_back(&p, p);
}

void PaneBackup::Restore() {
  for (auto& [live, copy] : kept_) *live = std::move(copy);
  kept_.clear();
}

Pane SnapshotPane(const Pane& p) {
  // Every member is a value, so one copy shares nothing with the source.
  Pane c = p;
  if (c.watch) c.watch->renewals.clear();
  return c;
}

Pane ClonePane(const Pane& p) {
  Pane c = p;
  if (c.watch) {
    c.watch->renewals.clear();
    if (p.watch_renewals) {
      const auto& r = *p.watch_renewals;
      size_t n = std::min<size_t>(10, r.size());
      for (size_t i = 0; i < n; ++i) c.watch->renewals.push_back(r[r.size() - 1 - i]);
    }
  }
  if (c.schedules.empty() && p.schedule) c.schedules.push_back(*p.schedule);
  c.schedule = c.schedules.empty() ? std::nullopt : std::optional<Schedule>(c.schedules.front());
  return c;
}

}  // namespace rorara::state
