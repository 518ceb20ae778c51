// plugins.list: one record per plug-in with its status, settings and values, commands,
// tools and policies, actions, recent runs and standing grants; and the rule that keeps
// plug-in settings out of every state snapshot a client gets.
#include <algorithm>
#include <future>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/plugin/context.h"
#include "internal/plugin/grants.h"
#include "internal/plugin/registry.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_table.h"
#include "internal/server/pluginpage/plugin_page.h"
#include "internal/server/pluginpage/plugin_probes.h"
#include "internal/server/external/external.h"
#include "internal/server/plugins/plugin_pipeline.h"
#include "internal/server/plugins/plugin_settings.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr uint32_t O = json::kOmitEmpty;

struct pluginStatusWire {
  std::string state, detail;
  std::vector<std::string> looked_at;
  bool unlocked = false;
  static constexpr auto JsonFields() {
    using S = pluginStatusWire;
    return std::make_tuple(json::Field("state", &S::state), json::Field("detail", &S::detail, O),
                           json::Field("looked_at", &S::looked_at, O),
                           json::Field("unlocked", &S::unlocked, O));
  }
};

struct pluginCommandWire {
  std::string id, title, description, picker, scope, result;
  bool while_locked = false;
  std::string opens, disabled_reason;
  static constexpr auto JsonFields() {
    using S = pluginCommandWire;
    return std::make_tuple(
        json::Field("id", &S::id), json::Field("title", &S::title),
        json::Field("description", &S::description), json::Field("picker", &S::picker, O),
        json::Field("scope", &S::scope), json::Field("result", &S::result),
        json::Field("while_locked", &S::while_locked, O), json::Field("opens", &S::opens, O),
        json::Field("disabled_reason", &S::disabled_reason, O));
  }
};

struct overrideWire {
  std::string workspace_id, workspace_name;
  static constexpr auto JsonFields() {
    using S = overrideWire;
    return std::make_tuple(json::Field("workspace_id", &S::workspace_id),
                           json::Field("workspace_name", &S::workspace_name));
  }
};

struct pluginToolWire {
  std::string name, description;
  bool auto_allowed = false, secret = false;
  std::string policy, default_policy;
  std::vector<overrideWire> overrides;
  std::string workspace_policy, workspace_access;
  static constexpr auto JsonFields() {
    using S = pluginToolWire;
    return std::make_tuple(
        json::Field("name", &S::name), json::Field("description", &S::description),
        json::Field("auto_allowed", &S::auto_allowed), json::Field("secret", &S::secret),
        json::Field("policy", &S::policy), json::Field("default_policy", &S::default_policy, O),
        json::Field("overrides", &S::overrides),
        json::Field("workspace_policy", &S::workspace_policy, O),
        json::Field("workspace_access", &S::workspace_access, O));
  }
};

struct pluginAuditWire {
  int64_t ts = 0;
  std::string event, initiator, summary, decision;
  std::optional<int64_t> exit;
  std::string asked, reason;
  static constexpr auto JsonFields() {
    using S = pluginAuditWire;
    return std::make_tuple(
        json::Field("ts", &S::ts), json::Field("event", &S::event),
        json::Field("initiator", &S::initiator), json::Field("summary", &S::summary),
        json::Field("decision", &S::decision, O), json::Field("exit", &S::exit, O),
        json::Field("asked", &S::asked, O), json::Field("reason", &S::reason, O));
  }
};

struct terminalGrantWire {
  std::string id, workspace_id;
  int64_t created_at = 0;
  static constexpr auto JsonFields() {
    using S = terminalGrantWire;
    return std::make_tuple(json::Field("id", &S::id), json::Field("workspace_id", &S::workspace_id),
                           json::Field("created_at", &S::created_at));
  }
};

struct secretGrantWire {
  std::string id, workspace_id, source, entry, secret, prompt;
  int64_t created_at = 0;
  static constexpr auto JsonFields() {
    using S = secretGrantWire;
    return std::make_tuple(json::Field("id", &S::id), json::Field("workspace_id", &S::workspace_id),
                           json::Field("source", &S::source), json::Field("entry", &S::entry),
                           json::Field("secret", &S::secret), json::Field("prompt", &S::prompt, O),
                           json::Field("created_at", &S::created_at));
  }
};

struct toolsSupported {
  bool claude = true, codex = true;
  static constexpr auto JsonFields() {
    using S = toolsSupported;
    return std::make_tuple(json::Field("claude", &S::claude), json::Field("codex", &S::codex));
  }
};

