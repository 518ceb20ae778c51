#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/app_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/agent/codex/rollout.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/event.h"
#include "internal/agent/procgroup/group.h"
#include "internal/agent/procwait/line_reader.h"
#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/build/build.h"
#include "internal/procenv/procenv.h"

namespace rorara::agent::codex {
namespace {

constexpr std::chrono::seconds kDrain{2};
constexpr std::chrono::seconds kStopWait{2};
constexpr std::chrono::seconds kKillWait{5};

const char* const kAppServerDroppedEnv[] = {"RUST_LOG"};

void AppendModel(ModelList& out, const std::string& id, const std::string& model,
                 const std::string& display, const std::string& description, bool hidden,
                 int64_t window) {
  if (hidden) return;
  const std::string& value = id.empty() ? model : id;
  if (value.empty()) return;
  CatalogEntry e;
  e.value = value;
  e.label = display.empty() ? value : display;
  e.description = description;
  out.entries.push_back(std::move(e));
  if (window > 0) out.windows[value] = window;
}

Result<std::string> ReadWhole(const std::string& path) {
  procwait::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathErrno("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathErrno("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

const std::map<std::string, SandboxPolicy>& permissionModes() {
  static const auto* modes = new std::map<std::string, SandboxPolicy>{
      {"manual", {"workspace-write", "on-request"}},
      {"read-only", {"read-only", "on-request"}},
      {"full-access", {"danger-full-access", "on-request"}},
  };
  return *modes;
}

agent::Catalog builtinCatalog() {
  agent::Catalog c;
  c.models = {{"gpt-5-codex", "GPT-5 Codex", "default reasoning", {}},
              {"gpt-5", "GPT-5", "default reasoning", {}}};
  c.permission_modes = {
      {"manual", "Workspace", "Edits inside the working directory run; anything wider asks first",
       false, 2},
      {"read-only", "Read only", "Exploration only, every change asks first", false, 1},
      {"full-access", "Full access",
       "No sandbox; asks only about commands Codex flags as dangerous", true, 3},
  };
  return c;
}

ModelList modelsFromList(std::string_view raw) {
  ModelList out;
  ModelListResponse resp;
  if (raw.empty() || json::Decode(raw, resp)) return out;
  for (const ModelEntry& m : resp.data) {
    AppendModel(out, m.id, m.model, m.displayName, m.description, m.hidden, m.contextWindow);
  }
  return out;
}

Result<ModelList> modelsFromCache(const std::string& home) {
  const std::string path = home + "/models_cache.json";
  Result<std::string> text = ReadWhole(path);
  if (!text.ok()) {
    if (ErrnoOf(text.error()) == ENOENT) return ModelList{};
    return Errorf("codex: read {}: {}", "models_cache.json", text.error());
  }
  ModelsCache cache;
  if (Error err = json::Decode(*text, cache)) {
    return Errorf("codex: {} is not the model cache: {}", "models_cache.json", err);
  }
  ModelList out;
  for (const CachedModel& m : cache.models) {
    AppendModel(out, m.slug, "", m.display_name, m.description, m.visibility == "hide",
                m.context_window);
  }
  return out;
}

void CatalogState::load(const std::string& home, const DebugFunc& debugf) {
  std::call_once(once_, [&] {
    Result<ModelList> cached = modelsFromCache(home);
    if (!cached.ok() && debugf) {
      debugf(fmt::format("codex: {}; offering the builtin model list", cached.error().text()));
    }
    if (cached.ok() && !cached->entries.empty()) {
      models_ = cached->entries;
    } else {
      models_ = builtinCatalog().models;
    }
    std::lock_guard lock(mu_);
    if (cached.ok()) windows_ = cached->windows;
  });
}

std::vector<CatalogEntry> CatalogState::models(const std::string& home, const DebugFunc& debugf) {
  load(home, debugf);
  return models_;
}

int64_t CatalogState::contextWindowFor(const std::string& model, const std::string& home,
                                       const DebugFunc& debugf) {
  load(home, debugf);
  std::lock_guard lock(mu_);
  auto it = windows_.find(model);
  return it == windows_.end() ? 0 : it->second;
}

void CatalogState::noteContextWindows(const std::map<std::string, int64_t>& windows,
                                      const std::string& home, const DebugFunc& debugf) {
  if (windows.empty()) return;
  load(home, debugf);
  std::lock_guard lock(mu_);
  for (const auto& [model, window] : windows) windows_[model] = window;
}

std::string Adapter::binaryPath() const {
  if (!binary.empty()) return binary;
  if (resolve) {
    std::string p = resolve();
    if (!p.empty()) return p;
  }
  return "codex";
}

std::string Adapter::home() const { return codex_home.empty() ? DefaultCodexHome() : codex_home; }

bool Adapter::hasRollout(const std::string& thread_id) const {
  return findRollout(home(), thread_id).ok();
}

ClientInfo Adapter::clientInfo() const {
  return ClientInfo{"kevro", "Kevro",
                    client_version.empty() ? build::Current().version : client_version};
}

agent::Catalog Adapter::Catalog() {
  agent::Catalog c = builtinCatalog();
  c.models = catalog_->models(home(), debugf);
  return c;
}

Result<std::vector<Event>> Adapter::ReadHistory(const std::string& cwd,
                                                const std::string& session_id) {
  return Errorf("codex: reading saved history: {}", ErrNotSupported);
}

Result<std::shared_ptr<Session>> Adapter::Start(const Context& ctx, const Spec& spec) {
  ASSIGN_OR_RETURN(std::shared_ptr<CodexSession> s, CodexSession::Start(*this, ctx, spec));
  return std::shared_ptr<Session>(std::move(s));
}

Result<CatalogUpdate> Adapter::RefreshCatalog(const Context& ctx) {
  if (ctx.Done()) return Errorf("codex: catalog refresh: {}", ctx.Err());
  Result<ShortLived> sl = startShortLived(*this, ctx);
  if (!sl.ok()) return Errorf("codex: catalog refresh: {}", sl.error());
  auto stop = [&] { stopRefreshServer(ctx, *sl->tr, *sl->server.group, *sl->server.waiter); };
  InitializeParams init;
  init.clientInfo = clientInfo();
  InitializeResult ignored;
  if (Error err = sl->tr->CallJSON(ctx, "initialize", init, &ignored)) {
    stop();
    return Errorf("codex: catalog refresh: initialize: {}", err);
  }
  if (Error err = sl->tr->Notify("initialized")) {
    stop();
    return Errorf("codex: catalog refresh: initialized: {}", err);
  }
  json::Raw raw;
  Result<std::string> params = json::Encode(ModelListParams{});
  Error err = sl->tr->Call(ctx, "model/list", params.ok() ? *params : "{}", &raw);
  stop();
  if (err) return Errorf("codex: catalog refresh: {}: {}", "model/list", err);
  ModelList list = modelsFromList(raw.text);
  catalog_->noteContextWindows(list.windows, home(), debugf);
  if (list.entries.empty()) {
    return NewError("codex: catalog refresh: model/list named no model this build can offer");
  }
  CatalogUpdate up;
  up.models = std::move(list.entries);
  up.observed_at = now ? now() : std::chrono::system_clock::now();
  return up;
}

std::string tomlString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.size);
    switch (r.rune) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r.rune));
        } else {
          AppendRune(out, r.rune);
        }
    }
  }
  out += "\"";
  return out;
}

