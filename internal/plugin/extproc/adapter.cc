// The adapter: the contract's operations as JSON-RPC calls to the program, answers decoded
// strictly and checked against what the manifest declared.
#include "internal/base/format.h"
#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/extproc/extproc.h"
#include "internal/plugin/extproc/process.h"
#include "internal/plugin/values.h"

namespace rorara::plugin::extproc {

namespace {

constexpr uint32_t O = json::kOmitEmpty;

struct wireWorkspace {
  std::string id, name;
  std::map<std::string, json::Raw> values;
  static constexpr auto JsonFields() {
    using S = wireWorkspace;
    return std::make_tuple(json::Field("id", &S::id), json::Field("name", &S::name),
                           json::Field("values", &S::values, O));
  }
};

struct wireField {
  std::string label, value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &wireField::label),
                           json::Field("value", &wireField::value));
  }
};

struct wireOption {
  std::string id, label, meta;
  std::vector<wireField> fields;
  std::string disabled_reason;
  static constexpr auto JsonFields() {
    using S = wireOption;
    return std::make_tuple(json::Field("id", &S::id), json::Field("label", &S::label),
                           json::Field("meta", &S::meta, O), json::Field("fields", &S::fields, O),
                           json::Field("disabled_reason", &S::disabled_reason, O));
  }
};

struct optionsRequest {
  std::string command, query;
  wireWorkspace workspace;
  static constexpr auto JsonFields() {
    using S = optionsRequest;
    return std::make_tuple(json::Field("command", &S::command), json::Field("query", &S::query),
                           json::Field("workspace", &S::workspace));
  }
};

struct optionsResult {
  std::vector<wireOption> options;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("options", &optionsResult::options));
  }
};

struct runRequest {
  std::string command;
  std::optional<wireOption> option;
  std::map<std::string, std::string> inputs;
  wireWorkspace workspace;
  static constexpr auto JsonFields() {
    using S = runRequest;
    return std::make_tuple(json::Field("command", &S::command), json::Field("option", &S::option, O),
                           json::Field("inputs", &S::inputs, O),
                           json::Field("workspace", &S::workspace));
  }
};

struct callRequest {
  std::string tool;
  json::Raw arguments;
  wireWorkspace workspace;
  static constexpr auto JsonFields() {
    using S = callRequest;
    return std::make_tuple(json::Field("tool", &S::tool), json::Field("arguments", &S::arguments),
                           json::Field("workspace", &S::workspace));
  }
};

struct callResult {
  std::string text;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("text", &callResult::text)); }
};

struct wirePreview {
  std::string command_line;
  std::vector<wireField> fields;
  std::string action_label;
  static constexpr auto JsonFields() {
    using S = wirePreview;
    return std::make_tuple(json::Field("command_line", &S::command_line, O),
                           json::Field("fields", &S::fields, O),
                           json::Field("action_label", &S::action_label, O));
  }
};

struct actionRequest {
  std::string name;
  std::map<std::string, std::string> inputs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &actionRequest::name),
                           json::Field("inputs", &actionRequest::inputs, O));
  }
};

struct paneCallRequest {
  std::string pane, method;
  json::Raw params;
  static constexpr auto JsonFields() {
    using S = paneCallRequest;
    return std::make_tuple(json::Field("pane", &S::pane), json::Field("method", &S::method),
                           json::Field("params", &S::params, O));
  }
};

struct wireStatus {
  std::string state, detail;
  std::vector<std::string> looked_at;
  std::string summary;
  bool unlocked = false;
  static constexpr auto JsonFields() {
    using S = wireStatus;
    return std::make_tuple(json::Field("state", &S::state), json::Field("detail", &S::detail, O),
                           json::Field("looked_at", &S::looked_at, O),
                           json::Field("summary", &S::summary, O),
                           json::Field("unlocked", &S::unlocked, O));
  }
};

