// Message origins: the record a target session keeps of each message another session sent
// into it, so the sender learns whether its message was queued, handed to the agent,
// superseded or refused, and the target's log can show who sent it. The list is never changed
// in place: every change builds a new list, so a snapshot taken earlier stays as it was.
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

bool Closed(std::string_view state) {
  return state == "handed" || state == "superseded" || state == "refused";
}

}  // namespace

bool Store::editAgentOrigins(std::string_view pane_id, const OriginEdit& change) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return false;
  std::optional<std::vector<SessionOrigin>> next = change(*p->agent);
  if (!next) return true;
  p->agent->origins = std::move(*next);
  commitOutsideFactLocked("session origins");
  return true;
}

bool Store::RecordAgentOrigin(const std::string& pane_id, SessionOrigin origin) {
  origin.preview = std::string(ClipRunes(origin.preview, kOriginPreviewRunes));
  return editAgentOrigins(pane_id, [&](AgentInfo& a) {
    std::vector<SessionOrigin> next;
    next.reserve(a.origins.size() + 1);
    for (const SessionOrigin& o : a.origins) {
      if (o.sent_id != origin.sent_id) next.push_back(o);
    }
    next.push_back(origin);
    if (next.size() > kMaxOrigins) next.erase(next.begin(), next.end() - kMaxOrigins);
    return std::optional(std::move(next));
  });
}

std::pair<std::string, bool> Store::MoveAgentOrigin(const std::string& pane_id,
                                                    const std::string& sent_id,
                                                    const std::string& next_state) {
  std::pair<std::string, bool> out;
  editAgentOrigins(pane_id, [&](AgentInfo& a) -> std::optional<std::vector<SessionOrigin>> {
    for (size_t i = 0; i < a.origins.size(); ++i) {
      if (a.origins[i].sent_id != sent_id) continue;
      out = {a.origins[i].state, true};
      if (Closed(a.origins[i].state) || a.origins[i].state == next_state) return std::nullopt;
      std::vector<SessionOrigin> next = a.origins;
      next[i].state = next_state;
      return next;
    }
    return std::nullopt;
  });
  return out;
}

std::pair<std::string, bool> Store::AgentOriginState(const std::string& pane_id,
                                                     const std::string& sent_id) const {
  std::lock_guard lock(mu_);
  const Pane* p = agentPaneLocked(pane_id);
  if (!p) return {};
  for (const SessionOrigin& o : p->agent->origins) {
    if (o.sent_id == sent_id) return {o.state, true};
  }
  return {};
}

void Store::DropAgentOrigin(const std::string& pane_id, const std::string& sent_id) {
  editAgentOrigins(pane_id, [&](AgentInfo& a) -> std::optional<std::vector<SessionOrigin>> {
    std::vector<SessionOrigin> next;
    for (const SessionOrigin& o : a.origins) {
      if (o.sent_id != sent_id) next.push_back(o);
    }
    if (next.size() == a.origins.size()) return std::nullopt;
    return next;
  });
}

std::optional<SessionOrigin> Store::TakeBackAgentOrigin(const std::string& pane_id,
                                                        const std::string& digest, int ordinal) {
  std::optional<SessionOrigin> out;
  editAgentOrigins(pane_id, [&](AgentInfo& a) -> std::optional<std::vector<SessionOrigin>> {
    int skip = ordinal;
    for (size_t i = 0; i < a.origins.size(); ++i) {
      const SessionOrigin& o = a.origins[i];
      if (o.digest != digest || Closed(o.state)) continue;
      if (skip-- > 0) continue;
      std::vector<SessionOrigin> next = a.origins;
      next[i].state = "refused";
      out = next[i];
      return next;
    }
    return std::nullopt;
  });
  return out;
}

OriginChange Store::ClaimAgentOrigin(const std::string& pane_id, const std::string& digest,
                                     const std::string& sent_id, const std::string& message_id,
                                     int64_t at_ms) {
  OriginChange out;
  editAgentOrigins(pane_id, [&](AgentInfo& a) -> std::optional<std::vector<SessionOrigin>> {
    for (size_t i = 0; i < a.origins.size(); ++i) {
      const SessionOrigin& o = a.origins[i];
      if (o.digest != digest || (!sent_id.empty() && o.sent_id != sent_id)) continue;
      // By its sent id a record the send path already moved to "handed" can still be matched
      // to the agent's own user message.
      bool open = !Closed(o.state) || (!sent_id.empty() && o.state == "handed" && o.handed_at == 0);
      if (!open) continue;
      std::vector<SessionOrigin> next = a.origins;
      out.previous = o.state;
      next[i].state = "handed";
      next[i].handed_at = at_ms;
      next[i].message_id = message_id;
      out.done = true;
      out.record = next[i];
      a.incoming_seq += 1;
      return next;
    }
    return std::nullopt;
  });
  return out;
}