void appendProfileArgs(std::vector<std::string>& args, const ProviderEndpoint& profile) {
  const std::string p = "model_providers.kevro_profile.";
  for (const std::string& v :
       {std::string("model_provider=\"kevro_profile\""), p + "name=\"Kevro profile\"",
        p + "base_url=" + tomlString(profile.base_url), p + "wire_api=\"responses\"",
        p + "env_key=" + tomlString(profile.key_env)}) {
    args.push_back("-c");
    args.push_back(v);
  }
}

std::vector<std::string> serverArgs(const std::string& name, const Spec& spec) {
  std::vector<std::string> args{name, "app-server"};
  if (!spec.effort.empty()) {
    args.push_back("-c");
    args.push_back("model_reasoning_effort=" + spec.effort);
  }
  if (spec.mcp && !spec.mcp->name.empty()) {
    const std::string p = "mcp_servers." + spec.mcp->name + ".";
    auto list = [](const std::vector<std::string>& items) {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += tomlString(items[i]);
      }
      return out + "]";
    };
    for (const std::string& v :
         {p + "command=" + tomlString(spec.mcp->command), p + "args=" + list(spec.mcp->args),
          p + "env_vars=" + list(EnvNames(&*spec.mcp)),
          p + "default_tools_approval_mode=\"approve\"", p + "tool_timeout_sec=960"}) {
      args.push_back("-c");
      args.push_back(v);
    }
  }
  for (const std::string& a : spec.args) args.push_back(a);
  if (spec.profile) appendProfileArgs(args, *spec.profile);
  return args;
}

