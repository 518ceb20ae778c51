// Settle notes as agent events: delivered live to the pane's event log when the change is
// saved, and merged by time into event lists built from saved conversations.
#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/server/sessions/settle.h"
#include "internal/state/settle/settle.h"

namespace rorara::server {

agent::Event settleNoteEvent(const state::SettleNote& note) {
  agent::Event ev;
  ev.type = note.settled ? "session.settled" : "session.unsettled";
  ev.at = note.at;
  ev.reason = note.origin;
  return ev;
}

void deliverSettleNote(Server& s, const state::SettleTransition& t) {
  // Called with the store mutex held: the run map's lock, then the log's, never the store.
  std::shared_ptr<AgentRun> run = s.agents().runIfAny(t.pane_id);
  if (!run || !run->log) return;
  run->log->Append(settleNoteEvent(t.note));
}

std::vector<agent::Event> withSettleNotes(const std::vector<agent::Event>& events,
                                          const std::vector<state::SettleNote>& notes,
                                          bool truncated) {
  if (notes.empty()) return events;
  std::vector<agent::Event> out;
  out.reserve(events.size() + notes.size());
  size_t i = 0;
  for (const state::SettleNote& n : notes) {
    if (truncated && !events.empty() && n.at < events.front().at) continue;
    while (i < events.size() && events[i].at <= n.at) out.push_back(events[i++]);
    out.push_back(settleNoteEvent(n));
  }
  while (i < events.size()) out.push_back(events[i++]);
  return out;
}

}  // namespace rorara::server
