// profiles: provider profiles' rules, their pasted keys in the owner-only side file
// "provider-keys.json", and the memory of which profile each agent session last ran on
// (the state file's ".session-profiles.json" side file). The store methods are declared in
// store.h; this header holds the file forms and checks they share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

// Returned when the key file cannot be written or restricted.
extern const Error ErrKeyFileWrite;  // "could not save the endpoint key file"

inline constexpr size_t kMaxProviderKey = 4096;
inline constexpr size_t kMaxSessionProfiles = 2000;
inline constexpr size_t kMaxSessionProfilesFile = 1048576;

// The first refusal of the list, in list order; every refusal wraps ErrBadRequest.
Error ValidateProviderProfiles(const std::vector<ProviderProfile>& profiles);
// A pasted key: at most 4096 bytes of printable ASCII without spaces (empty passes).
Error ValidProviderKey(std::string_view id, std::string_view key);

// The key file beside the state file; empty for an empty state path.
std::string ProviderKeysPath(const std::string& state_path);
// Every valid stored key by profile id. A missing file gives an empty map silently; an
// unreadable, foreign-owned, linked or malformed one is logged and gives an empty map.
std::map<std::string, std::string> ReadProviderKeys(const std::string& path);
// Written 0600 from creation by the atomic writer; false and ErrKeyFileWrite when it
// could not be written.
Error WriteProviderKeys(const std::string& path, const std::map<std::string, std::string>& keys,
                        bool* written);
// Every valid stored key of the key file beside the state file, in no particular order.
std::vector<std::string> ProviderKeyValues(const std::string& state_path);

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
