// The shim's control connection.
#include "internal/base/json.h"
#include "internal/mcpshim/mcpshim.h"

namespace rorara::mcpshim {

const Error errNotSent = Sentinel("the call never reached the daemon");
const Error errClosed = Typed(DaemonError{"closed", "the daemon connection ended"},
                              "the daemon connection ended");

Error MakeDaemonError(std::string code, std::string message) {
  std::string text = message;
  return Typed(DaemonError{std::move(code), std::move(message)}, std::move(text));
}

namespace {

constexpr auto O = json::kOmitEmpty;

struct WireError {
  std::string code;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &WireError::code),
                           json::Field("message", &WireError::message));
  }
};

struct WireTool {
  std::string name;
  std::string description;
  json::Raw input_schema;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &WireTool::name),
                           json::Field("description", &WireTool::description),
                           json::Field("input_schema", &WireTool::input_schema));
  }
};

struct ToolsAnswer {
  std::vector<WireTool> tools;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tools", &ToolsAnswer::tools));
  }
};

struct HelloAnswer {
  int64_t protocol = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("protocol", &HelloAnswer::protocol));
  }
};

struct CallAnswer {
  std::string content;
  bool is_error = false;
  json::Raw outcome;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &CallAnswer::content),
                           json::Field("is_error", &CallAnswer::is_error),
                           json::Field("outcome", &CallAnswer::outcome));
  }
};

struct HelloParams {
  std::vector<int> protocols{2};
  std::string client = "rorara mcp";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("protocols", &HelloParams::protocols),
                           json::Field("client", &HelloParams::client));
  }
};

struct AttachParams {
  std::string token;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("token", &AttachParams::token));
  }
};

struct CallParams {
  std::string name;
  json::Raw arguments;
  std::string request_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &CallParams::name),
                           json::Field("arguments", &CallParams::arguments),
                           json::Field("request_id", &CallParams::request_id, O));
  }
};

template <class T>
std::string EncodeParams(const T& v) {
  auto text = json::Encode(v);
  return text.ok() ? std::move(text).value() : "{}";
}

std::vector<Tool> ToolsOf(std::vector<WireTool> wire) {
  std::vector<Tool> out;
  out.reserve(wire.size());
  for (WireTool& t : wire) {
    out.push_back({std::move(t.name), std::move(t.description), std::move(t.input_schema)});
  }
  return out;
}

}  // namespace

struct Conn::Frame {
  int64_t id = 0;
  std::string type;
  std::string event;
  json::Raw result;
  std::optional<WireError> error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Frame::id), json::Field("type", &Frame::type),
                           json::Field("event", &Frame::event), json::Field("result", &Frame::result),
                           json::Field("error", &Frame::error));
  }
};

namespace {

Result<std::shared_ptr<Conn::Frame>> DecodeFrame(const std::string& text) {
  auto f = std::make_shared<Conn::Frame>();
  if (Error err = json::Decode(text, *f)) {
    return Errorf("the daemon sent a frame this shim cannot read: {}", err);
  }
  return f;
}

}  // namespace

Conn::Conn(std::unique_ptr<Transport> t) : t_(std::move(t)) {}

Conn::~Conn() {
  Close();
  if (reader_.joinable()) reader_.join();
}

Result<std::unique_ptr<Conn>> Conn::Attach(std::unique_ptr<Transport> transport,
                                           const std::string& token) {
  std::unique_ptr<Conn> c(new Conn(std::move(transport)));
  auto hello = c->exchange("hello", EncodeParams(HelloParams{}));
  if (!hello.ok()) {
    c->t_->Close();
    return Errorf("greet the daemon: {}", hello.error());
  }
  HelloAnswer h;
  if (json::Decode(*hello, h) || h.protocol < 2) {
    c->t_->Close();
    return Errorf("this daemon speaks protocol {}, and the plugin tools need {}", h.protocol, 2);
  }
  auto attached = c->exchange("plugins.mcp.attach", EncodeParams(AttachParams{token}));
  if (!attached.ok()) {
    c->t_->Close();
    return Errorf("attach to this session's pane: {}", attached.error());
  }
  ToolsAnswer tools;
  if (Error err = json::Decode(*attached, tools)) {
    c->t_->Close();
    return Errorf("read the attach result: {}", err);
  }
  c->first_ = ToolsOf(std::move(tools.tools));
  c->has_first_ = true;
  c->reader_ = std::thread([p = c.get()] { p->read(); });
  return c;
}