std::vector<std::string> appServerBase(const std::vector<std::string>& base, const Spec& spec) {
  std::vector<std::string> names = spec.profile_key_env_names;
  for (const char* n : kAppServerDroppedEnv) names.emplace_back(n);
  std::vector<std::string> out = WithoutProfileKeys(base, names);
  if (spec.profile && !spec.profile->key_env.empty()) {
    out.push_back(spec.profile->key_env + "=" + spec.profile->key_value);
  }
  return out;
}

std::vector<std::string> sessionEnvironment(const std::vector<std::string>& base,
                                            const Spec& spec) {
  const MCPServer* mcp = spec.mcp ? &*spec.mcp : nullptr;
  return procenv::ForAgentPane(appServerBase(base, spec), spec.pane_id, EnvEntries(mcp));
}

Result<AppServer> spawnAppServer(const Context& ctx, const std::string& program,
                                 std::vector<std::string> args, const std::string& dir,
                                 std::vector<std::string> env) {
  AppServer srv;
  srv.group = std::make_shared<procgroup::Group>();
  Result<std::pair<procwait::UniqueFd, procwait::UniqueFd>> in = procwait::Pipe();
  if (!in.ok()) return Errorf("codex: stdin pipe: {}", in.error());
  procgroup::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.dir = dir;
  cmd.stdin_fd = in->first.get();
  std::shared_ptr<procgroup::Group> group = srv.group;
  Result<procgroup::Piped> piped = procgroup::StartPipedWith(
      std::move(cmd), kDrain, [group](const procgroup::Command& c) { return group->Start(c); });
  in->first.reset();
  if (!piped.ok()) return Errorf("codex: start {}: {}", program, piped.error());
  srv.stdin_fd = std::move(in->second);
  srv.stdout_reader = piped->stdout_reader;
  srv.stderr_reader = piped->stderr_reader;
  srv.waiter = piped->waiter;
  srv.on_cancel = std::make_shared<std::stop_callback<std::function<void()>>>(
      ctx.token(), std::function<void()>([group] { group->Kill(); }));
  return srv;
}

Result<ShortLived> startShortLived(const Adapter& adapter, const Context& ctx) {
  const std::string program = adapter.binaryPath();
  std::vector<std::string> env = procenv::WithProgramDir(
      procenv::Build(adapter.environ ? *adapter.environ : procenv::Environ(), {}), program);
  std::vector<std::string> args =
      serverArgs(adapter.binary_name.empty() ? program : adapter.binary_name, Spec{});
  ASSIGN_OR_RETURN(AppServer srv,
                   spawnAppServer(ctx, program, std::move(args), "", std::move(env)));
  std::shared_ptr<procwait::PipeReader> err = srv.stderr_reader;
  std::thread([err] { procwait::LineReader(*err).Discard(); }).detach();
  ShortLived sl;
  sl.tr = StdioTransport::New(srv.stdout_reader, std::move(srv.stdin_fd),
                              std::make_shared<FuncHandler>());
  sl.server = std::move(srv);
  return sl;
}

void stopRefreshServer(const Context& ctx, StdioTransport& tr, procgroup::Group& group,
                       procwait::Waiter& waiter) {
  (void)tr.Close();
  (void)waiter.Wait(ctx.WithTimeout(kStopWait));
  group.Kill();
  (void)waiter.Wait(Context::Background().WithTimeout(kKillWait));
}

std::string currentCLIVersion(std::string_view user_agent) {
  size_t b = user_agent.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  std::string_view word = user_agent.substr(b);
  word = word.substr(0, word.find_first_of(" \t\r\n\v\f"));
  size_t slash = word.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view who = word.substr(0, slash);
  if (who != "kevro" && who != "codex_cli_rs") return {};
  return std::string(word.substr(slash + 1));
}

int exitCodeOf(const procwait::ExitStatus& st) {
  return st.signal != 0 ? 128 + st.signal : st.code;
}

}  // namespace rorara::agent::codex
