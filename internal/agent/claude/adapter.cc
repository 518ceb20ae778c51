#include "internal/agent/claude/adapter.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/agent/event.h"
#include "internal/agent/reserved_flags.h"
#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/fsutil/atomic_write.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::claude {
namespace {

struct DeniedServer {
  std::string serverName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("serverName", &DeniedServer::serverName));
  }
};

struct SettingsPermissions {
  std::vector<std::string> allow, ask, deny;
  static constexpr auto JsonFields() {
    using S = SettingsPermissions;
    return std::make_tuple(json::Field("allow", &S::allow, json::kOmitEmpty),
                           json::Field("ask", &S::ask, json::kOmitEmpty),
                           json::Field("deny", &S::deny, json::kOmitEmpty));
  }
};

struct SessionSettings {
  std::vector<DeniedServer> deniedMcpServers;
  std::map<std::string, bool> enabledPlugins;
  bool fastMode = false;
  std::optional<SettingsPermissions> permissions;
  static constexpr auto JsonFields() {
    using S = SessionSettings;
    return std::make_tuple(json::Field("deniedMcpServers", &S::deniedMcpServers, json::kOmitEmpty),
                           json::Field("enabledPlugins", &S::enabledPlugins, json::kOmitEmpty),
                           json::Field("fastMode", &S::fastMode),
                           json::Field("permissions", &S::permissions, json::kOmitEmpty));
  }
};

struct ModelEffort {
  std::string effortLevel;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("effortLevel", &ModelEffort::effortLevel));
  }
};

struct UserSettings {
  std::string effortLevel;
  std::map<std::string, ModelEffort> modelSettings;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("effortLevel", &UserSettings::effortLevel),
                           json::Field("modelSettings", &UserSettings::modelSettings));
  }
};

struct EffortModel {
  const char* key;
  const char* def;
  bool legacy;
};

constexpr EffortModel kDocumentedEffort[] = {
    {"opus-4.6", "high", true}, {"opus-4.7", "xhigh", true},     {"opus-4.8", "high", true},
    {"opus-5", "high", true},   {"opus-5.5", "medium", false},   {"sonnet-4.6", "high", true},
    {"sonnet-5", "high", true}, {"sonnet-5.5", "medium", false}, {"haiku-5.5", "medium", false},
    {"fable-5", "high", true},  {"fable-5.1", "high", true},
};

