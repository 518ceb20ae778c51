// The rewind, fresh and provider-profile kinds of pane.restart, and what they leave for the
// session start they cause (agent_restart_kinds.cc).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/server/agents/agent_history.h"
#include "internal/state/pane.h"

namespace rorara::state {
struct ProviderProfile;
}

namespace rorara::server {

class AgentPanes;
class AgentRun;
struct ControlRequest;

// The restarted pane and one more key of the answer (empty: none); value is JSON.
struct RestartReply {
  state::Pane pane;
  std::string key;
  std::string value;
};

bool FreshGiven(const json::Raw& fresh);
// The fresh block's checks and its first message (trimmed text, images, origin "person").
Result<agent::UserMessage> FreshSeed(const state::Pane& pane, const ControlRequest& req);
Result<RestartReply> FreshAgentPane(AgentPanes& ap, const state::Pane& pane,
                                    const ControlRequest& req);
Result<RestartReply> RewindAgentPane(AgentPanes& ap, const std::string& message_id,
                                     const state::Pane& pane);
// The profile a pane is to continue on; none for the person's own login.
Result<std::optional<state::ProviderProfile>> SwitchTarget(AgentPanes& ap, const std::string& id,
                                                           const state::Pane& pane);
Result<RestartReply> RestartAgentPaneOnProfile(AgentPanes& ap, const std::string& id, bool force,
                                               const state::Pane& pane);
// Stops a running CLI before a fresh or rewind restart.
Result<state::Pane> StopForRestart(AgentPanes& ap, const state::Pane& pane);
std::string RewindNote(const agent::RewindPlan& plan);

// What the session start took from the run: a pending rewind and a pending fresh start,
// with the conversation the fresh start leaves.
struct StartIntents {
  std::optional<PendingRewind> rewind;
  std::optional<PendingFresh> fresh;
  std::string left_session;
  std::string left_folder;
};
// Applies them to the launch record before the CLI starts (a fresh start holds its first
// message).
StartIntents TakeStartIntents(AgentPanes& ap, const std::shared_ptr<AgentRun>& run,
                              const state::Pane& pane, agent::Spec& spec);
// After the attach: the history seeds and the rewind's note.
void SeedAfterStart(AgentPanes& ap, const std::shared_ptr<AgentRun>& run, const state::Pane& pane,
                    const agent::Spec& spec, const StartIntents& intents);

}  // namespace rorara::server
