// Ending waits: the resume of a parent whose awaited sessions finished, a child's report,
// and the person's requests on waits. The agent runtime calls the hooks at turn ends,
// session starts and closes; the session host and the control requests call the rest.
#pragma once

#include <string>

namespace rorara::server {

class Server;
class ControlHost;
struct ControlRequest;
struct HandlerResult;

// Tries to end the parent's wait; trying too often is harmless, the store claims once.
void maybeResume(Server& s, const std::string& parent_id);
// maybeResume for every parent whose await names the pane, in the store's order.
void resumeParentsOf(Server& s, const std::string& pane_id);
// Unlinks a child whose session failed to start from the parent that waits for it.
void dropAwaitLink(Server& s, const std::string& child_id);
// At a turn end: the await of the turn becomes a hold, then the parent may be resumed.
void awaitTurnEnded(Server& s, const std::string& pane_id);
// When the first prompt reached the pane: the spawn receipt's hand-off is delivered.
void handoffDelivered(Server& s, const std::string& pane_id, const std::string& text);

// pane.await.resolve: the person reports for an awaited child.
HandlerResult ResolveAwaitHandler(ControlHost& host, ControlRequest& req);
// pane.await.release: the person stops a session's wait.
HandlerResult ReleaseAwaitHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
