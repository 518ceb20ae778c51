// The one cycle rule of awaits, connections and blockers: a session may not wait for, be
// blocked by or be connected below a session that already waits for it through any chain of
// the three. A parent waits for the children it awaits and for the sessions connected below
// it; a dependent waits for its pending blockers.
#include <deque>
#include <map>
#include <set>

#include "internal/state/model.h"
#include "internal/state/pane_backup.h"
#include "internal/state/store.h"

namespace rorara::state {

bool Store::waitsAnyLocked(std::string_view from, std::string_view to, bool blockers) const {
  // The sessions waiting for each session: walking them upward from `to` finds `from` when
  // `from` waits for `to`.
  std::map<std::string_view, std::vector<std::string_view>> waiters;
  std::set<std::string_view> exists;
  ForEachPane(state_, [&](const Pane& p) {
    exists.insert(p.id);
    if (!p.awaited_by.empty()) waiters[p.id].push_back(p.awaited_by);
    if (p.conn && !p.conn->parent.empty() && p.conn->parent != p.awaited_by) {
      waiters[p.id].push_back(p.conn->parent);
    }
    if (blockers) {
      for (const Blocker& b : p.blocked_by) {
        if (b.state == "pending") waiters[b.pane_id].push_back(p.id);
      }
    }
  });
  std::set<std::string_view> seen{to};
  std::deque<std::pair<std::string_view, int>> queue{{to, 0}};
  while (!queue.empty()) {
    auto [id, depth] = queue.front();
    queue.pop_front();
    auto it = waiters.find(id);
    if (it == waiters.end()) continue;
    for (std::string_view w : it->second) {
      if (w == from) return true;
      if (!exists.count(w) || !seen.insert(w).second) continue;
      // A chain this deep is refused as if it closed a cycle.
      if (depth + 1 >= kMaxLinkDepth) return true;
      queue.emplace_back(w, depth + 1);
    }
  }
  return false;
}

Error Store::commitPanesLocked(PaneBackup& backup) {
  if (Error err = saveLocked()) {
    backup.Restore();
    return err;
  }
  ++rev_;
  return {};
}

}  // namespace rorara::state
