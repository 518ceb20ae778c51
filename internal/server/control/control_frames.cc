#include "internal/server/control/control_frames.h"

#include "internal/base/format.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

using json::Field;

// The request's field table, compiled here only: every key a request type may carry.
RORARA_JSON_FIELDS(
    ControlRequest, Field("id", &S::id), Field("type", &S::type), Field("protocols", &S::protocols),
    Field("client", &S::client), Field("features", &S::features),
    Field("workspace_id", &S::workspace_id), Field("session_id", &S::session_id),
    Field("tab_id", &S::tab_id), Field("pane_id", &S::pane_id),
    Field("target_pane_id", &S::target_pane_id), Field("media_id", &S::media_id),
    Field("parent_pane_id", &S::parent_pane_id), Field("task_id", &S::task_id),
    Field("recovery_id", &S::recovery_id), Field("status", &S::status),
    Field("worktree_id", &S::worktree_id), Field("repo", &S::repo),
    Field("rewind_to", &S::rewind_to), Field("name", &S::name), Field("title", &S::title),
    Field("kind", &S::kind), Field("redirect_url", &S::redirect_url), Field("base", &S::base),
    Field("project_id", &S::project_id), Field("first_message", &S::first_message),
    Field("pool", &S::pool), Field("detail", &S::detail), Field("vendor", &S::vendor),
    Field("model", &S::model), Field("op_id", &S::op_id), Field("host", &S::host),
    Field("scope", &S::scope), Field("plugin", &S::plugin), Field("from", &S::from_),
    Field("to", &S::to_), Field("source_vendor", &S::source_vendor),
    Field("destination_vendor", &S::destination_vendor), Field("content", &S::content),
    Field("serial", &S::serial), Field("vault", &S::vault), Field("new_name", &S::new_name),
    Field("keepass_entry", &S::keepass_entry), Field("group_id", &S::group_id),
    Field("machine_id", &S::machine_id), Field("ssh_host", &S::ssh_host), Field("entry", &S::entry),
    Field("field", &S::field), Field("purpose", &S::purpose), Field("for_machine", &S::for_machine),
    Field("for_request", &S::for_request), Field("device", &S::device), Field("action", &S::action),
    Field("confirm_remote", &S::confirm_remote), Field("option_id", &S::option_id),
    Field("query", &S::query), Field("digest", &S::digest),
    Field("revoke_login_grant", &S::revoke_login_grant),
    Field("revoke_read_only_grant", &S::revoke_read_only_grant),
    Field("revoke_host_grant", &S::revoke_host_grant),
    Field("revoke_download_grant", &S::revoke_download_grant),
    Field("revoke_terminal_grant", &S::revoke_terminal_grant),
    Field("revoke_secret_grant", &S::revoke_secret_grant),
    Field("revoke_browser_login_grant", &S::revoke_browser_login_grant),
    Field("request_id", &S::request_id), Field("decision", &S::decision), Field("token", &S::token),
    Field("method", &S::method), Field("profile_id", &S::profile_id), Field("cwd", &S::cwd),
    Field("permission_mode", &S::permission_mode), Field("lumetra_project", &S::lumetra_project),
    Field("icon_path", &S::icon_path), Field("path", &S::path), Field("cache_ttl", &S::cache_ttl),
    Field("projects_root", &S::projects_root), Field("otp", &S::otp), Field("offset", &S::offset),
    Field("number", &S::number), Field("cols", &S::cols), Field("rows", &S::rows),
    Field("since", &S::since), Field("through", &S::through), Field("updated_at", &S::updated_at),
    Field("auto_settle_days", &S::auto_settle_days), Field("max_panes", &S::max_panes),
    Field("days", &S::days), Field("expected_size", &S::expected_size),
    Field("expected_modified_at", &S::expected_modified_at), Field("force", &S::force),
    Field("refresh", &S::refresh), Field("hidden", &S::hidden), Field("system", &S::system),
    Field("carry", &S::carry), Field("confirm", &S::confirm),
    Field("restart_sessions", &S::restart_sessions), Field("replace", &S::replace),
    Field("bundled", &S::bundled), Field("overwrite", &S::overwrite),
    Field("auto_settle", &S::auto_settle), Field("settle_on_merge", &S::settle_on_merge),
    Field("worktree_cleanup", &S::worktree_cleanup), Field("pinned", &S::pinned),
    Field("portable", &S::portable), Field("needs_gpu", &S::needs_gpu),
    Field("needs_windows_chrome", &S::needs_windows_chrome),
    Field("artifacts_no_upload", &S::artifacts_no_upload), Field("statusline", &S::statusline),
    Field("auto_restart", &S::auto_restart), Field("terminal_history", &S::terminal_history),
    Field("claude_login_usage", &S::claude_login_usage),
    Field("cross_machine_agents", &S::cross_machine_agents), Field("enabled", &S::enabled),
    Field("include_sudo", &S::include_sudo), Field("include_replace", &S::include_replace),
    Field("paths", &S::paths), Field("include", &S::include), Field("scopes", &S::scopes),
    Field("group", &S::group), Field("parent", &S::parent), Field("inputs", &S::inputs),
    Field("tool_policies", &S::tool_policies), Field("servers", &S::servers),
    Field("plugins", &S::plugins), Field("settled_retention", &S::settled_retention),
    Field("babysit", &S::babysit), Field("fresh", &S::fresh), Field("chrome_work", &S::chrome_work),
    Field("clone", &S::clone), Field("init", &S::init), Field("project", &S::project),
    Field("agent", &S::agent), Field("worktree", &S::worktree), Field("source_rev", &S::source_rev),
    Field("dest_rev", &S::dest_rev), Field("expect", &S::expect), Field("values", &S::values),
    Field("workspace_values", &S::workspace_values), Field("clear_override", &S::clear_override),
    Field("workspace_access", &S::workspace_access), Field("relay_result", &S::relay_result),
    Field("served_by", &S::served_by), Field("providers", &S::providers),
    Field("provider_profiles", &S::provider_profiles), Field("fields", &S::fields),
    Field("key", &S::key), Field("settled", &S::settled), Field("until", &S::until),
    Field("priority", &S::priority), Field("keep", &S::keep),
    Field("worktree_disposable", &S::worktree_disposable), Field("pr", &S::pr),
    Field("card", &S::card), Field("cards", &S::cards), Field("ci", &S::ci),
    Field("instruction", &S::instruction), Field("at_ms", &S::at_ms), Field("every_s", &S::every_s),
    Field("at", &S::at), Field("weekdays", &S::weekdays), Field("max_runs", &S::max_runs),
    Field("max_hours", &S::max_hours), Field("duration_s", &S::duration_s), Field("zone", &S::zone),
    Field("schedule_id", &S::schedule_id), Field("add", &S::add),
    Field("message_id", &S::message_id), Field("role", &S::role), Field("machines", &S::machines),
    Field("incidents", &S::incidents), Field("prompt", &S::prompt), Field("text", &S::text),
    Field("prefs", &S::prefs), Field("profile", &S::profile), Field("arguments", &S::arguments),
    Field("params", &S::params));