struct pluginInfo {
  std::string id, title, description;
  bool enabled = false, always_on = false;
  std::string source, folder, digest;
  pluginStatusWire status;
  std::string summary;
  bool status_stale = false;
  std::vector<plugin::SettingField> settings;
  std::map<std::string, json::Raw> values;
  std::vector<plugin::SettingField> workspace_settings;
  std::map<std::string, json::Raw> workspace_values;
  std::vector<pluginCommandWire> commands;
  std::vector<pluginToolWire> tools;
  std::string workspace_access;
  toolsSupported tools_supported;
  std::vector<plugin::Action> actions;
  std::vector<pluginAuditWire> recent;
  std::string audit_path;
  std::vector<std::string> stderr_tail;
  std::optional<std::vector<terminalGrantWire>> terminal_grants;
  std::optional<std::vector<secretGrantWire>> secret_grants;
  static constexpr auto JsonFields() {
    using S = pluginInfo;
    return std::make_tuple(
        json::Field("id", &S::id), json::Field("title", &S::title),
        json::Field("description", &S::description), json::Field("enabled", &S::enabled),
        json::Field("always_on", &S::always_on, O), json::Field("source", &S::source, O),
        json::Field("folder", &S::folder, O), json::Field("digest", &S::digest, O),
        json::Field("status", &S::status), json::Field("summary", &S::summary),
        json::Field("status_stale", &S::status_stale, O), json::Field("settings", &S::settings),
        json::Field("values", &S::values),
        json::Field("workspace_settings", &S::workspace_settings),
        json::Field("workspace_values", &S::workspace_values),
        json::Field("commands", &S::commands), json::Field("tools", &S::tools),
        json::Field("workspace_access", &S::workspace_access, O),
        json::Field("tools_supported", &S::tools_supported), json::Field("actions", &S::actions),
        json::Field("recent", &S::recent), json::Field("audit_path", &S::audit_path),
        json::Field("stderr_tail", &S::stderr_tail, O),
        json::Field("terminal_grants", &S::terminal_grants, O),
        json::Field("secret_grants", &S::secret_grants, O));
  }
};

struct pluginList {
  std::vector<pluginInfo> plugins;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("plugins", &pluginList::plugins));
  }
};

bool SecretValue(const json::Raw& v) {
  auto parsed = json::Document::Parse(v.text);
  return parsed.ok() && parsed->root().IsString() && !parsed->root().String().empty();
}

// Stored value, else default; a secret shows only whether it is set.
std::map<std::string, json::Raw> ValuesFor(const std::vector<plugin::SettingField>& fields,
                                           const WorkspaceValues& stored) {
  std::map<std::string, json::Raw> out;
  for (const plugin::SettingField& f : fields) {
    json::Raw v;
    if (auto it = stored.find(f.key); it != stored.end() && !it->second.text.empty()) {
      v = it->second;
    } else {
      v = f.default_value;
    }
    if (f.kind == "secret") {
      out[f.key] = json::Raw{SecretValue(v) ? "true" : "false"};
    } else if (!v.text.empty()) {
      out[f.key] = v;
    }
  }
  return out;
}

std::vector<pluginCommandWire> CommandsWire(const std::string& id, const plugin::Manifest& m,
                                            const plugin::Status& st, bool enabled) {
  std::vector<pluginCommandWire> out;
  for (const plugin::Command& c : m.commands) {
    if (c.hidden) continue;
    out.push_back({c.id, c.title, c.description, c.picker, c.scope, c.result, c.while_locked,
                   c.opens, commandBlockedReason(id, enabled, st, c)});
  }
  return out;
}

