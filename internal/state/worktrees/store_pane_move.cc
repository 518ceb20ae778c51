// A pane's pending move to another folder, and its application at a start of the session.
#include "internal/fsutil/paths.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

Error Store::SetPaneMove(const std::string& pane_id, const std::string& to) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  std::string next = to.empty() ? std::string() : fsutil::CleanPath(to);
  if (!next.empty() && next == fsutil::CleanPath(ref.pane->cwd)) next.clear();
  if (next == ref.pane->move_to) return {};
  return commitRollbackLocked([&]() -> Error {
    ref.pane->move_to = next;
    return {};
  });
}

Result<std::optional<Pane>> Store::ApplyPaneMove(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (p.move_to.empty()) return std::optional<Pane>();
  RETURN_IF_ERROR(commitRollbackLocked([&]() -> Error {
    // The CLI's earlier transcripts live under the folder it ran in.
    if (p.agent && p.agent->transcript_cwd.empty()) p.agent->transcript_cwd = p.cwd;
    p.cwd = std::exchange(p.move_to, std::string());
    return {};
  }));
  return std::optional<Pane>(p);
}

}  // namespace rorara::state
