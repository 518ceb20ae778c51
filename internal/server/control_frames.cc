#include "internal/server/control_frames.h"

#include "internal/base/format.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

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

std::string ResponseFrame(int64_t id, const Error& err, std::string_view result_json,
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
    if (!result_json.empty()) {
      w.Key("result");
      if (Error bad = w.RawValue(result_json)) {
        // A handler's result is always encoded JSON; a broken one is a fault of the daemon.
        return ResponseFrame(id, Errorf("encode result: {}", bad), {}, std::nullopt);
      }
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

Error ValidateCwd(std::string_view cwd) {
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
