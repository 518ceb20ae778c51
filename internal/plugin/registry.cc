#include "internal/plugin/registry.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/plugin/values.h"

namespace rorara::plugin {
namespace {

std::string Q(std::string_view s) { return Quote(s); }

// Two errors as one: both texts on their own lines, both found by Is.
Error Join(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return MakeError(a.text() + "\n" + b.text(), {a, b});
}

}  // namespace

Error AuditAfterRun(Error err) {
  std::string text = "the action ran but its completion line could not be written: " + err.text();
  return Typed(ErrAuditAfterRun{err}, std::move(text), {err});
}

Registry::Registry(std::string state_dir, ChangeCallback on_change, Clock& clock)
    : state_dir_(std::move(state_dir)), on_change_(std::move(on_change)), clock_(&clock) {}

Error Registry::CheckToolsLocked(const std::string& id, const plugin::Manifest& m,
                                 bool replacing) const {
  for (const plugin::Tool& t : m.tools) {
    if (auto it = tools_.find(t.name); it != tools_.end() && (!replacing || it->second != id)) {
      return Errorf("plugin {}: tool {} is already declared by plugin {}", Q(id), Q(t.name),
                    Q(it->second));
    }
    for (const auto& [other, reserved] : registering_) {
      if (reserved.FindTool(t.name)) {
        return Errorf("plugin {}: tool {} is already declared by plugin {}", Q(id), Q(t.name),
                      Q(other));
      }
    }
  }
  return {};
}

Error Registry::Register(std::shared_ptr<Plugin> p) {
  const plugin::Manifest m = p->Manifest();
  RETURN_IF_ERROR(m.Validate());
  const std::string& id = m.id;
  {
    std::lock_guard lock(mu_);
    if (plugins_.count(id) || registering_.count(id)) {
      return Errorf("plugin {} is already registered", Q(id));
    }
    RETURN_IF_ERROR(CheckToolsLocked(id, m, false));
    registering_.emplace(id, m);
  }
  if (Error err = p->Configure(defaultValues(m.settings))) {
    std::lock_guard lock(mu_);
    registering_.erase(id);
    return Errorf("plugin {} refused its own defaults: {}", Q(id), err);
  }
  std::lock_guard lock(mu_);
  registering_.erase(id);
  plugins_[id] = std::move(p);
  settings_[id] = state::PluginSettings{};
  if (!audits_.count(id)) audits_[id] = audit::Open(state_dir_, id, *clock_);
  order_.push_back(id);
  for (const plugin::Tool& t : m.tools) tools_[t.name] = id;
  return {};
}

Error Registry::Replace(std::shared_ptr<Plugin> p) {
  const plugin::Manifest m = p->Manifest();
  RETURN_IF_ERROR(m.Validate());
  const std::string& id = m.id;
  const auto check = [&]() -> Error {
    if (!plugins_.count(id)) return Errorf("{}: plugin {}", ErrNotFound, Q(id));
    return CheckToolsLocked(id, m, true);
  };
  {
    std::lock_guard lock(mu_);
    RETURN_IF_ERROR(check());
  }
  if (Error err = p->Configure(defaultValues(m.settings))) {
    return Errorf("plugin {} refused its own defaults: {}", Q(id), err);
  }
  std::lock_guard lock(mu_);
  RETURN_IF_ERROR(check());  // anything may have changed while it configured
  std::erase_if(tools_, [&](const auto& entry) { return entry.second == id; });
  for (const plugin::Tool& t : m.tools) tools_[t.name] = id;
  plugins_[id] = std::move(p);
  return {};
}

void Registry::Hold(const std::string& id, bool held) {
  std::lock_guard lock(mu_);
  if (held) {
    held_.insert(id);
  } else {
    held_.erase(id);
  }
}

std::vector<std::string> Registry::IDs() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::shared_ptr<Plugin> Registry::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : it->second;
}

std::shared_ptr<audit::Log> Registry::Audit(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = audits_.find(id);
  return it == audits_.end() ? nullptr : it->second;
}

void Registry::OpenAudit(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!audits_.count(id)) audits_[id] = audit::Open(state_dir_, id, *clock_);
}

std::optional<Registry::FoundTool> Registry::FindTool(const std::string& name) const {
  std::shared_ptr<Plugin> p;
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return std::nullopt;
    id = it->second;
    auto pit = plugins_.find(id);
    if (pit == plugins_.end()) return std::nullopt;
    p = pit->second;
  }
  const plugin::Manifest m = p->Manifest();
  if (const plugin::Tool* t = m.FindTool(name)) return FoundTool{id, *t};
  return std::nullopt;
}

