// Session grants: a person's "for this session" answer to a tool's approval card, kept on the
// pane until it is revoked, evicted by the cap or dropped with a provider profile switch.
#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

std::string SessionGrantKey(std::string_view tool, std::string_view narrow) {
  std::string input;
  input.reserve(tool.size() + 1 + narrow.size());
  input.append(tool).push_back('\0');
  input.append(narrow);
  return Hex(Sha256(input).substr(0, 16));
}

SessionGrant NewSessionGrant(std::string plugin, std::string tool, std::string narrow,
                             std::string label, int64_t granted_at) {
  SessionGrant g;
  g.key = SessionGrantKey(tool, narrow);
  g.label = label.empty() ? tool : std::move(label);
  g.tool = std::move(tool);
  g.granted_at = granted_at;
  g.narrow = std::move(narrow);
  g.plugin = std::move(plugin);
  return g;
}

std::vector<SessionGrant> LoadSessionGrants(const std::vector<SessionGrant>& stored) {
  std::vector<SessionGrant> taken;
  std::set<std::string> keys;
  for (auto it = stored.rbegin(); it != stored.rend() && taken.size() < kMaxSessionGrants; ++it) {
    if (it->tool.empty()) continue;
    SessionGrant g = NewSessionGrant(it->plugin, it->tool, it->narrow, it->label, it->granted_at);
    if (!keys.insert(g.key).second) continue;  // the one stored last wins
    taken.push_back(std::move(g));
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

// Grants come from the person's answers: a failed save leaves the pane's grants and the
// revision as they were and returns the error.
Error Store::replaceGrantsLocked(Pane& p, std::vector<SessionGrant> grants) {
  std::optional<std::vector<SessionGrant>> before = std::move(p.session_grants);
  // No grants left: clients see no "session_grants" key at all.
  p.session_grants = grants.empty() ? std::nullopt : std::optional(std::move(grants));
  ++rev_;
  if (Error err = saveLocked()) {
    p.session_grants = std::move(before);
    --rev_;
    return err;
  }
  return {};
}

Result<GrantAdded> Store::AddSessionGrant(const std::string& pane_id, const SessionGrant& grant) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  if (!p.agent) return Errorf("pane {} has no agent session: {}", pane_id, ErrNotFound);
  SessionGrant added = grant;
  added.key = SessionGrantKey(grant.tool, grant.narrow);
  GrantAdded out;
  out.fresh = true;
  std::vector<SessionGrant> next;
  if (p.session_grants) {
    for (const SessionGrant& g : *p.session_grants) {
      if (g.key == added.key) {
        out.fresh = false;
      } else {
        next.push_back(g);
      }
    }
  }
  next.push_back(std::move(added));
  if (next.size() > kMaxSessionGrants) {
    auto cut = next.begin() + static_cast<ptrdiff_t>(next.size() - kMaxSessionGrants);
    out.evicted.assign(next.begin(), cut);
    next.erase(next.begin(), cut);
  }
  RETURN_IF_ERROR(replaceGrantsLocked(p, std::move(next)));
  return out;
}

std::optional<SessionGrant> Store::SessionGrantFor(const std::string& pane_id,
                                                   const std::string& tool,
                                                   const std::string& narrow) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(pane_id);
  if (!p || !p->session_grants) return std::nullopt;
  std::string key = SessionGrantKey(tool, narrow);
  for (const SessionGrant& g : *p->session_grants) {
    if (g.key == key && g.tool == tool && g.narrow == narrow) return g;
  }
  return std::nullopt;
}

Result<std::vector<SessionGrant>> Store::RevokeSessionGrants(const std::string& pane_id,
                                                             const std::string& key) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  Pane& p = *ref.pane;
  std::vector<SessionGrant> removed, kept;
  if (p.session_grants) {
    for (const SessionGrant& g : *p.session_grants) {
      (key.empty() || g.key == key ? removed : kept).push_back(g);
    }
  }
  if (removed.empty()) return removed;
  RETURN_IF_ERROR(replaceGrantsLocked(p, std::move(kept)));
  return removed;
}

}  // namespace rorara::state
