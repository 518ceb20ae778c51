// A provider profile: a vendor endpoint an agent pane can run on. A record of the settings
// family (its field table is in settings_json.cc), in a header of its own so that the agent
// records take it without the whole settings record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"

namespace rorara::state {

struct ProfileCredit {
  double monthly_usd = 0;
  int64_t reset_day = 0;
  std::string pool;
  RORARA_JSON_RECORD(ProfileCredit);
  bool operator==(const ProfileCredit&) const = default;
};

// A provider profile. Its pasted key never enters this record.
struct ProviderProfile {
  std::string id;
  std::string name;
  std::string vendor;
  std::string base_url;
  std::string model;
  std::string key_env;
  std::string auth_style;
  bool key_stored = false;
  std::optional<ProfileCredit> credit;
  bool hide_cost_footer = false;
  bool hide_cost_sidebar = false;
  bool prompt_cache_1h = false;
  RORARA_JSON_RECORD(ProviderProfile);
  bool operator==(const ProviderProfile&) const = default;
};

}  // namespace rorara::state