std::vector<pluginToolWire> ToolsWire(Server& srv, const std::string& id,
                                      const plugin::Manifest& m,
                                      const state::PluginSettings& stored,
                                      const std::string& workspace_id) {
  std::map<std::string, std::string> names = workspaceNames(srv);
  std::vector<pluginToolWire> out;
  for (const plugin::Tool& t : m.tools) {
    pluginToolWire w;
    w.name = t.name;
    w.description = t.description;
    w.auto_allowed = plugin::AutoAllowed(t);
    w.secret = t.secret;
    w.policy = srv.plugins().Effective(id, t.name, "");
    if (t.default_policy != plugin::kAsk) w.default_policy = t.default_policy;
    auto ts = stored.tools.find(t.name);
    if (ts != stored.tools.end()) {
      for (const auto& [ws, value] : ts->second.overrides) {
        if (value != plugin::kAlways) continue;
        auto n = names.find(ws);
        w.overrides.push_back({ws, n == names.end() ? "" : n->second});
      }
    }
    if (!workspace_id.empty()) {
      w.workspace_policy = srv.plugins().Effective(id, t.name, workspace_id);
      if (ts != stored.tools.end()) {
        if (auto a = ts->second.workspace_access.find(workspace_id);
            a != ts->second.workspace_access.end()) {
          w.workspace_access = a->second;
        }
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<pluginAuditWire> RecentAudit(Server& srv, const std::string& id) {
  std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(id);
  if (!log) return {};
  std::vector<pluginAuditWire> out;
  for (const plugin::audit::Line& l : recentAuditRows([&](int n) { return log->Tail(n); })) {
    out.push_back({auditMillis(l), l.event, l.initiator, l.summary, l.decision, l.exit, l.asked,
                   l.reason});
  }
  return out;
}

bool ThisMachine(Server& srv, const std::string& machine_id) {
  return machine_id == ServerControlHost(&srv).machineID();
}

template <class W, class G>
std::vector<W> Sorted(std::vector<std::pair<int64_t, W>> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<W> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

std::optional<pluginInfo> PluginInfoFor(Server& srv, const std::string& id,
                                        const plugin::Status& st, const std::string& workspace_id,
                                        const ScopeSet& scopes) {
  std::shared_ptr<plugin::Plugin> p = srv.plugins().Get(id);
  std::optional<state::PluginSettings> stored = srv.plugins().Settings(id);
  if (!p || !stored) return std::nullopt;
  plugin::Manifest m = p->Manifest();
  pluginInfo info;
  info.id = id;
  info.title = m.title;
  info.description = m.description;
  info.enabled = srv.plugins().Enabled(id);
  info.always_on = m.always_on;
  info.status = {st.state, st.detail, scopes.has("terminal") ? st.looked_at : std::vector<std::string>{},
                 st.unlocked};
  info.summary = st.summary;
  info.settings = m.settings;
  info.values = ValuesFor(m.settings, stored->values);
  info.workspace_settings = m.workspace_settings;
  if (scopes.has("workspace")) {
    info.workspace_values = ValuesFor(
        m.workspace_settings,
        workspacePluginValues(srv, workspace_id, id).value_or(WorkspaceValues{}));
  }
  info.commands = CommandsWire(id, m, st, info.enabled);
  info.tools = ToolsWire(srv, id, m, *stored, workspace_id);
  if (!workspace_id.empty()) {
    if (auto it = stored->workspace_access.find(workspace_id); it != stored->workspace_access.end()) {
      info.workspace_access = it->second;
    }
  }
  info.actions = pluginActions(m);
  info.recent = RecentAudit(srv, id);
  if (std::shared_ptr<plugin::audit::Log> log = srv.plugins().Audit(id)) {
    info.audit_path = log->Path();
  }
  if (id == "terminal") {
    std::vector<std::pair<int64_t, terminalGrantWire>> tg;
    if (!workspace_id.empty()) {
      for (const auto& g : plugin::DecodeGrants<plugin::TerminalGrant>(stored->terminal_grants)) {
        if (g.workspace_id == workspace_id && ThisMachine(srv, g.machine_id)) {
          tg.push_back({g.created_at, {g.id, g.workspace_id, g.created_at}});
        }
      }
    }
    info.terminal_grants = Sorted<terminalGrantWire, plugin::TerminalGrant>(std::move(tg));
    std::vector<std::pair<int64_t, secretGrantWire>> sg;
    if (!workspace_id.empty() && scopes.has("machine")) {
      for (const auto& g : plugin::DecodeGrants<plugin::SecretGrant>(stored->secret_grants)) {
        if (g.workspace_id == workspace_id && ThisMachine(srv, g.machine_id)) {
          sg.push_back({g.created_at,
                        {g.id, g.workspace_id, g.source, secretGrantText(g.entry),
                         secretGrantText(g.secret), secretGrantText(g.prompt), g.created_at}});
        }
      }
    }
    info.secret_grants = Sorted<secretGrantWire, plugin::SecretGrant>(std::move(sg));
  }
  return info;
}

// The fields an installed plug-in adds to its record.
void DecorateExternal(Server& srv, pluginInfo& info, const ScopeSet& scopes) {
  std::optional<externalEntry> e = srv.externals().snapshot(info.id);
  if (!e || !e->plugin) return;
  info.source = "external";
  info.folder = e->folder;
  info.digest = e->digest;
  std::optional<state::PluginSettings> stored = srv.plugins().Settings(info.id);
  info.enabled = stored && stored->enabled == true;
  if ((info.status.state == "error" || info.status.state == "halted") && scopes.has("terminal")) {
    if (std::optional<plugin::extproc::Health> h = e->plugin->health()) info.stderr_tail = h->stderr_tail;
  }
}

}  // namespace

plugin::Status pluginStatusOf(Server& srv, const std::string& plugin_id, const Context& c) {
  std::shared_ptr<plugin::Plugin> p = srv.plugins().Get(plugin_id);
  plugin::CallContext ctx{c};
  // An installed plug-in answers from its folder and switch before its process is asked;
  // one that is on but held because it halted still reports "halted".
  if (auto ext = std::dynamic_pointer_cast<externalPlugin>(p)) {
    return srv.externals().status(ctx, plugin_id, *ext);
  }
  if (!p || !srv.plugins().Enabled(plugin_id)) {
    return plugin::Status{.state = "disabled", .summary = "Turned off"};
  }
  return p->Status(ctx);
}

plugin::Status pluginStatusOf(Server& srv, const std::string& plugin_id) {
  return pluginStatusOf(srv, plugin_id, Context::Background());
}

pluginProbes::~pluginProbes() {
  std::vector<std::future<void>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.wait();
}

std::pair<plugin::Status, bool> pluginProbes::bounded(Server& srv, const std::string& id) {
  static const plugin::Status kStillChecking{
      .state = "error", .detail = "the plugin has not answered its status check yet",
      .summary = "Still checking"};
  auto stale = [&] {
    std::optional<plugin::Status> cached = srv.pluginCalls().status.cached(id);
    return std::make_pair(cached ? *cached : kStillChecking, false);
  };
  const std::chrono::nanoseconds limit =
      budget > std::chrono::nanoseconds::zero() ? budget : std::chrono::seconds(2);
  struct shared {
    std::mutex mu;
    bool gave_up = false;
    std::promise<plugin::Status> answer;
  };
  auto sh = std::make_shared<shared>();
  std::future<plugin::Status> answer = sh->answer.get_future();
  {
    std::lock_guard lock(mu_);
    if (!running_.insert(id).second) return stale();
    std::erase_if(tasks_, [](std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    Context ctx = Context::Background().WithTimeout(limit);
    tasks_.push_back(std::async(std::launch::async, [this, &srv, id, sh, ctx] {
      plugin::Status st = pluginStatusOf(srv, id, ctx);
      bool changed = srv.pluginCalls().status.note(id, st);
      bool gave_up;
      {
        std::lock_guard l(sh->mu);
        gave_up = sh->gave_up;
      }
      if (gave_up && changed) srv.broadcastPluginsChanged(id);
      sh->answer.set_value(st);
      std::lock_guard l(mu_);
      running_.erase(id);
    }));
  }
  if (answer.wait_for(limit) == std::future_status::ready) return {answer.get(), true};
  {
    std::lock_guard l(sh->mu);
    sh->gave_up = true;
  }
  return stale();
}

HandlerResult listPlugins(ControlHost& host, ControlRequest& req) {
  Server* srv = host.mcpServer();
  pluginList list;
  if (!srv) return HandlerResult{"{\"plugins\":[]}"};
  srv->externals().scan();
  std::vector<std::string> ids = srv->plugins().IDs();
  // Every status is asked at once, so a few slow plug-ins cost the time of the slowest, and
  // none more than the probe's limit.
  std::vector<std::future<std::pair<plugin::Status, bool>>> probes;
  for (const std::string& id : ids) {
    probes.push_back(std::async(std::launch::async, [srv, id] {
      std::optional<plugin::Status> before = srv->pluginCalls().status.cached(id);
      std::pair<plugin::Status, bool> got = srv->probes().bounded(*srv, id);
      if (got.second && before && (before->state != got.first.state ||
                                   before->summary != got.first.summary ||
                                   before->unlocked != got.first.unlocked)) {
        srv->broadcastPluginsChanged(id);
      }
      return got;
    }));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    auto [st, fresh] = probes[i].get();
    if (std::optional<pluginInfo> info =
            PluginInfoFor(*srv, ids[i], st, req.workspace_id, req.scope_set)) {
      info->status_stale = !fresh;
      DecorateExternal(*srv, *info, req.scope_set);
      list.plugins.push_back(*std::move(info));
    }
  }
  for (const externalEntry& e : srv->externals().unloaded()) {
    pluginInfo info;
    info.id = info.title = e.id;
    info.source = "external";
    info.folder = e.folder;
    info.status = {"error", e.problem, {}, false};
    info.summary = "Could not be loaded";
    list.plugins.push_back(std::move(info));
  }
  Result<std::string> text = json::Encode(list);
  if (!text.ok()) return Fail(text.error());
  return HandlerResult{*std::move(text)};
}

state::State stripPluginSettings(state::State s) {
  for (auto it = s.settings_source.begin(); it != s.settings_source.end();) {
    if (it->first.starts_with("plugins.") || it->first.starts_with("claude_tools.")) {
      it = s.settings_source.erase(it);
    } else {
      ++it;
    }
  }
  if (s.settings) {
    s.settings->plugins.clear();
    s.settings->claude_tools.reset();
  }
  for (state::Workspace& w : s.workspaces) w.plugins.clear();
  return s;
}

}  // namespace rorara::server
