// Provider profiles: the rules a profile list and its credit plans must pass, the pasted keys
// beside the state file ("provider-keys.json", owner-only), and the checks of a pasted key.
// The store's ReplaceProviderProfiles and ProviderKey (store.h) keep the keys in step with the
// settings; everything here is pure or touches only the key file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

inline constexpr size_t kMaxProviderKeyBytes = 4096;
inline constexpr size_t kMaxProfileBaseURL = 2048;
inline constexpr double kMaxCreditUSD = 1000000;
inline constexpr size_t kMaxCreditPoolChars = 64;

// "could not save the endpoint key file".
const Error& ErrKeyFileWrite();

// The first refusal of the list in order (each wraps ErrBadRequest), or none.
Error ValidateProviderProfiles(const std::vector<ProviderProfile>& profiles);
// A profile's credit plan; a profile without one passes.
Error ValidateProfileCredit(const ProviderProfile& profile);
// Observed balances by profile id against the list's plans.
Error ValidateCreditBalances(const std::vector<ProviderProfile>& profiles,
                             const std::map<std::string, double>& balances);
// A pasted key: at most 4096 bytes of printable ASCII without spaces. Empty passes.
Error ValidProviderKey(std::string_view profile_id, std::string_view key);
// Exactly one key source: a stored key or a key variable.
Error KeySourceError(bool key_stored, const ProviderProfile& profile);

// The key file beside the state file; empty for an empty state path.
std::string ProviderKeysPath(const std::string& state_path);
// The stored keys that pass ValidProviderKey; a missing file is empty, a bad one is logged
// and empty.
std::map<std::string, std::string> ReadProviderKeys(const std::string& key_path);
// Writes the map (owner-only). written tells whether the file was replaced, also when only
// restricting its permission failed; err is ErrKeyFileWrite then.
struct KeyFileWrite {
  bool written = false;
  Error err;
};
KeyFileWrite WriteProviderKeys(const std::string& key_path,
                               const std::map<std::string, std::string>& keys);
// Removes the writer's leftover temporary files of the key file.
void RemoveStaleKeyTemps(const std::string& key_path);
// Every valid stored key, read afresh (secret values that must never leave the machine).
std::vector<std::string> ProviderKeyValues(const std::string& state_path);

}  // namespace rorara::state
