// agent.sessions: a workspace's saved agent conversations, from the vendor's adapter, with
// the daemon's own stamps (agent_sessions.cc).
#pragma once

#include <string>

#include "internal/agent/contract.h"
#include "internal/base/context.h"

namespace rorara::agent {
class SessionListingCoverage;
}

namespace rorara::server {

class ControlConnection;
struct ControlRequest;

// The folder's saved sessions, newest first, at most 30; more is set when some were cut.
Result<agent::SessionList> ListSavedSessions(agent::SessionLister& lister, const Context& ctx,
                                            const std::string& folder,
                                            agent::SessionListingCoverage* coverage);
// Answers from a task of its own; true when the connection must stop.
bool connAgentSessions(ControlConnection& conn, ControlRequest& req);
// codex.conversations: the machine's saved Codex conversations; from a task of its own.
bool connCodexConversations(ControlConnection& conn, ControlRequest& req);
// agent.session.delete: deletes a workspace's saved conversation through its adapter and
// forgets the daemon's records of it once the deletion is verified.
bool connAgentSessionDelete(ControlConnection& conn, ControlRequest& req);
// Whether a deletion of the vendor's saved conversation is under way.
bool SavedSessionDeleting(const std::string& vendor, const std::string& session_id);

}  // namespace rorara::server
