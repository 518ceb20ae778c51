// The memory of which provider profile each agent session last ran on (the state file's
// ".session-profiles.json" side file); the profiles' rules and pasted keys are in
// provider_profiles.h. The store methods are declared in store.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/state/profiles/provider_profiles.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

inline constexpr size_t kMaxSessionProfiles = 2000;
inline constexpr size_t kMaxSessionProfilesFile = 1048576;

// One remembered session.
struct SessionProfile {
  std::string session_id;
  std::string profile_id;
  RORARA_JSON_RECORD(SessionProfile);
  bool operator==(const SessionProfile&) const = default;
};

// The session-profiles file of a state path: the path with ".session-profiles.json".
std::string SessionProfilesPath(const std::string& state_path);
// The remembered sessions of the file, newest record of each id, at most 2000; ok false
// when the file could not be read or moved aside (the store then never writes it).
std::pair<std::vector<SessionProfile>, bool> LoadSessionProfiles(const std::string& state_path);

}  // namespace rorara::state
