// The plug-in core: manifest, dispatch, argument decoding, tool errors and results.
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/plugin/artifacts/artifacts.h"
#include "internal/plugin/errors.h"

namespace rorara::plugin::artifacts {

using json::Field;
constexpr auto O = json::kOmitEmpty;
RORARA_JSON_FIELDS(ToolError, Field("error", &S::code), Field("message", &S::message),
                   Field("current_version", &S::current_version, O), Field("files", &S::files, O),
                   Field("limit", &S::limit, O), Field("max", &S::max, O), Field("got", &S::got, O),
                   Field("field", &S::field, O), Field("path", &S::path, O),
                   Field("reason", &S::reason, O), Field("collection", &S::collection, O),
                   Field("id", &S::doc_id, O), Field("rev", &S::rev, O), Field("size", &S::size, O),
                   Field("why", &S::why, O));
RORARA_JSON_FIELDS(PublishAnswer, Field("artifact_id", &S::artifact_id), Field("title", &S::title),
                   Field("upload", &S::upload), Field("url", &S::url),
                   Field("version", &S::version));

Error toolError(ToolError te) {
  auto text = json::Encode(te);
  std::string t = text.ok() ? *text : te.code + ": " + te.message;
  return Typed(std::move(te), std::move(t));
}

ToolError toolErr(const Error& err) {
  if (const auto* te = As<ToolError>(err)) return *te;
  store::Classified c = store::Classify(err);
  ToolError out;
  if (c.code == "conflict") {
    out.code = "conflict";
    out.message = err.text();
    if (c.current_version) out.current_version = *c.current_version;
    if (c.files) out.files = *c.files;
    return out;
  }
  if (c.code == "not_found") {
    out.code = "not_found";
    out.message = Is(err, store::ErrNotFound) ? "no such artifact in this workspace" : err.text();
    return out;
  }
  if (c.code == "bad_request") {
    out.code = "bad_request";
    out.message = err.text();
    out.field = c.field;
    out.path = c.path;
    return out;
  }
  if (c.code == "artifact_limit") {
    out.code = "artifact_limit";
    out.message = err.text();
    out.limit = c.limit;
    out.max = c.max.value_or(0);
    out.got = c.got.value_or(0);
    return out;
  }
  Logf("kevro: artifacts tool: {}", err);
  out.code = "internal";
  out.message = "the artifacts folder could not be read or written";
  return out;
}

Error strictUnmarshalError(std::string_view raw, std::string_view& value) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < raw.size() && space(raw[i])) ++i;
  if (i == raw.size()) {
    value = "{}";
    return {};
  }
  // The end of the first value: brackets are counted outside strings.
  size_t start = i, depth = 0;
  bool in_string = false;
  if (raw[i] == '{' || raw[i] == '[') {
    for (; i < raw.size(); ++i) {
      char c = raw[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          break;
        }
      }
    }
  } else {
    while (i < raw.size() && !space(raw[i])) ++i;
  }
  value = raw.substr(start, i - start);
  std::string_view rest = raw.substr(std::min(i, raw.size()));
  for (char c : rest) {
    if (!space(c)) {
      Error inner = toolError(
          ToolError{.code = "bad_request", .message = "trailing data after the arguments"});
      return toolError(
          ToolError{.code = "bad_request", .message = "malformed arguments: " + inner.text()});
    }
  }
  return {};
}

std::vector<Tool> Tools() {
  // Only the tools this daemon serves are listed; the others join in table order as they come.
  std::vector<Tool> tools;
  for (const ToolText& t : toolTexts()) {
    if (t.name != "artifact_publish") continue;
    Tool tool;
    tool.name = std::string(t.name);
    tool.description = std::string(t.description);
    tool.input_schema = json::Raw{*t.schema};
    tool.auto_allowed = true;
    tool.default_policy = "auto";
    tools.push_back(std::move(tool));
  }
  return tools;
}

Plugin::Plugin(std::shared_ptr<Host> host, std::string state_dir) : host_(std::move(host)) {
  if (!state_dir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(state_dir, ec);
    if (!ec) state_dir = abs.string();
  }
  const_cast<std::string&>(state_dir_) = std::move(state_dir);
}

plugin::Manifest Plugin::Manifest() {
  plugin::Manifest m;
  m.id = "artifacts";
  m.title = "Artifacts";
  m.description =
      "Lets agents publish small web pages (artifacts) of their workspace, read and list them, "
      "open one in a pane in their tab, read and answer the person's comments on them, and ask "
      "to delete one. Every published version will be uploaded privately to your account once "
      "an account is linked.";
  m.tools = Tools();
  return m;
}

Error Plugin::Configure(const Values&) { return {}; }

plugin::Status Plugin::Status(const CallContext&) {
  plugin::Status s;
  s.state = "ready";
  s.summary = "Agents can publish and read the artifacts of their workspace";
  return s;
}

rorara::Result<std::vector<Option>> Plugin::Options(const CallContext&, const std::string&,
                                                    const std::string&, const WorkspaceRef&) {
  return Errorf("artifacts has no pickers: {}", ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Run(const CallContext&, const std::string& command,
                                           const std::optional<Option>&, const Inputs&,
                                           const WorkspaceRef&) {
  return Errorf("artifacts has no command {}: {}", Quote(command), ErrNotFound);
}

rorara::Result<plugin::Result> Plugin::Action(const CallContext&, const std::string& name,
                                              const Inputs&) {
  return Errorf("artifacts has no action {}: {}", Quote(name), ErrNotFound);
}

rorara::Result<GrantNeed> Plugin::NeedsGrant(const std::string&, std::string_view,
                                             const WorkspaceRef&) {
  return GrantNeed{};
}

Error Plugin::Grant(const GrantRequest&, const WorkspaceRef&) { return {}; }

rorara::Result<store::Record> Plugin::lookup(const std::string& id, const WorkspaceRef& ws) {
  if (!rorara::artifacts::validate::ValidID(id) || ws.id.empty()) return store::ErrNotFound;
  return host_->Get(ws.id, id);
}

rorara::Result<CallResult> Plugin::dispatch(const std::string& tool, std::string_view args,
                                            const WorkspaceRef& ws) {
  if (tool != "artifact_publish") {
    return Errorf("artifacts has no tool {}: {}", Quote(tool), ErrNotFound);
  }
  rorara::Result<std::string> text = publish(args, ws);
  if (!text.ok()) return toolError(toolErr(text.error()));
  CallResult r;
  r.text = std::move(*text);
  return r;
}

rorara::Result<CallResult> Plugin::Call(const CallContext&, const std::string& tool,
                                        std::string_view args, const WorkspaceRef& ws) {
  return dispatch(tool, args, ws);
}

rorara::Result<CallResult> Plugin::CallApproved(const CallContext&, const std::string& tool,
                                                std::string_view args, const WorkspaceRef& ws,
                                                const plugin::Preview&) {
  return dispatch(tool, args, ws);
}

rorara::Result<plugin::Preview> Plugin::Preview(const std::string& tool, std::string_view args,
                                                const WorkspaceRef& ws) {
  if (tool == "artifact_publish") return previewPublish(args, ws.caller_cwd);
  return Errorf("artifacts has no tool {}: {}", Quote(tool), ErrNotFound);
}

}  // namespace rorara::plugin::artifacts