OriginChange Store::ClaimAgentOriginByID(const std::string& pane_id, const std::string& digest,
                                         const std::string& sent_id, const std::string& message_id,
                                         int64_t at_ms) {
  if (sent_id.empty() || at_ms == 0) return {};
  return ClaimAgentOrigin(pane_id, digest, sent_id, message_id, at_ms);
}

std::optional<SessionOrigin> Store::AgentOriginReadBack(const std::string& pane_id,
                                                        const std::string& digest,
                                                        const std::string& message_id,
                                                        int64_t at_ms, uint64_t log_generation) {
  std::lock_guard lock(mu_);
  Pane* p = agentPaneLocked(pane_id);
  if (!p) return std::nullopt;
  // The marker is not a saved change: no revision, no save. Changing it in place leaves
  // every earlier snapshot as it was, since snapshots are deep copies.
  for (SessionOrigin& o : p->agent->origins) {
    if (o.digest != digest || o.state != "handed") continue;
    if (!message_id.empty() && !o.message_id.empty()) {
      if (o.message_id == message_id) return o;
      continue;
    }
    int64_t gap = at_ms - o.handed_at;
    if (gap < -kReadBackWindowMs || gap > kReadBackWindowMs) continue;
    if (o.read_back_gen == log_generation + 1) continue;  // matched in this generation already
    o.read_back_gen = log_generation + 1;
    return o;
  }
  return std::nullopt;
}

std::vector<SessionOrigin> Store::SupersedableOrigins(const std::string& pane_id,
                                                      const std::string& sender_pane_id,
                                                      const std::string& assignment,
                                                      int64_t revision) const {
  std::lock_guard lock(mu_);
  std::vector<SessionOrigin> out;
  const Pane* p = agentPaneLocked(pane_id);
  if (!p) return out;
  for (const SessionOrigin& o : p->agent->origins) {
    if (o.pane_id == sender_pane_id && o.kind.empty() && o.assignment == assignment &&
        o.revision > 0 && o.revision < revision && !Closed(o.state)) {
      out.push_back(o);
    }
  }
  return out;
}

bool Store::SupersedeAgentOrigin(const std::string& pane_id, const std::string& sent_id) {
  bool moved = false;
  editAgentOrigins(pane_id, [&](AgentInfo& a) -> std::optional<std::vector<SessionOrigin>> {
    for (size_t i = 0; i < a.origins.size(); ++i) {
      if (a.origins[i].sent_id != sent_id || Closed(a.origins[i].state)) continue;
      std::vector<SessionOrigin> next = a.origins;
      next[i].state = "superseded";
      moved = true;
      return next;
    }
    return std::nullopt;
  });
  return moved;
}

std::optional<SessionOrigin> Store::PendingAgentOriginByID(const std::string& pane_id,
                                                           const std::string& digest,
                                                           const std::string& sent_id) const {
  if (sent_id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const Pane* p = agentPaneLocked(pane_id);
  if (!p) return std::nullopt;
  for (const SessionOrigin& o : p->agent->origins) {
    if (o.sent_id != sent_id || o.digest != digest || o.handed_at != 0) continue;
    if (o.state == "pending" || o.state == "queued" || o.state == "handed") return o;
  }
  return std::nullopt;
}

OriginChange Store::MoveUnclaimedAgentOrigin(const std::string& pane_id, const std::string& sent_id,
                                             const std::string& next_state) {
  OriginChange out;
  if (sent_id.empty()) return out;
  editAgentOrigins(pane_id, [&](AgentInfo& a) -> std::optional<std::vector<SessionOrigin>> {
    for (size_t i = 0; i < a.origins.size(); ++i) {
      const SessionOrigin& o = a.origins[i];
      if (o.sent_id != sent_id) continue;
      out.previous = o.state;
      out.record = o;
      if (o.handed_at != 0 || o.state == next_state || o.state == "superseded" ||
          o.state == "refused") {
        return std::nullopt;
      }
      std::vector<SessionOrigin> next = a.origins;
      next[i].state = next_state;
      out.done = true;
      out.record = next[i];
      return next;
    }
    return std::nullopt;
  });
  return out;
}

}  // namespace rorara::state
