// Where a provider-profile pane's CLI reaches its endpoint, and with which key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/state/fwd.h"

namespace rorara::state {

// The endpoint a child is started with. key_value is a secret: never logged.
struct ResolvedEndpoint {
  std::string base_url;
  std::string key_env;  // the variable that carried the key, or the stored-key name
  std::string key_value;
  std::string auth_style;
  bool prompt_cache_1h = false;
};

// The name under which a stored key reaches the daemon's side of a child's start.
inline constexpr std::string_view kStoredProfileKeyEnv = "KEVRO_PROFILE_KEY";

using StoredKeyLookup = std::function<std::optional<std::string>(const std::string& profile_id)>;
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

Result<ResolvedEndpoint> ResolveProfileEndpoint(const std::string& pane_id,
                                                std::string_view vendor,
                                                const StoredKeyLookup& stored,
                                                const EnvLookup& env,
                                                const ProviderProfile& profile);

}  // namespace rorara::state
