// Moving an agent session to another folder: a pending move is applied at every start of the
// session, and at a turn end the CLI is stopped and started again in the new folder on the
// same conversation. Calls the agent runs (stop claims, restarts) and the store.
#pragma once

#include <memory>
#include <string>

#include "internal/state/pane.h"

namespace rorara::server {

class Server;
class AgentRun;

// At a turn end with nothing queued: starts the move in a task of its own when one is
// pending; true when the turn end's follow-ups are left to that task.
bool startPaneMove(Server& srv, const std::shared_ptr<AgentRun>& run);

struct AppliedMove {
  state::Pane pane;  // the record to start
  std::string note;  // for the pane's chat; empty for none
};
// At a start of the session, before the start record is built: the pending move applied, or
// dropped with a note saying where the session stays.
AppliedMove applyPendingMove(Server& srv, const state::Pane& pane);
// Whether dir is a folder the pane may move to: the live worktree it holds, while git still
// lists it there, else any workspace's folder.
bool moveTargetKnown(Server& srv, const std::string& pane_id, const std::string& dir);

}  // namespace rorara::server
