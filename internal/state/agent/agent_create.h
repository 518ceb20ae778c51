// The agent part of a new agent pane, built from the "agent" object of a pane creation
// request and checked against what the daemon offers: the vendors' CLIs with their permission
// modes, effort levels and reserved flags, the machine's provider profiles, and the saved
// conversations being deleted. Refusals are coded errors a client can show ("bad_request", or
// "conflict" for a conversation being deleted); the agent runtime only wires this in. The
// agent record and the catalog entries are only named here (agent.h, settings.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/reserved_flags.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/state/fwd.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

// The "agent" object of a pane creation request. Its "worktree" belongs to the folder steps
// of pane creation and is kept as it came.
struct AgentRequest {
  std::string vendor;
  std::string profile_id;
  std::string model;
  std::string permission_mode;
  std::string effort;
  std::string speed_mode;
  std::string resume;
  std::vector<std::string> args;
  std::optional<bool> prompt_cache_1h;
  json::Raw worktree;
  RORARA_JSON_RECORD(AgentRequest);
  bool operator==(const AgentRequest&) const = default;
};

// What one vendor's adapter offers.
struct VendorOffer {
  std::vector<std::string> permission_modes;  // empty: the vendor has no catalog of modes
  std::vector<std::string> effort_levels;     // empty: effort is not a setting it takes
  std::vector<std::string> reserved_flags;    // flags the daemon sets itself ("--model")
};

// The server state the checks read.
struct AgentCreateContext {
  std::map<std::string, VendorOffer, std::less<>> vendors;  // the vendors the spawner knows
  // Whether a deletion of that saved conversation is running.
  std::function<bool(const std::string& vendor, const std::string& session_id)> deleting;
  std::vector<ProviderProfile> profiles;  // the machine's provider profiles
};

// Builds and checks the agent part of a new pane. A missing agent object is refused like an
// empty vendor.
Result<AgentInfo> AgentInfoFrom(const std::optional<AgentRequest>& agent,
                                const AgentCreateContext& context);

// The single checks, shared with the other paths that start agent sessions.
Error ValidCLIWord(std::string_view field, std::string_view value);
Error ValidEndpointModel(std::string_view field, std::string_view value);
Error ValidPermissionMode(std::string_view vendor, std::string_view mode,
                          const std::vector<std::string>& offered);
Error ValidEffort(std::string_view vendor, std::string_view level,
                  const std::vector<std::string>& levels);
Error ValidSpeed(std::string_view vendor, std::string_view speed);
// Without a reserved list any "--dangerously" flag is refused.
Error ValidExtraArgs(const std::vector<std::string>& args,
                     const std::vector<std::string>& reserved);
// The further checks of switching a running pane to "fast": a plain error, or none.
Error FastModeRefusal(const AgentInfo* agent, const std::vector<CatalogEntry>& models);
// The speed a new session starts with: "fast" or empty (the CLI default).
std::string SpeedForSpawn(std::string_view vendor, std::string_view model, std::string_view speed,
                          bool with_profile, const std::vector<CatalogEntry>& models);
using agent::ReservedAgentFlags;
// The reasoning effort levels a vendor's CLI takes; empty when effort is no setting of it.
const std::vector<std::string>& AgentEffortWords(std::string_view vendor);
// 1 to 128 ASCII letters, digits, "-" and "_", not starting with "-" or "_".
bool ValidSessionID(std::string_view id);
// The vendor's public API endpoint written plainly: https, its host in any letter case, no
// port, user, query or fragment, and an empty or "/" path.
bool AnthropicAPIEndpoint(std::string_view url);
// The 1-hour prompt cache choice: offered only on a profile of the vendor's public API.
Error ApplyPromptCacheChoice(AgentInfo& agent, std::optional<bool> prompt_cache_1h);

}  // namespace rorara::state