namespace {

// Decodes the special forms that the field table cannot express.
void DecodeSpecial(const json::Value& root, ControlRequest& req, json::DecodeState& st) {
  if (auto v = root.Find("command")) {
    st.PushKey("command");
    if (v->IsString()) {
      req.command = {std::string(v->String())};
    } else {
      json::DecodeInto(*v, req.command, st);
    }
    st.Pop();
  }
  if (auto v = root.Find("files")) {
    st.PushKey("files");
    bool objects = v->IsArray() && v->size() > 0;
    bool strings = v->IsArray();
    for (json::Value item : v->items()) {
      objects = objects && item.IsObject();
      strings = strings && item.IsString();
    }
    if (objects) {
      req.files.clear();
    } else if (strings || v->IsNull()) {
      json::DecodeInto(*v, req.files, st);
    } else {
      st.WrongType(*v, "[]string");
    }
    st.Pop();
  }
  if (auto v = root.Find("secret")) req.secret.text.assign(v->raw());
}

}  // namespace

Error DecodeRequestFrame(std::string_view frame, ControlRequest& req) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return doc.error();
  json::Value root = doc->root();
  json::DecodeOptions options;
  json::DecodeState st(options);
  RETURN_IF_ERROR(json::DecodeInto(root, req, st));
  // The queue types read `revision` from the raw frame, where it may be any value.
  if (auto v = root.Find("revision"); v && !req.type.starts_with("queue.")) {
    st.PushKey("revision");
    json::DecodeInto(*v, req.revision, st);
    st.Pop();
  }
  if (root.IsObject()) DecodeSpecial(root, req, st);
  return st.first_type_error();
}

Error MalformedFrameError(const Error& decode_error) {
  if (const json::TypeError* te = As<json::TypeError>(decode_error); te && !te->path.empty()) {
    return BadRequest(fmt::format("field {} has the wrong type", Quote(te->path)));
  }
  return BadRequest("malformed request frame");
}

int64_t MalformedFrameID(std::string_view frame) {
  struct IDOnly {
    int64_t id = 0;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IDOnly::id)); }
  } only;
  if (json::Decode(frame, only)) return 0;
  return only.id < 1 ? 0 : only.id;
}

