// Apply: putting stored settings in force without overwriting a change that landed
// meanwhile.
#include "internal/base/format.h"
#include "internal/plugin/registry.h"
#include "internal/plugin/values.h"

namespace rorara::plugin {
namespace {

std::string Q(std::string_view s) { return Quote(s); }

}  // namespace

state::PluginSettings Registry::KeepStored(const std::string& id,
                                           const state::PluginSettings& stored,
                                           const plugin::Manifest& m, Values& configure,
                                           std::vector<Error>& problems) const {
  state::PluginSettings kept;
  kept.enabled = stored.enabled;
  kept.pin = stored.pin;
  for (const auto& [key, raw] : stored.values) {
    const SettingField* f = FindField(m.settings, key);
    if (!f) {
      problems.push_back(
          Errorf("plugin {}: setting {} is not one this plugin has any more, it is "
                 "ignored",
                 Q(id), Q(key)));
      continue;
    }
    rorara::Result<std::optional<SettingValue>> v = coerceValue(raw, *f);
    if (!v.ok()) {
      problems.push_back(
          Errorf("plugin {}: the stored value is not usable ({}), the default is used instead",
                 Q(id), v.error()));
      continue;
    }
    if (!v->has_value()) continue;
    configure[key] = **v;
    kept.values[key] = EncodeValue(**v);
  }
  kept.login_grants = loginGrantSpec.keep(id, stored.login_grants, problems);
  kept.read_only_grants = readOnlyGrantSpec.keep(id, stored.read_only_grants, problems);
  kept.host_grants = hostGrantSpec.keep(id, stored.host_grants, problems);
  kept.download_grants = downloadGrantSpec.keep(id, stored.download_grants, problems);
  kept.terminal_grants = keepTerminalGrants(id, stored.terminal_grants, problems);
  kept.secret_grants = keepSecretGrants(id, stored.secret_grants, problems);
  kept.browser_login_grants = keepBrowserLoginGrants(id, stored.browser_login_grants, problems);
  for (const auto& [ws, value] : stored.workspace_access) {
    if (value == "off") {
      kept.workspace_access[ws] = value;
    } else {
      problems.push_back(
          Errorf("plugin {}: the stored access {} for workspace {} is not one a "
                 "plugin takes, it is dropped",
                 Q(id), Q(value), Q(ws)));
    }
  }
  for (const auto& [tool, ts] : stored.tools) {
    auto [clean, tool_problems] = sanitiseTool(id, tool, ts, m);
    problems.insert(problems.end(), tool_problems.begin(), tool_problems.end());
    if (!clean.policy.empty() || !clean.overrides.empty() || !clean.workspace_access.empty()) {
      kept.tools[tool] = std::move(clean);
    }
  }
  return kept;
}

std::vector<Error> Registry::Apply(const std::map<std::string, state::PluginSettings>& stored) {
  struct Registered {
    std::string id;
    std::shared_ptr<Plugin> plugin;
    uint64_t gen;
  };
  struct KeptBlock {
    std::string id;
    uint64_t gen;
    state::PluginSettings block;
  };
  std::vector<Registered> registered;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : order_) {
      auto gen = gens_.find(id);
      registered.push_back({id, plugins_.at(id), gen == gens_.end() ? 0 : gen->second});
    }
  }
  std::vector<Error> problems;
  std::vector<KeptBlock> kept;
  static const state::PluginSettings kNone;
  for (const Registered& r : registered) {
    const plugin::Manifest m = r.plugin->Manifest();
    Values configure = defaultValues(m.settings);
    auto it = stored.find(r.id);
    state::PluginSettings block =
        KeepStored(r.id, it == stored.end() ? kNone : it->second, m, configure, problems);
    if (Error err = r.plugin->Configure(configure)) {
      problems.push_back(Errorf("plugin {}: {}", Q(r.id), err));
    }
    if (auto* d = dynamic_cast<Disabler*>(r.plugin.get());
        d && !m.always_on && block.enabled == false) {
      d->Disabled();
    }
    kept.push_back({r.id, r.gen, std::move(block)});
  }
  std::lock_guard lock(mu_);
  for (KeptBlock& k : kept) {
    auto gen = gens_.find(k.id);
    const uint64_t now = gen == gens_.end() ? 0 : gen->second;
    if (now == k.gen) settings_[k.id] = std::move(k.block);  // else a Set landed meanwhile
  }
  return problems;
}

}  // namespace rorara::plugin
