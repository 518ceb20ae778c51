// settings.update: the whole request is checked before anything is stored, then each given
// setting is stored in a fixed order.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/server/settings/settings_requests.h"
#include "internal/server/workspaces/project_folders.h"
#include "internal/state/babysit/babysit_settings.h"
#include "internal/state/errors.h"
#include "internal/state/profiles/provider_profiles.h"
#include "internal/state/settings.h"
#include "internal/state/settle/retention.h"
#include "internal/state/store.h"
#include "internal/state/worktrees/disposable.h"

namespace rorara::server {

namespace {

bool Given(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

struct ChromeWorkRequest {
  std::optional<std::string> profile;
  std::optional<bool> declared;
  RORARA_JSON_RECORD(ChromeWorkRequest);
};
RORARA_JSON_FIELDS(ChromeWorkRequest, json::Field("profile", &S::profile),
                   json::Field("declared", &S::declared));

struct ProviderRequest {
  std::optional<std::string> command;
  std::optional<bool> hide_cost_footer, hide_cost_sidebar;
  RORARA_JSON_RECORD(ProviderRequest);
};
RORARA_JSON_FIELDS(ProviderRequest, json::Field("command", &S::command),
                   json::Field("hide_cost_footer", &S::hide_cost_footer),
                   json::Field("hide_cost_sidebar", &S::hide_cost_sidebar));

// One entry of provider_profiles: the profile's own fields and three that only the request
// carries. A key_stored sent by the client is not read: the store sets it.
struct ProfileEntry {
  std::string id, name, vendor, base_url, model, key_env, auth_style;
  bool hide_cost_footer = false, hide_cost_sidebar = false, prompt_cache_1h = false;
  std::optional<std::string> api_key;
  std::optional<double> credit_balance_usd;
  json::Raw credit;
  RORARA_JSON_RECORD(ProfileEntry);
};
RORARA_JSON_FIELDS(ProfileEntry, json::Field("id", &S::id), json::Field("name", &S::name),
                   json::Field("vendor", &S::vendor), json::Field("base_url", &S::base_url),
                   json::Field("model", &S::model), json::Field("key_env", &S::key_env),
                   json::Field("auth_style", &S::auth_style),
                   json::Field("hide_cost_footer", &S::hide_cost_footer),
                   json::Field("hide_cost_sidebar", &S::hide_cost_sidebar),
                   json::Field("prompt_cache_1h", &S::prompt_cache_1h),
                   json::Field("api_key", &S::api_key),
                   json::Field("credit_balance_usd", &S::credit_balance_usd),
                   json::Field("credit", &S::credit));

// A credit plan as clients and the state file write it: reset_day outside 1..31 or not whole
// is read as 0 (which the plan rules refuse) and the pool is trimmed.
struct CreditPlanWire {
  double monthly_usd = 0;
  double reset_day = 0;
  std::string pool;
  RORARA_JSON_RECORD(CreditPlanWire);
};
RORARA_JSON_FIELDS(CreditPlanWire, json::Field("monthly_usd", &S::monthly_usd),
                   json::Field("reset_day", &S::reset_day), json::Field("pool", &S::pool));

Result<state::ProfileCredit> DecodeCreditPlan(const json::Raw& raw) {
  CreditPlanWire w;
  std::string_view text = TrimSpace(raw.text);
  if (!text.starts_with('{')) {
    return BadRequest("decode credit plan: a credit plan must be a JSON object or null");
  }
  if (Error err = json::Decode(raw.text, w)) {
    return BadRequest(fmt::format("decode credit plan: {}", err.text()));
  }
  state::ProfileCredit plan;
  plan.monthly_usd = w.monthly_usd;
  if (w.reset_day >= 1 && w.reset_day <= 31 && w.reset_day == static_cast<int64_t>(w.reset_day)) {
    plan.reset_day = static_cast<int64_t>(w.reset_day);
  }
  plan.pool = std::string(TrimSpace(w.pool));
  return plan;
}

// The new profile list, the keys to store and the observed balances, checked.
struct ProfilesChange {
  std::vector<state::ProviderProfile> profiles;
  std::map<std::string, std::string> keys;
  std::map<std::string, double> balances;
};

Result<ProfilesChange> DecodeProfiles(const std::vector<json::Raw>& entries,
                                      const std::vector<state::ProviderProfile>& current) {
  ProfilesChange c;
  for (const json::Raw& raw : entries) {
    ProfileEntry e;
    if (Error err = json::Decode(raw.text, e)) {
      return BadRequest(fmt::format("provider_profiles: {}", err.text()));
    }
    state::ProviderProfile p;
    p.id = e.id;
    p.name = e.name;
    p.vendor = e.vendor;
    p.base_url = e.base_url;
    p.model = e.model;
    p.key_env = e.key_env;
    p.auth_style = e.auth_style;
    p.hide_cost_footer = e.hide_cost_footer;
    p.hide_cost_sidebar = e.hide_cost_sidebar;
    p.prompt_cache_1h = e.prompt_cache_1h;
    if (e.credit.text.empty()) {
      // A profile sent without a plan keeps the one it has.
      for (const state::ProviderProfile& before : current) {
        if (before.id == p.id) p.credit = before.credit;
      }
    } else if (e.credit.text != "null") {
      ASSIGN_OR_RETURN(p.credit, DecodeCreditPlan(e.credit));
    }
    if (e.api_key) c.keys[p.id] = *e.api_key;
    if (e.credit_balance_usd) c.balances[p.id] = *e.credit_balance_usd;
    c.profiles.push_back(std::move(p));
  }
  RETURN_IF_ERROR(state::ValidateProviderProfiles(c.profiles));
  RETURN_IF_ERROR(state::ValidateCreditBalances(c.profiles, c.balances));
  return c;
}

// Key variables that the new list no longer names: a dropped profile's, or the old name of
// one that now reads its key elsewhere.
std::vector<std::string> DroppedKeyEnvs(const std::vector<state::ProviderProfile>& before,
                                        const std::vector<state::ProviderProfile>& after) {
  std::vector<std::string> dropped;
  for (const state::ProviderProfile& b : before) {
    if (b.key_env.empty()) continue;
    bool kept = std::any_of(after.begin(), after.end(), [&](const state::ProviderProfile& a) {
      return a.key_env == b.key_env;
    });
    if (!kept) dropped.push_back(b.key_env);
  }
  return dropped;
}

template <class T>
Error DecodeGiven(const json::Raw& raw, std::string_view key, T& out) {
  if (Error err = json::Decode(raw.text, out)) {
    return BadRequest(fmt::format("{}: {}", key, err.text()));
  }
  return {};
}

std::string BabysitResult(const state::Store& store) {
  json::Writer w;
  w.BeginObject();
  w.Key("babysit");
  json::EncodeInto(w, state::BabysitEffective(store.GetSettings()));
  w.EndObject();
  return w.Take();
}

}  // namespace

HandlerResult SettingsUpdateHandler(ControlHost& host, ControlRequest& req) {
  if (req.protocol < 2) return Fail(BadRequest("settings.update requires protocol 2"));
  auto* sh = dynamic_cast<ServerControlHost*>(&host);
  Server* srv = sh ? sh->server() : nullptr;
  state::Store& store = *host.store();

  // Decode the objects first: a malformed one is refused like any other bad value.
  std::optional<state::SettledRetention> retention;
  if (Given(req.settled_retention)) {
    retention.emplace();
    if (Error e = DecodeGiven(req.settled_retention, "settled_retention", *retention)) {
      return Fail(e);
    }
  }
  std::optional<ChromeWorkRequest> chrome;
  if (Given(req.chrome_work)) {
    chrome.emplace();
    if (Error e = DecodeGiven(req.chrome_work, "chrome_work", *chrome)) return Fail(e);
  }
  const bool babysit_asked = Given(req.babysit);
  state::BabysitSettings babysit;
  if (babysit_asked) {
    if (Error e = DecodeGiven(req.babysit, "babysit", babysit)) return Fail(e);
  }
  std::map<std::string, ProviderRequest> providers;
  if (Given(req.providers)) {
    if (Error e = DecodeGiven(req.providers, "providers", providers)) return Fail(e);
  }
  const bool worktree_given = !req.worktree_disposable.text.empty();
  const bool nothing = !req.cache_ttl && !req.auto_restart && !req.terminal_history &&
                       !req.claude_login_usage && !req.cross_machine_agents && !req.projects_root &&
                       !req.auto_settle && !req.auto_settle_days && !retention && !req.max_panes &&
                       !req.settle_on_merge && !req.artifacts_no_upload && !chrome &&
                       babysit.Empty() && providers.empty() && !req.provider_profiles &&
                       !req.worktree_cleanup && !worktree_given;
  auto result = [&] { return babysit_asked ? BabysitResult(store) : std::string("{}"); };
  if (nothing) {
    HandlerResult r;
    r.result = result();
    return r;
  }

  // Validation, in order; the first refusal answers and nothing is stored.
  if (req.cache_ttl && *req.cache_ttl != "auto" && *req.cache_ttl != "5m" &&
      *req.cache_ttl != "1h") {
    return Fail(BadRequest(
        fmt::format("cache_ttl must be auto, 5m, or 1h, got {}", Quote(*req.cache_ttl))));
  }
  auto disposable = state::ParseWorktreeDisposable(req.worktree_disposable);
  if (!disposable.ok()) return Fail(disposable.error());
  std::string projects_root;
  if (req.projects_root && !req.projects_root->empty()) {
    auto cleaned = normalizeAbsFolder("projects_root", *req.projects_root);
    if (!cleaned.ok()) return Fail(BadRequest(cleaned.error().text()));
    projects_root = *cleaned;
    const std::string state_path = srv ? srv->options().state_path : "";
    if (Error e = overlapsStateFolder(state_path, "projects_root", projects_root, true)) {
      return Fail(e);
    }
  }
  if (chrome && chrome->profile) {
    auto cleaned = state::NormalizeChromeProfile(*chrome->profile);
    if (!cleaned.ok()) return Fail(BadRequest(cleaned.error().text()));
    chrome->profile = *cleaned;
  }
  if (req.auto_settle_days && (*req.auto_settle_days < state::kMinSettleDays ||
                               *req.auto_settle_days > state::kMaxSettleDays)) {
    return Fail(BadRequest(fmt::format("auto_settle_days must be between {} and {}",
                                       state::kMinSettleDays, state::kMaxSettleDays)));
  }
  if (retention) {
    if (Error e = state::ValidateSettledRetention(*retention)) return Fail(e);
  }
  if (req.max_panes &&
      (*req.max_panes < state::kMinMaxPanes || *req.max_panes > state::kMaxMaxPanes)) {
    return Fail(BadRequest(fmt::format("max_panes must be between {} and {}", state::kMinMaxPanes,
                                       state::kMaxMaxPanes)));
  }
  if (!babysit.Empty()) {
    if (Error e = state::ValidateBabysit(store.GetSettings(), babysit)) return Fail(e);
  }
  std::optional<ProfilesChange> profiles;
  if (req.provider_profiles) {
    auto decoded = DecodeProfiles(*req.provider_profiles, store.GetSettings().provider_profiles);
    if (!decoded.ok()) return Fail(decoded.error());
    profiles = *std::move(decoded);
  }
  for (const auto& [vendor, p] : providers) {
    bool installed = srv && srv->agents().spawner && srv->agents().spawner->adapterFor(vendor).ok();
    if (!installed) {
      return Fail(
          BadRequest(fmt::format("no adapter installed for agent vendor {}", Quote(vendor))));
    }
    if (p.command && !p.command->empty() && !state::ValidProviderCommand(*p.command)) {
      return Fail(BadRequest(fmt::format(
          "command for {} must be one word or one absolute path, with no whitespace and no shell "
          "characters",
          vendor)));
    }
  }

  // Applying. A step that fails after earlier ones stored still broadcasts what they stored.
  HandlerResult r;
  auto step = [&](Error err) {
    if (err) {
      r.err = err;
      return false;
    }
    r.changed = true;
    return true;
  };
  if (profiles) {
    std::vector<state::ProviderProfile> before = store.GetSettings().provider_profiles;
    if (!step(store.ReplaceProviderProfiles(profiles->profiles, profiles->keys))) return r;
    if (srv) srv->agents().retireProfileKeyEnvs(DroppedKeyEnvs(before, profiles->profiles));
    // The plans and balances reach the credit tracker once it exists.
  }
  if (req.cache_ttl && !step(store.SetCacheTTL(*req.cache_ttl))) return r;
  if ((req.auto_settle || req.auto_settle_days) &&
      !step(store.SetAutoSettle(req.auto_settle, req.auto_settle_days))) {
    return r;
  }
  if (retention && !step(store.SetSettledRetention(*retention))) return r;
  if (req.max_panes && !step(store.SetMaxPanes(*req.max_panes))) return r;
  if (req.settle_on_merge && !step(store.SetSettleOnMerge(*req.settle_on_merge))) return r;
  // The artifact syncer rechecks its artifacts here once it exists.
  if (req.artifacts_no_upload && !step(store.SetArtifactsNoUpload(*req.artifacts_no_upload))) {
    return r;
  }
  if (chrome && (chrome->profile || chrome->declared) &&
      !step(store.SetChromeWork(chrome->profile, chrome->declared))) {
    return r;
  }
  auto worktree =
      store.SetWorktreeSettings(req.worktree_cleanup, disposable->given, disposable->list);
  if (!worktree.ok()) {
    r.err = worktree.error();
    return r;
  }
  if (*worktree) r.changed = true;
  if (!babysit.Empty() && !step(store.SetBabysit(babysit))) return r;
  if (req.auto_restart && !step(store.SetAutoRestart(*req.auto_restart))) return r;
  if (req.terminal_history) {
    if (!step(store.SetTerminalHistory(*req.terminal_history))) return r;
    if (!*req.terminal_history && srv) srv->clearStoredHistory();
  }
  if (req.claude_login_usage && !step(store.SetClaudeLoginUsage(*req.claude_login_usage))) {
    return r;
  }
  if (req.projects_root && !step(store.SetProjectsRoot(projects_root))) return r;
  if (req.cross_machine_agents && !step(store.SetCrossMachineAgents(*req.cross_machine_agents))) {
    return r;
  }
  for (const auto& [vendor, p] : providers) {
    if ((p.hide_cost_footer || p.hide_cost_sidebar) &&
        !step(store.SetProviderCostDisplay(vendor, p.hide_cost_footer, p.hide_cost_sidebar))) {
      return r;
    }
    if (p.command && !step(store.SetProviderCommand(vendor, *p.command))) return r;
  }
  // Outside a fleet no key of this request overrides a fleet default.
  r.result = result();
  return r;
}

}  // namespace rorara::server