struct wireInput {
  std::string key, title;
  bool secret = false;
  std::string detail;
  bool confirm = false;
  static constexpr auto JsonFields() {
    using S = wireInput;
    return std::make_tuple(json::Field("key", &S::key), json::Field("title", &S::title),
                           json::Field("secret", &S::secret), json::Field("detail", &S::detail, O),
                           json::Field("confirm", &S::confirm, O));
  }
};

struct wireResult {
  std::string kind;
  std::vector<std::string> argv;
  std::string cwd, title, value, label;
  int64_t clear_after_seconds = 0;
  std::string message, pane;
  std::optional<wireInput> field;
  static constexpr auto JsonFields() {
    using S = wireResult;
    return std::make_tuple(json::Field("kind", &S::kind), json::Field("argv", &S::argv, O),
                           json::Field("cwd", &S::cwd, O), json::Field("title", &S::title, O),
                           json::Field("value", &S::value, O), json::Field("label", &S::label, O),
                           json::Field("clear_after_seconds", &S::clear_after_seconds, O),
                           json::Field("message", &S::message, O), json::Field("pane", &S::pane, O),
                           json::Field("field", &S::field, O));
  }
};

template <class T>
Error strictDecode(std::string_view raw, T& out) {
  if (Error err = json::Decode(raw, out, {.strict = true})) {
    return Errorf("the plugin's answer is not the expected shape: {}", err);
  }
  return {};
}

wireWorkspace WorkspaceOf(const WorkspaceRef& ws) {
  wireWorkspace w{ws.id, ws.name, {}};
  for (const auto& [k, v] : ws.values) w.values[k] = EncodeValue(v);
  return w;
}

wireOption OptionWire(const Option& o) {
  wireOption w{o.id, o.label, o.meta, {}, o.disabled_reason};
  for (const Field& f : o.fields) w.fields.push_back({f.label, f.value});
  return w;
}

std::string ValuesText(const Values& values) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : values) {
    w.Key(k);
    (void)w.RawValue(EncodeValue(v).text);
  }
  w.EndObject();
  return w.Take();
}

template <class T>
rorara::Result<std::string> Encoded(const T& v) {
  return json::Encode(v);
}

std::string kindList(const std::vector<std::string>& kinds) {
  std::string out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += " or ";
    out += kinds[i];
  }
  return out;
}

}  // namespace

rorara::Result<plugin::Result> decodeResult(std::string_view raw, const std::vector<std::string>& allowed) {
  wireResult r;
  RETURN_IF_ERROR(strictDecode(raw, r));
  if (r.kind == "needs_input") {
    if (!r.field || r.field->key.empty()) {
      return Errorf("the plugin asked for input without a field to ask with");
    }
  } else if (r.kind == "pane" || r.kind == "text" || r.kind == "clipboard" || r.kind == "pane_view") {
    if (std::find(allowed.begin(), allowed.end(), r.kind) == allowed.end()) {
      return Errorf("the plugin answered a {} result where only {} was declared", r.kind,
                    kindList(allowed));
    }
  } else {
    return Errorf("the plugin answered a result of kind {}, which is not pane, clipboard, text, "
                  "pane_view or needs_input",
                  Quote(r.kind));
  }
  if (r.kind == "pane_view" && r.pane.empty()) {
    return Errorf("the plugin answered a pane_view result with no pane");
  }
  if (r.kind == "pane" && (r.argv.empty() || r.argv[0].empty())) {
    return Errorf("the plugin answered a pane result with no argv");
  }
  if (r.argv.size() > 64) {
    return Errorf("the plugin answered an argv of {} entries, at most {}", r.argv.size(), 64);
  }
  for (const std::string& a : r.argv) {
    if (a.size() > 4096) {
      return Errorf("the plugin answered an argv entry of {} bytes, at most {}", a.size(), 4096);
    }
  }
  if (r.title.size() > 256) {
    return Errorf("the plugin answered a title of {} bytes, at most {}", r.title.size(), 256);
  }
  if (r.clear_after_seconds < 0 || r.clear_after_seconds > 3600) {
    return Errorf("the plugin answered clear_after_seconds {}, which is not between 0 and {}",
                  r.clear_after_seconds, 3600);
  }
  plugin::Result out;
  out.kind = r.kind;
  out.argv = r.argv;
  out.cwd = r.cwd;
  out.title = r.title;
  out.value = r.value;
  out.label = r.label;
  out.clear_after_seconds = r.clear_after_seconds;
  out.message = r.message;
  out.pane = r.pane;
  if (r.field) {
    out.field = InputField{r.field->key, r.field->title, r.field->secret, r.field->detail,
                           r.field->confirm};
  }
  return out;
}