WireError WireErrorOf(const Error& err) {
  if (const CodedError* c = As<CodedError>(err)) return {c->code, c->message, c->data_json};
  if (const state::LimitError* l = As<state::LimitError>(err)) {
    json::Writer w;
    w.BeginObject();
    w.Key("reason");
    w.String(l->kind);
    w.Key("used");
    w.Int(l->used);
    w.Key("max");
    w.Int(l->max);
    w.EndObject();
    return {"invalid_state", err.text(), w.Take()};
  }
  if (Is(err, state::ErrNotFound)) return {"not_found", err.text(), ""};
  if (Is(err, state::ErrBadRequest)) return {"bad_request", err.text(), ""};
  // The terminal layer's "session is running" wraps nothing; it is recognised by its text
  // until the terminal sessions are served here and the value can be compared.
  if (Is(err, state::ErrInvalidState) || Innermost(err).text() == "session is running") {
    return {"invalid_state", err.text(), ""};
  }
  return {"internal", err.text(), ""};
}

namespace {

using ResultWriter = std::function<Error(json::Writer&)>;

// Every answer frame: the id, the type, the error or the result (written by write_result,
// when given), the timing, and a line feed. write_result's error instead of a frame when it
// fails.
Result<std::string> AnswerFrame(int64_t id, const Error& err, const ResultWriter& write_result,
                                const std::optional<RequestTiming>& timing) {
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.Int(id);
  w.Key("type");
  if (err) {
    WireError we = WireErrorOf(err);
    w.String("error");
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.String(we.code);
    w.Key("message");
    w.String(we.message);
    if (!we.data_json.empty()) {
      w.Key("data");
      if (w.RawValue(we.data_json)) w.Null();
    }
    w.EndObject();
  } else {
    w.String("ok");
    if (write_result) {
      w.Key("result");
      RETURN_IF_ERROR(write_result(w));
    }
  }
  if (timing) {
    w.Key("timing");
    w.BeginObject();
    w.Key("queued_ms");
    w.Int(timing->queued_ms);
    w.Key("handler_ms");
    w.Int(timing->handler_ms);
    w.EndObject();
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace

std::string ResponseFrame(int64_t id, const Error& err, std::string_view result_json,
                          const std::optional<RequestTiming>& timing) {
  ResultWriter raw;
  if (!err && !result_json.empty()) {
    raw = [result_json](json::Writer& w) { return w.RawValue(result_json); };
  }
  Result<std::string> frame = AnswerFrame(id, err, raw, timing);
  if (frame.ok()) return std::move(frame).value();
  // A handler's result is always encoded JSON; a broken one is a fault of the daemon.
  return ResponseFrame(id, Errorf("encode result: {}", frame.error()), {}, std::nullopt);
}

Result<std::string> OkResponseWritten(int64_t id, const ResultWriter& write_result) {
  return AnswerFrame(id, {}, write_result, std::nullopt);
}

std::string ErrorResponse(int64_t id, const Error& err) {
  return ResponseFrame(id, err ? err : Errorf("no error"), {}, std::nullopt);
}

std::string OkResponse(int64_t id, std::string_view result_json,
                       const std::optional<RequestTiming>& timing) {
  return ResponseFrame(id, {}, result_json, timing);
}

std::string EventFrame(std::string_view name,
                       const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String("event");
  w.Key("event");
  w.String(name);
  for (const auto& [key, value] : fields) {
    w.Key(key);
    if (w.RawValue(value)) w.Null();
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

Error NotServedYet(std::string_view type) {
  return Typed(UnservedRequest{std::string(type)}, fmt::format("{} is not served yet", type));
}

Error ValidateCwd(std::string_view cwd) {
  // The system calls would stop at the NUL and use a shorter folder than the one asked for.
  if (cwd.find('\0') != std::string_view::npos) {
    return BadRequest("cwd must not contain a NUL byte");
  }
  if (cwd.empty() || cwd.front() == '/') return {};
  return BadRequest(fmt::format("cwd must be an absolute path, got {}", Quote(cwd)));
}

Error RequireArgvCommand(std::string_view raw_frame) {
  auto doc = json::Document::Parse(raw_frame);
  if (!doc.ok()) return {};
  if (auto v = doc->root().Find("command"); v && v->IsString()) {
    return BadRequest("command must be an array of words");
  }
  return {};
}

bool WorkspaceExists(const state::Store& store, std::string_view id) {
  state::StateSnapshot snap = store.SnapshotRev();
  for (const auto& w : snap.state.workspaces) {
    if (w.id == id) return true;
  }
  return false;
}

}  // namespace rorara::server
