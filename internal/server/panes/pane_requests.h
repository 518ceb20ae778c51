// pane requests: moving a pane to another tab, pins and notes of agent panes, pane media
// reads; called by the control dispatcher, calls the store, agent runs and tab gates.
#pragma once

#include <string>
#include <vector>

#include "internal/server/control/control_host.h"

namespace rorara::agent {
struct Event;
}

namespace rorara::server {

struct ControlRequest;
class Server;

HandlerResult PaneMoveHandler(Server& srv, ControlRequest& req);
HandlerResult PanePinHandler(Server& srv, ControlRequest& req);
HandlerResult PanePinTextHandler(Server& srv, ControlRequest& req);
HandlerResult PaneNoteSetHandler(Server& srv, ControlRequest& req);

// The pinnable text of an agent event; empty for none.
std::string pinMessageText(const agent::Event& ev);
// The text of the newest event of the pane's log with this message id and a text.
std::string pinTextFromLog(Server& srv, const std::string& pane_id, const std::string& message_id);
// Fills missing pin texts of the pane from a batch of events (a history page or seed).
void backfillPinTexts(Server& srv, const std::string& pane_id,
                      const std::vector<agent::Event>& events);

}  // namespace rorara::server
