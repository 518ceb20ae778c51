#include "internal/server/agents/agent_process_output.h"

#include "internal/agent/contract.h"
#include "internal/agent/support.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

Result<agent::ProcessOutput> processOutput(Server& srv, const std::string& pane_id,
                                           const std::string& task_id) {
  std::optional<state::Pane> pane = srv.store()->GetPane(pane_id);
  if (!pane) return Errorf("process output: {}", state::ErrNotFound);
  if (!pane->IsAgent()) return BadRequest("agent.process.output requires an agent pane");
  if (task_id.empty()) return BadRequest("task_id is required");
  std::shared_ptr<AgentRun> run = srv.agents().runIfAny(pane_id);
  std::optional<ReservedSend> live = run ? run->sessionWithGen() : std::nullopt;
  auto* reader = live ? dynamic_cast<agent::ProcessOutputReader*>(live->sess.get()) : nullptr;
  if (!reader) return Errorf("process output: {}", state::ErrNotFound);
  Result<agent::ProcessOutput> out = reader->ReadProcessOutput(task_id);
  if (!out.ok() && Is(out.error(), agent::ErrProcessOutputNotFound)) {
    return Errorf("process output: {}", state::ErrNotFound);
  }
  return out;
}

HandlerResult AgentProcessOutputHandler(ControlHost& host, ControlRequest& req) {
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  if (!sh || !sh->server()) return Fail(Errorf("agent.process.output: no agent panes"));
  Result<agent::ProcessOutput> out = processOutput(*sh->server(), req.pane_id, req.task_id);
  if (!out.ok()) return Fail(out.error());
  Result<std::string> text = json::Encode(*out);
  if (!text.ok()) return Fail(text.error());
  HandlerResult r;
  r.result = std::move(*text);
  return r;
}

}  // namespace rorara::server