rorara::Result<std::shared_ptr<Plugin>> Plugin::Start(const extproc::Manifest& m, Config cfg) {
  if (!cfg.hide_env) {
    return Errorf("plugin {}: Config.HideEnv is nil; pass the provider profiles' key names, or an "
                  "empty slice when there are none",
                  Quote(m.plugin.id));
  }
  if (cfg.log_dir.empty()) {
    return Errorf("plugin {}: Config.LogDir is empty; stderr.log needs a folder the daemon owns",
                  Quote(m.plugin.id));
  }
  std::shared_ptr<Plugin> p(new Plugin(m));
  Plugin* raw = p.get();
  p->proc_ = std::make_shared<process>(
      m, std::move(cfg),
      [raw](const Context& ctx, Client& c, const std::function<Error()>& publish) -> Error {
        std::lock_guard lock(raw->config_mu_);
        if (raw->values_) {
          {
            std::string params = "{\"values\":" + *raw->values_ + "}";
            if (Error err = c.Call(ctx, "configure", params, nullptr)) {
              return Errorf("configure: {}", err);
            }
          }
        }
        return publish();
      });
  p->proc_->begin();
  return p;
}

Plugin::~Plugin() { Stop(); }

void Plugin::Stop() {
  if (proc_) proc_->stop();
}

Health Plugin::health() const { return proc_->health(); }

rorara::Result<std::string> Plugin::call(const Context& ctx, std::chrono::nanoseconds limit,
                                 const std::string& method, std::string_view params) {
  ASSIGN_OR_RETURN(std::shared_ptr<Client> c, proc_->clientOrErr());
  std::string raw;
  RETURN_IF_ERROR(c->Call(ctx.WithTimeout(limit), method, params, &raw));
  return raw;
}

Error Plugin::Configure(const Values& values) {
  std::string text = ValuesText(values);
  std::lock_guard lock(config_mu_);
  values_ = text;
  rorara::Result<std::shared_ptr<Client>> c = proc_->clientOrErr();
  if (!c.ok()) return {};
  return (*c)->Call(Context::Background().WithTimeout(std::chrono::seconds(10)), "configure",
                    "{\"values\":" + text + "}", nullptr);
}

plugin::Status Plugin::Status(const CallContext& ctx) {
  rorara::Result<std::shared_ptr<Client>> c = proc_->clientOrErr();
  if (!c.ok()) return proc_->downStatus();
  std::string raw;
  wireStatus st;
  Error err = (*c)->Call(ctx.ctx().WithTimeout(std::chrono::seconds(2)), "status", "{}", &raw);
  if (!err) err = strictDecode(raw, st);
  if (err) {
    return plugin::Status{.state = "error", .detail = err.text(),
                          .summary = "The plugin did not report its status"};
  }
  if (st.state != "ready" && st.state != "locked" && st.state != "missing" && st.state != "error") {
    return plugin::Status{
        .state = "error",
        .detail = fmt::format("state {} is not ready, locked, missing or error", Quote(st.state)),
        .summary = "The plugin reported an unknown status"};
  }
  return plugin::Status{st.state, st.detail, st.looked_at, st.summary, st.unlocked};
}

rorara::Result<std::vector<Option>> Plugin::Options(const CallContext& ctx,
                                                    const std::string& picker,
                                                    const std::string& query,
                                                    const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(std::string params, Encoded(optionsRequest{picker, query, WorkspaceOf(ws)}));
  ASSIGN_OR_RETURN(std::string raw, call(ctx.ctx(), std::chrono::seconds(10), "options", params));
  optionsResult r;
  RETURN_IF_ERROR(strictDecode(raw, r));
  std::vector<Option> out;
  for (const wireOption& o : r.options) {
    Option opt{o.id, o.label, o.meta, {}, o.disabled_reason};
    for (const wireField& f : o.fields) opt.fields.push_back({f.label, f.value});
    out.push_back(std::move(opt));
  }
  return out;
}

