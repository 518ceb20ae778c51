#include "internal/state/agent/agent_profile.h"

#include "internal/base/format.h"
#include "internal/state/errors.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

Result<ResolvedEndpoint> ResolveProfileEndpoint(const std::string& pane_id,
                                                std::string_view vendor,
                                                const StoredKeyLookup& stored,
                                                const EnvLookup& env,
                                                const ProviderProfile& profile) {
  if (profile.vendor != vendor) {
    return Errorf("pane {} has a saved provider profile for {}, not {}: {}", pane_id,
                  profile.vendor, vendor, ErrBadRequest);
  }
  if (profile.key_stored == !profile.key_env.empty()) {
    return Errorf("pane {} has a saved provider profile without exactly one key source: {}",
                  pane_id, ErrBadRequest);
  }
  ResolvedEndpoint out{profile.base_url, "", "", profile.auth_style, profile.prompt_cache_1h};
  if (profile.key_stored) {
    std::optional<std::string> key = stored ? stored(profile.id) : std::nullopt;
    if (!key) {
      return Errorf("the key saved for endpoint profile {} was removed; add it again in Settings",
                    profile.name);
    }
    out.key_env = std::string(kStoredProfileKeyEnv);
    out.key_value = std::move(*key);
    return out;
  }
  std::optional<std::string> value = env ? env(profile.key_env) : std::nullopt;
  if (!value || value->empty()) {
    return Errorf(
        "provider profile {} requires nonempty environment variable {}; set it where the daemon "
        "starts and restart the pane",
        profile.name, profile.key_env);
  }
  out.key_env = profile.key_env;
  out.key_value = std::move(*value);
  return out;
}

}  // namespace rorara::state
