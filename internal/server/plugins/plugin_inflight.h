// One agent tool call in flight: what the pipeline (plugin_pipeline.h) learns and decides
// about it on the way from the ledger to the run. Apart from the pipeline's declarations
// so that the files that only start or answer calls need not see the manifest records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/plugin/manifest.h"
#include "internal/server/plugins/plugin_answer.h"
#include "internal/server/plugins/plugin_call.h"

namespace rorara::plugin {
class Plugin;
}

namespace rorara::server {

class AgentRun;
class Server;

// The folds of a grant question: the standing grant that covers it, and whether a card may
// offer one.
struct grantFold {
  std::string used;
  bool offer = false;
};

// One tool call in flight, owned by the task that runs it.
struct pluginCall {
  std::string card_decision;
  membershipRef origin;
  Server* srv = nullptr;
  ToolCallContext call;
  std::string pane_id;
  std::string provider;
  std::shared_ptr<AgentRun> run;
  std::shared_ptr<plugin::Plugin> plugin;
  std::string plugin_id;
  plugin::Tool tool;
  std::string args;
  std::string reason;
  std::string run_id;
  bool preview_failed = false;
  Error preview_refusal;
  std::optional<plugin::GrantRequest> grant_first;
  std::string fixed_summary;
  std::vector<std::string> login_grants;  // standing login grants the call used
  bool host_sudo = false;
  bool download_replace = false;
  grantFold terminal;
  grantFold secret;
  std::optional<std::string> needs_card;  // the detail of a NeedsCardError from the run
  std::optional<pluginCallAnswer> approved;
  std::string approval_id;
  std::string approved_print;
  bool approved_restored = false;  // the claimed card was restored after a restart
  uint64_t approved_generation = 0;
  std::vector<std::string> started_approvals;
  std::string session_used;
  bool ran_on_session = false;
  std::string answered_by;  // the answering connection, on the lines of a card-answered call
  // The call's hold on the native transition gate, let go while a card waits.
  std::shared_ptr<std::function<void()>> gate;

  // The call's workspace: its origin's, else the pane's current one.
  std::string workspaceID() const;
};

}  // namespace rorara::server
