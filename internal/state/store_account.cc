#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

// Compares sign-in facts; the check time alone is no change.
bool SameAuth(const std::optional<CatalogAuth>& a, const std::optional<CatalogAuth>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->signed_in == b->signed_in && a->method == b->method && a->account == b->account;
}

}  // namespace

void Store::SetAccount(const std::string& vendor, AccountLimits update) {
  std::lock_guard lock(mu_);
  AccountLimits prev;
  if (auto it = state_.account.find(vendor); it != state_.account.end()) prev = it->second;
  AccountLimits stored;
  if (vendor == "codex") {
    if (!update.credits && !update.account_reset && update.credit_bucket == prev.credit_bucket) {
      update.credits = prev.credits;
    }
    if (update.account_reset) {
      update.credits = CreditsSlot{};  // known to have none
    } else if (!prev.credit_bucket.empty() && update.credit_bucket != prev.credit_bucket &&
               !update.credits) {
      update.credits = CreditsSlot{};
    }
    if (update.credits_only && !update.account_reset &&
        (update.credit_bucket.empty() || update.credit_bucket == prev.credit_bucket)) {
      stored = prev;
      stored.credits = update.credits;
      if (!update.credit_bucket.empty()) stored.credit_bucket = update.credit_bucket;
    } else {
      stored = std::move(update);
    }
  } else {
    stored = std::move(update);
    stored.credits.reset();
  }
  stored.credits_only = false;
  stored.account_reset = false;
  state_.account[vendor] = stored;
  if (account_observer_) account_observer_(vendor, stored);
  commitOutsideFactLocked("account limits");
}

bool Store::SetAccountUnlessNewer(const std::string& vendor, int64_t at_ms,
                                  const AccountLimits& limits) {
  std::lock_guard lock(mu_);
  if (auto it = state_.account.find(vendor);
      it != state_.account.end() && it->second.observed_at > at_ms) {
    return false;
  }
  state_.account[vendor] = limits;
  if (account_observer_) account_observer_(vendor, AccountLimits(limits));
  commitOutsideFactLocked("account limits");
  return true;
}

bool Store::SetAccountCheck(const std::string& vendor, const AccountCheck& check) {
  std::lock_guard lock(mu_);
  if (state_.settings && state_.settings->claude_login_usage == false) return false;
  state_.account_check[vendor] = check;
  ++rev_;  // live only: never saved
  return true;
}

void Store::SetCatalog(const std::string& vendor, const VendorCatalog& catalog) {
  std::lock_guard lock(mu_);
  VendorCatalog c = catalog;
  c.models_source = "adapter";
  c.observed_at = 0;
  // Models a running CLI reported outrank the adapter's built-in list.
  if (auto it = state_.catalog.find(vendor);
      it != state_.catalog.end() && it->second.models_source == "cli") {
    c.models = it->second.models;
    c.models_source = it->second.models_source;
    c.observed_at = it->second.observed_at;
  }
  state_.catalog[vendor] = std::move(c);
  commitOutsideFactLocked(vendor + " catalog");
}

void Store::SetCatalogModels(const std::string& vendor, const std::vector<CatalogEntry>& models,
                             SystemTime observed) {
  std::lock_guard lock(mu_);
  VendorCatalog& c = state_.catalog[vendor];
  c.models = models;
  c.models_source = "cli";
  c.observed_at = UnixSeconds(observed);
  commitOutsideFactLocked(vendor + " catalog models");
}

bool Store::SetCatalogCommand(const std::string& vendor,
                              const std::optional<CommandInfo>& command) {
  std::lock_guard lock(mu_);
  if (vendor.empty()) return false;
  std::optional<CommandInfo> current;
  if (auto it = state_.catalog.find(vendor); it != state_.catalog.end()) {
    current = it->second.command;
  }
  if (current == command) return false;
  state_.catalog[vendor].command = command;
  commitOutsideFactLocked(vendor + " command");
  return true;
}

std::string Store::CatalogCommandPath(const std::string& vendor) const {
  std::lock_guard lock(mu_);
  auto it = state_.catalog.find(vendor);
  if (it == state_.catalog.end() || !it->second.command) return "";
  return it->second.command->resolved;
}

bool Store::SetCatalogAuth(const std::string& vendor, const std::optional<CatalogAuth>& auth) {
  std::lock_guard lock(mu_);
  if (vendor.empty()) return false;
  auto it = state_.catalog.find(vendor);
  if (it == state_.catalog.end()) return false;
  bool same = SameAuth(it->second.auth, auth);
  it->second.auth = auth;  // a new check time is kept in memory either way
  if (same) return false;
  commitOutsideFactLocked(vendor + " auth");
  return true;
}

void Store::SetCLIVersion(const std::string& vendor, const std::string& version) {
  std::lock_guard lock(mu_);
  if (vendor.empty() || version.empty()) return;
  if (auto it = state_.cli_versions.find(vendor);
      it != state_.cli_versions.end() && it->second == version) {
    return;
  }
  state_.cli_versions[vendor] = version;
  commitOutsideFactLocked(vendor + " cli version");
}

bool Store::SetCLILatest(const std::string& vendor, const std::string& version,
                         SystemTime checked) {
  std::lock_guard lock(mu_);
  if (vendor.empty() || version.empty()) return false;
  bool changed = true;
  if (auto it = state_.cli_latest.find(vendor); it != state_.cli_latest.end()) {
    changed = it->second.version != version;
  }
  state_.cli_latest[vendor] = CLILatestEntry{version, UnixSeconds(checked)};
  commitOutsideFactLocked(vendor + " cli latest");
  return changed;
}

}  // namespace rorara::state