std::vector<std::string> DistinctSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string TrimLower(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return Lower(s);
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool RoutingName(std::string_view name) {
  std::string n = Upper(name);
  return n == "ANTHROPIC_MODEL" || n == "ANTHROPIC_SMALL_FAST_MODEL" ||
         n == "CLAUDE_CODE_USE_VERTEX" || n == "CLAUDE_CODE_USE_BEDROCK" ||
         n == "CLAUDE_CODE_USE_FOUNDRY" ||
         (n.starts_with("ANTHROPIC_DEFAULT_") && n.ends_with("_MODEL"));
}

bool FleetReserved(std::string_view name) {
  std::string n = Upper(name);
  return n.starts_with("KEVRO_") || n.starts_with("ANTHROPIC_") || n == "CLAUDE_CODE_OAUTH_TOKEN" ||
         n == "CLAUDE_CONFIG_DIR";
}

bool SameName(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

std::vector<std::string> WithoutInheritedCacheLifetime(const std::vector<std::string>& env,
                                                       bool hour) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    std::string_view key = procenv::Key(e);
    if (SameName(key, "CLAUDE_CODE_PROMPT_CACHE_TTL")) continue;
    if (hour && SameName(key, "FORCE_PROMPT_CACHING_5M")) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::string Adapter::Binary() const {
  if (!binary.empty()) return binary;
  if (resolve) {
    std::string found = resolve();
    if (!found.empty()) return found;
  }
  return "claude";
}

agent::Catalog Adapter::Catalog() { return BuiltinCatalog(); }

agent::Catalog BuiltinCatalog() {
  agent::Catalog c;
  c.models = {
      {"default", "Default (recommended)", "The CLI's current default model", {}},
      {"fable", "Fable", "", {}},
      {"opus", "Opus", "", {"normal", "fast"}},
      {"sonnet", "Sonnet", "", {}},
      {"haiku", "Haiku", "Fastest and cheapest", {}},
  };
  c.permission_modes = {
      {"manual", "Manual", "Every tool call that is not pre-approved shows a permission card",
       false, 3},
      {"auto", "Auto", "The CLI runs the calls it judges safe and asks about the rest", false, -1},
      {"acceptEdits", "Accept edits", "File edits run without asking; everything else still asks",
       false, 4},
      {"plan", "Plan", "Read-only exploration, no changes", false, 1},
      {"dontAsk", "Never ask", "Anything not pre-approved is denied instead of asked", false, 2},
      {"bypassPermissions", "Allow all",
       "Nothing asks; equivalent to --dangerously-skip-permissions", true, 5},
  };
  return c;
}

std::string ModelKey(std::string_view model) {
  static const RE2* const re =
      new RE2("(?i)(opus|sonnet|haiku|fable)[-\\s]+(\\d+)(?:[-.](\\d{1,2}))?(?:\\D|$)");
  std::string family, major;
  std::optional<std::string> minor_group;
  re2::StringPiece groups[4];
  if (!re->Match(model, 0, model.size(), RE2::UNANCHORED, groups, 4)) return "";
  family = Lower(std::string(groups[1].data(), groups[1].size()));
  major = std::string(groups[2].data(), groups[2].size());
  std::string key = family + "-" + major;
  if (groups[3].data() != nullptr) key += "." + std::string(groups[3].data(), groups[3].size());
  return key;
}

std::string ResolveDefaultEffort(const DefaultEffortInput& in) {
  std::string env = TrimLower(in.env);
  if (OneOf(env, {"low", "medium", "high", "xhigh", "max"})) return env;
  std::string key = ModelKey(in.model);
  if (key.empty()) key = ModelKey(in.hint);
  const EffortModel* row = nullptr;
  for (const EffortModel& m : kDocumentedEffort) {
    if (key == m.key) row = &m;
  }
  if (row == nullptr) return "";
  UserSettings settings;
  bool have = false;
  if (!TrimLower(in.settings).empty()) have = !json::Decode(in.settings, settings);
  auto settings_word = [](const std::string& w) {
    return OneOf(w, {"low", "medium", "high", "xhigh"});
  };
  if (have) {
    for (const auto& [name, ms] : settings.modelSettings) {
      if (ModelKey(name) == key && settings_word(ms.effortLevel)) return ms.effortLevel;
    }
    if (row->legacy && settings_word(settings.effortLevel)) return settings.effortLevel;
  }
  return row->def;
}

std::string SpawnSettings(const ToolSwitches* tools, std::string_view speed,
                          const Permissions* permissions) {
  SessionSettings s;
  if (tools) {
    std::vector<std::string> denied = tools->denied_servers;
    std::sort(denied.begin(), denied.end());
    for (std::string& name : denied) s.deniedMcpServers.push_back(DeniedServer{std::move(name)});
    s.enabledPlugins = tools->plugins;
  }
  s.fastMode = speed == "fast";
  if (permissions) {
    SettingsPermissions p{DistinctSorted(permissions->allow), DistinctSorted(permissions->ask),
                          DistinctSorted(permissions->deny)};
    if (!p.allow.empty() || !p.ask.empty() || !p.deny.empty()) s.permissions = std::move(p);
  }
  json::EncodeOptions options;
  options.escape_html = false;
  Result<std::string> out = json::Encode(s, options);
  return out.ok() ? *out : "";
}

Error WriteSettingsFile(const std::string& path, std::string_view value) {
  return fsutil::AtomicWriteFile(path, value);
}

void WriteSettingsFileFor(Spec& spec) {
  std::string settings = SpawnSettings(spec.tools ? &*spec.tools : nullptr, spec.speed,
                                       spec.permissions ? &*spec.permissions : nullptr);
  if (spec.settings_file.empty() || settings.size() <= kMaxInlineSettings) return;
  if (Error err = WriteSettingsFile(spec.settings_file, settings)) {
    Logf("kevro: claude: write the settings file {}: {}; passing the value inline",
         spec.settings_file, err.text());
    spec.settings_file.clear();
  }
}

const std::vector<std::string>& ReservedFlags() {
  // The vendor's table, plus the flags only this adapter writes, which a pane may name.
  static const std::vector<std::string> flags = [] {
    std::vector<std::string> all = ReservedAgentFlags("claude");
    all.insert(all.end(), {"--permission-prompt-tool", "--include-partial-messages",
                           "--replay-user-messages", "--plugin-dir", "--add-dir"});
    return all;
  }();
  return flags;
}

bool IsReservedArg(std::string_view arg) {
  return ReservedFlagOf(arg.substr(0, arg.find('=')), ReservedFlags()) != nullptr;
}

std::vector<std::string> BuildArgs(const std::string& argv0, const Spec& spec) {
  std::vector<std::string> args = {argv0,
                                   "-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--replay-user-messages",
                                   "--permission-prompt-tool",
                                   "stdio"};
  std::string mode = spec.permission_mode;
  if (mode.empty() || mode == "default") mode = "manual";
  args.insert(args.end(), {"--permission-mode", mode});
  if (!spec.model.empty()) args.insert(args.end(), {"--model", spec.model});
  if (!spec.resume_id.empty()) {
    args.insert(args.end(), {"--resume", spec.resume_id});
    if (spec.fork_session) {
      args.push_back("--fork-session");
      if (!spec.resume_at.empty()) args.insert(args.end(), {"--resume-session-at", spec.resume_at});
    }
  }
  if (!spec.effort.empty()) args.insert(args.end(), {"--effort", spec.effort});
  if (spec.mcp) {
    args.insert(args.end(), {"--mcp-config", spec.mcp->config_path});
    if (!spec.mcp->name.empty())
      args.insert(args.end(), {"--allowedTools", "mcp__" + spec.mcp->name});
  }
  for (const std::string& dir : spec.plugin_dirs) args.insert(args.end(), {"--plugin-dir", dir});
  if (!spec.attachment_dir.empty()) args.insert(args.end(), {"--add-dir", spec.attachment_dir});
  std::string settings = SpawnSettings(spec.tools ? &*spec.tools : nullptr, spec.speed,
                                       spec.permissions ? &*spec.permissions : nullptr);
  if (!settings.empty()) {
    const bool by_file = !spec.settings_file.empty() && settings.size() > kMaxInlineSettings;
    args.insert(args.end(), {"--settings", by_file ? spec.settings_file : settings});
  }
  // Extra arguments come last, less any reserved flag (with its value word, when it is
  // given apart), which the caller should have refused already.
  for (size_t i = 0; i < spec.args.size(); ++i) {
    const std::string& arg = spec.args[i];
    if (!IsReservedArg(arg)) {
      args.push_back(arg);
      continue;
    }
    const bool own_value = arg.find('=') != std::string::npos;
    if (!own_value && i + 1 < spec.args.size() && !spec.args[i + 1].starts_with("-")) ++i;
  }
  return args;
}

bool KeepStderrLine(std::string_view line, const std::vector<std::string>& denied) {
  if (denied.empty()) return true;
  std::string lower = Lower(line);
  if (lower.find("blocked by enterprise policy") == std::string::npos &&
      lower.find("blocked by enterprise managed policy") == std::string::npos) {
    return true;
  }
  if (lower.find("mcp") != std::string::npos) return false;
  for (const std::string& name : denied) {
    if (!name.empty() && lower.find(Lower(name)) != std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> WithoutAnthropicRouting(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (!RoutingName(procenv::Key(e))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FleetEnvEntries(const Spec& spec) {
  std::vector<std::string> out;
  for (const std::string& e : spec.fleet_env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name = std::string_view(e).substr(0, eq);
    if (FleetReserved(name) || procenv::Stripped(name)) continue;
    bool profile_key = false;
    for (const std::string& n : spec.profile_key_env_names) profile_key |= SameName(n, name);
    if (spec.profile && !spec.profile->key_env.empty()) {
      profile_key |= SameName(spec.profile->key_env, name);
    }
    if (profile_key) continue;
    if (spec.profile) {
      if (RoutingName(name) || SameName(name, "CLAUDE_CODE_PROMPT_CACHE_TTL")) continue;
      if (spec.profile->prompt_cache_1h && SameName(name, "FORCE_PROMPT_CACHING_5M")) continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> ProfileEnvEntries(const Spec& spec) {
  std::vector<std::string> out = EnvEntries(spec.mcp ? &*spec.mcp : nullptr);
  if (!spec.profile) return out;
  const ProviderEndpoint& p = *spec.profile;
  out.push_back("ANTHROPIC_BASE_URL=" + p.base_url);
  if (p.prompt_cache_1h) out.push_back("CLAUDE_CODE_PROMPT_CACHE_TTL=1h");
  if (p.auth_style == "bearer") {
    out.push_back("ANTHROPIC_AUTH_TOKEN=" + p.key_value);
    out.push_back("ANTHROPIC_API_KEY=");
  } else {
    out.push_back("ANTHROPIC_API_KEY=" + p.key_value);
    out.push_back("ANTHROPIC_AUTH_TOKEN=");
  }
  return out;
}

std::vector<std::string> ChildEnvironment(const Spec& spec, std::vector<std::string> base) {
  base = WithoutProfileKeys(base, spec.profile_key_env_names);
  if (spec.profile) {
    base = WithoutAnthropicRouting(base);
    base = WithoutInheritedCacheLifetime(base, spec.profile->prompt_cache_1h);
  }
  std::vector<std::string> added = FleetEnvEntries(spec);
  std::vector<std::string> profile = ProfileEnvEntries(spec);
  added.insert(added.end(), profile.begin(), profile.end());
  return procenv::ForAgentPane(base, spec.pane_id, added);
}

}  // namespace rorara::agent::claude