Error Conn::send(int64_t id, const std::string& type, const std::string& params) {
  // The frame: id, type, then every parameter.
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.Int(id);
  w.Key("type");
  w.String(type);
  if (auto doc = json::Document::Parse(params); doc.ok() && doc->root().IsObject()) {
    for (const json::Member& m : doc->root().members()) {
      w.Key(m.key);
      if (w.RawValue(m.value.raw())) w.Null();
    }
  }
  w.EndObject();
  std::lock_guard lock(write_mu_);
  if (Error err = t_->Send(w.str())) {
    t_->Close();  // the reader then ends the connection
    return Errorf("send {} to the daemon: {}", type, err);
  }
  return {};
}

Result<std::string> Conn::answerOf(const Frame& f) {
  if (f.error) return MakeDaemonError(f.error->code, f.error->message);
  if (f.type == "error") return MakeDaemonError("internal", "the daemon refused without saying why");
  return f.result.text;
}

Result<std::string> Conn::exchange(const std::string& type, const std::string& params) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
  }
  if (Error err = send(id, type, params)) return err;
  for (;;) {
    auto text = t_->Read();
    if (!text.ok()) return Errorf("read from the daemon: {}", text.error());
    ASSIGN_OR_RETURN(std::shared_ptr<Frame> f, DecodeFrame(*text));
    if (f->type == "event") {
      if (f->event == "plugins.changed") changed_.TrySend(Notice{});
      continue;
    }
    if (f->id != id) continue;
    return answerOf(*f);
  }
}

Result<std::string> Conn::request(const Context& ctx, const std::string& type,
                                  const std::string& params) {
  auto reply = std::make_shared<Chan<std::shared_ptr<Frame>>>(1);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return MakeError(errNotSent.text() + ": " + errClosed.text(), {errNotSent, errClosed});
    }
    id = ++next_id_;
    pending_[id] = reply;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (Error err = send(id, type, params)) {
    forget();
    return err;
  }
  std::optional<std::shared_ptr<Frame>> f = reply->Recv(ctx.token());
  if (!f) {
    forget();  // a reply that comes later is dropped
    return ctx.Err() ? ctx.Err() : errClosed;
  }
  return answerOf(**f);
}

void Conn::read() {
  Error cause;
  for (;;) {
    auto text = t_->Read();
    if (!text.ok()) {
      cause = text.error();
      break;
    }
    auto f = DecodeFrame(*text);
    if (!f.ok()) continue;
    if ((*f)->type == "event") {
      // State broadcasts and other events are not the shim's business.
      if ((*f)->event == "plugins.changed") changed_.TrySend(Notice{});
      continue;
    }
    if ((*f)->id <= 0) continue;
    std::shared_ptr<Chan<std::shared_ptr<Frame>>> reply;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find((*f)->id);
      if (it == pending_.end()) continue;
      reply = std::move(it->second);
      pending_.erase(it);
    }
    reply->TrySend(std::move(*f));
  }
  fail(std::move(cause));
}

void Conn::fail(Error cause) {
  std::map<int64_t, std::shared_ptr<Chan<std::shared_ptr<Frame>>>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cause_ = std::move(cause);
    waiting.swap(pending_);
  }
  for (auto& [id, reply] : waiting) {
    auto f = std::make_shared<Frame>();
    f->type = "error";
    f->error = WireError{"closed", "the daemon connection ended"};
    reply->TrySend(std::move(f));
  }
  changed_.Close();
}

void Conn::Close() { t_->Close(); }

Error Conn::Ended() {
  std::lock_guard lock(mu_);
  if (!cause_) return errClosed;
  return Errorf("{}: {}", errClosed, cause_);
}

Result<std::vector<Tool>> Conn::Tools(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (has_first_) {
      has_first_ = false;
      return std::move(first_);
    }
  }
  ASSIGN_OR_RETURN(std::string answer, request(ctx, "plugins.mcp.tools", "{}"));
  ToolsAnswer tools;
  if (Error err = json::Decode(answer, tools)) return Errorf("read the tool list: {}", err);
  return ToolsOf(std::move(tools.tools));
}

Result<CallResult> Conn::Call(const Context& ctx, const std::string& name,
                              std::string_view arguments, const std::string& request_id) {
  CallParams p{name, json::Raw{arguments.empty() ? "{}" : std::string(arguments)}, request_id};
  ASSIGN_OR_RETURN(std::string answer, request(ctx, "plugins.mcp.call", EncodeParams(p)));
  CallAnswer a;
  if (Error err = json::Decode(answer, a)) return Errorf("read the call result: {}", err);
  return CallResult{std::move(a.content), a.is_error, std::move(a.outcome)};
}

}  // namespace rorara::mcpshim
