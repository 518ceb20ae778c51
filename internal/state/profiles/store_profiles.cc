// The store's side of provider profiles: the profile list and the pasted keys change together.
#include <optional>

#include "internal/state/errors.h"
#include "internal/state/profiles/provider_profiles.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

const ProviderProfile* FindProfile(const std::vector<ProviderProfile>& list,
                                   const std::string& id) {
  for (const ProviderProfile& p : list) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool SameEndpoint(const ProviderProfile& a, const ProviderProfile& b) {
  return a.base_url == b.base_url && a.vendor == b.vendor && a.auth_style == b.auth_style;
}

}  // namespace

Error Store::ReplaceProviderProfiles(std::vector<ProviderProfile> profiles,
                                     const std::map<std::string, std::string>& keys) {
  RETURN_IF_ERROR(ValidateProviderProfiles(profiles));
  for (const auto& [id, key] : keys) {
    if (!key.empty() && FindProfile(profiles, id)) RETURN_IF_ERROR(ValidProviderKey(id, key));
  }
  std::lock_guard lock(mu_);
  // Profiles hidden behind a fleet's list are kept here once fleet defaults exist; without
  // them the client saw this machine's own list.
  static const std::vector<ProviderProfile> kNone;
  const std::vector<ProviderProfile>& own = own_ ? own_->provider_profiles : kNone;
  std::map<std::string, std::string> next;
  for (ProviderProfile& p : profiles) {
    p.key_stored = false;
    std::string key;
    if (auto stored = provider_keys_.find(p.id); stored != provider_keys_.end()) {
      key = stored->second;
    }
    if (auto given = keys.find(p.id); given != keys.end()) {
      key = given->second;
    } else if (!key.empty()) {
      // A key is never carried over to another endpoint.
      const ProviderProfile* before = FindProfile(own, p.id);
      if (before && !SameEndpoint(*before, p)) {
        return Errorf("profile {} changed its endpoint; paste the key again: {}", p.id,
                      ErrBadRequest);
      }
    }
    RETURN_IF_ERROR(KeySourceError(!key.empty(), p));
    if (!key.empty()) next.emplace(p.id, std::move(key));
  }
  if (next != provider_keys_) {
    KeyFileWrite w = WriteProviderKeys(ProviderKeysPath(path_), next);
    if (w.written) provider_keys_ = next;
    if (w.err) return w.err;
  }
  return updateSettingsLocked([&](Settings& s) { s.provider_profiles = std::move(profiles); });
}

std::optional<std::string> Store::ProviderKey(const std::string& profile_id) const {
  std::lock_guard lock(mu_);
  auto it = provider_keys_.find(profile_id);
  if (it == provider_keys_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace rorara::state
