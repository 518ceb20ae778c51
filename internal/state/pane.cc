#include "internal/state/pane.h"

#include <algorithm>

namespace rorara::state {
namespace {
void DropEmptyLists(Pane& c) {
  // Value lists are already empty when they have nothing; only the optional ones need care.
  c.agent = c.agent ? std::optional<AgentInfo>(CloneAgent(*c.agent)) : std::nullopt;
}
}  // namespace

Pane SnapshotPane(const Pane& p) {
  Pane c = p;
  DropEmptyLists(c);
  if (c.watch) c.watch->renewals.clear();
  return c;
}

Pane ClonePane(const Pane& p) {
  Pane c = p;
  DropEmptyLists(c);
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