rorara::Result<plugin::Result> Plugin::Run(const CallContext& ctx, const std::string& command,
                                           const std::optional<Option>& option,
                                           const Inputs& inputs, const WorkspaceRef& ws) {
  const plugin::Command* cmd = nullptr;
  for (const plugin::Command& c : m_.plugin.commands) {
    if (c.id == command && !c.hidden) cmd = &c;
  }
  if (!cmd) {
    return Errorf("{}: plugin {} has no command {}", plugin::ErrNotFound, Quote(m_.plugin.id),
                  Quote(command));
  }
  runRequest req{command, std::nullopt, inputs, WorkspaceOf(ws)};
  if (option) req.option = OptionWire(*option);
  ASSIGN_OR_RETURN(std::string params, Encoded(req));
  ASSIGN_OR_RETURN(std::string raw, call(ctx.ctx(), m_.Timeout(), "run", params));
  ASSIGN_OR_RETURN(plugin::Result r, decodeResult(raw, {cmd->result}));
  if (r.kind == "pane_view" && !m_.FindPane(r.pane)) {
    return Errorf("the plugin answered pane {}, which its manifest does not declare", Quote(r.pane));
  }
  return r;
}

rorara::Result<plugin::Result> Plugin::Action(const CallContext& ctx, const std::string& name,
                                              const Inputs& inputs) {
  bool found = false;
  for (const plugin::Action& a : m_.plugin.actions) found = found || a.id == name;
  if (!found) {
    return Errorf("{}: plugin {} has no action {}", plugin::ErrNotFound, Quote(m_.plugin.id),
                  Quote(name));
  }
  ASSIGN_OR_RETURN(std::string params, Encoded(actionRequest{name, inputs}));
  ASSIGN_OR_RETURN(std::string raw, call(ctx.ctx(), m_.Timeout(), "action", params));
  return decodeResult(raw, {"text", "clipboard"});
}

rorara::Result<CallResult> Plugin::Call(const CallContext& ctx, const std::string& tool,
                                        std::string_view args, const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(std::string params,
                   Encoded(callRequest{tool, json::Raw{std::string(args)}, WorkspaceOf(ws)}));
  ASSIGN_OR_RETURN(std::string raw, call(ctx.ctx(), m_.Timeout(), "call", params));
  callResult r;
  RETURN_IF_ERROR(strictDecode(raw, r));
  return CallResult{.text = r.text};
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                                const WorkspaceRef& ws) {
  ASSIGN_OR_RETURN(std::string params,
                   Encoded(callRequest{tool, json::Raw{std::string(args)}, WorkspaceOf(ws)}));
  ASSIGN_OR_RETURN(std::string raw,
                   call(Context::Background(), std::chrono::seconds(5), "preview", params));
  wirePreview r;
  RETURN_IF_ERROR(strictDecode(raw, r));
  plugin::Preview p;
  p.command_line = r.command_line;
  for (const wireField& f : r.fields) p.fields.push_back({f.label, f.value});
  p.action_label = r.action_label;
  return p;
}

rorara::Result<std::string> Plugin::PaneCall(const Context& ctx, const std::string& pane_id,
                                     const std::string& method, std::string_view params) {
  if (!m_.FindPane(pane_id)) {
    return Errorf("{}: plugin {} has no pane {}", plugin::ErrNotFound, Quote(m_.plugin.id),
                  Quote(pane_id));
  }
  ASSIGN_OR_RETURN(std::string text,
                   Encoded(paneCallRequest{pane_id, method, json::Raw{std::string(params)}}));
  return call(ctx, m_.Timeout(), "pane_call", text);
}

}  // namespace rorara::plugin::extproc