std::optional<state::PluginSettings> Registry::Settings(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = settings_.find(id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

bool Registry::Enabled(const std::string& id) const {
  std::lock_guard lock(mu_);
  return EnabledLocked(id);
}

bool Registry::EnabledLocked(const std::string& id) const {
  auto it = plugins_.find(id);
  if (it == plugins_.end() || held_.count(id)) return false;
  const plugin::Manifest m = it->second->Manifest();
  if (m.always_on) return true;
  if (auto s = settings_.find(id); s != settings_.end() && s->second.enabled) {
    return *s->second.enabled;
  }
  return !m.default_off;
}

Policy Registry::Effective(const std::string& id, const std::string& tool,
                           const std::string& workspace_id) const {
  std::lock_guard lock(mu_);
  return EffectiveLocked(id, tool, workspace_id);
}

Policy Registry::EffectiveLocked(const std::string& id, const std::string& tool,
                                 const std::string& ws) const {
  Policy policy(kAsk);
  if (auto it = plugins_.find(id); it != plugins_.end()) {
    const plugin::Manifest m = it->second->Manifest();
    if (const plugin::Tool* t = m.FindTool(tool); t && !t->default_policy.empty()) {
      policy = t->default_policy;
    }
  }
  const state::PluginSettings* s = nullptr;
  if (auto it = settings_.find(id); it != settings_.end()) s = &it->second;
  const state::ToolSettings* ts = nullptr;
  if (s) {
    if (auto it = s->tools.find(tool); it != s->tools.end()) ts = &it->second;
  }
  if (ts && !ts->policy.empty()) policy = ts->policy;

  const auto lookup = [&](const std::map<std::string, std::string>& m) -> std::string {
    auto it = m.find(ws);
    return it == m.end() ? std::string() : it->second;
  };
  if (!ws.empty()) {
    const std::string tool_access = ts ? lookup(ts->workspace_access) : std::string();
    if (tool_access == "on") {
      if (policy == kOff) policy = kAsk;  // the tool's own switch sets the plug-in's aside
    } else if (tool_access == "off") {
      return std::string(kOff);
    } else if (s && lookup(s->workspace_access) == "off") {
      return std::string(kOff);
    }
  }
  if (policy == kOff) return std::string(kOff);
  if (policy == kAuto) return std::string(kAuto);
  if (!ws.empty() && ts && lookup(ts->overrides) == kAlways) return std::string(kAuto);
  return std::string(kAsk);
}

std::pair<std::vector<std::string>, std::vector<std::string>> Registry::ToolsDiff(
    const std::string& from, const std::string& to) const {
  std::vector<std::string> added, removed;
  for (const std::string& id : IDs()) {
    if (!Enabled(id)) continue;
    std::shared_ptr<Plugin> p = Get(id);
    if (!p) continue;
    for (const plugin::Tool& t : p->Manifest().tools) {
      const bool in_from = Effective(id, t.name, from) != kOff;
      const bool in_to = Effective(id, t.name, to) != kOff;
      if (!in_from && in_to) added.push_back(t.name);
      if (in_from && !in_to) removed.push_back(t.name);
    }
  }
  std::sort(added.begin(), added.end());
  std::sort(removed.begin(), removed.end());
  return {added, removed};
}

Error Registry::RecordThenRun(const std::string& id, audit::Line line,
                              const AuditedAction& action) {
  std::shared_ptr<audit::Log> log = Audit(id);
  if (!log) return Errorf("{}: plugin {}", ErrNotFound, Q(id));
  if (line.plugin.empty()) line.plugin = id;
  if (line.run.empty()) line.run = audit::NewRunID();
  RETURN_IF_ERROR(log->Append(line));
  auto [outcome, err] = action();
  if (!outcome.exit && outcome.asked.empty()) return err;
  audit::Line done = line;
  done.ts.clear();
  if (!outcome.summary.empty()) done.summary = outcome.summary;
  if (!outcome.asked.empty()) {
    done.asked = outcome.asked;
  } else {
    done.exit = outcome.exit;
  }
  if (Error failed = log->Append(done)) return Join(AuditAfterRun(failed), err);
  return err;
}

void Registry::CloseAll() {
  std::vector<std::shared_ptr<Plugin>> all;
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : order_) all.push_back(plugins_.at(id));
  }
  for (const std::shared_ptr<Plugin>& p : all) {
    if (auto* c = dynamic_cast<Closer*>(p.get())) c->Close();
  }
}

Error validateMachineValues(Plugin& p, const plugin::Manifest& m, const Change& change,
                            const state::PluginSettings& next) {
  auto* validator = dynamic_cast<SettingsValidator*>(&p);
  if (!validator || change.values.empty()) return {};
  Values values = defaultValues(m.settings);
  for (const auto& [key, raw] : next.values) {
    if (std::optional<SettingValue> v = DecodeStoredValue(raw)) values[key] = *v;
  }
  return validator->ValidateSettings(values);
}

}  // namespace rorara::plugin
