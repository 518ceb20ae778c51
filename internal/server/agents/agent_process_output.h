// agent.process.output: the captured output of a background process (a task) of an agent
// pane's live session.
#pragma once

#include "internal/agent/support.h"
#include "internal/server/control/control_frames.h"

namespace rorara::server {

class Server;
Result<agent::ProcessOutput> processOutput(Server& srv, const std::string& pane_id,
                                           const std::string& task_id);
HandlerResult AgentProcessOutputHandler(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
