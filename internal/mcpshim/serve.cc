// The stdio server of `rorara mcp`: the line loop, the dispatch of requests, notifications
// and answers, cancellation and the change notice.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <regex>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/text.h"
#include "internal/build/build.h"
#include "internal/mcpshim/mcpshim.h"

namespace rorara::mcpshim {
namespace {

constexpr auto O = json::kOmitEmpty;
constexpr std::string_view kSpoken[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
constexpr std::string_view kLatest = "2025-06-18";
constexpr std::string_view kReadOnlyTools[] = {"kevro_diagnostics", "session_watch_status",
                                               "workspace_get", "session_find"};

constexpr std::string_view kInstructions =
    "When you write text the person will copy and send elsewhere (an SMS, an email, a chat "
    "message), put exactly that text in a fenced block whose info string is draft, with an "
    "optional plain title:\n"
    "\n"
    "```draft title=\"Text to Sam\"\n"
    "the text\n"
    "```\n"
    "\n"
    "Kevro shows it as a panel with a Copy button that copies only the block's text. Keep the "
    "block at the top level of your final message (not inside a list), never put a line of "
    "three backticks inside it, and keep your explanation outside the block.";

struct RPCError {
  int64_t code = 0;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &RPCError::code),
                           json::Field("message", &RPCError::message));
  }
};

struct Response {
  std::string jsonrpc = "2.0";
  json::Raw id;  // empty: null
  json::Raw result;
  std::optional<RPCError> error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jsonrpc", &Response::jsonrpc), json::Field("id", &Response::id),
                           json::Field("result", &Response::result, O),
                           json::Field("error", &Response::error, O));
  }
};

struct Notification {
  std::string jsonrpc = "2.0";
  std::string method;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jsonrpc", &Notification::jsonrpc),
                           json::Field("method", &Notification::method));
  }
};

struct ListedTool {
  std::string name;
  std::string description;
  json::Raw inputSchema;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ListedTool::name),
                           json::Field("description", &ListedTool::description),
                           json::Field("inputSchema", &ListedTool::inputSchema));
  }
};

struct ToolList {
  std::vector<ListedTool> tools;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tools", &ToolList::tools));
  }
};

struct Capabilities {
  struct Tools {
    bool listChanged = true;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("listChanged", &Tools::listChanged));
    }
  } tools;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tools", &Capabilities::tools));
  }
};

struct ServerInfo {
  std::string name = "kevro";
  std::string version;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &ServerInfo::name),
                           json::Field("version", &ServerInfo::version));
  }
};

struct InitializeResult {
  std::string protocolVersion;
  Capabilities capabilities;
  ServerInfo serverInfo;
  std::string instructions;
  static constexpr auto JsonFields() {
    using R = InitializeResult;
    return std::make_tuple(json::Field("protocolVersion", &R::protocolVersion),
                           json::Field("capabilities", &R::capabilities),
                           json::Field("serverInfo", &R::serverInfo),
                           json::Field("instructions", &R::instructions));
  }
};

struct InitializeParams {
  std::string protocolVersion;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("protocolVersion", &InitializeParams::protocolVersion));
  }
};

struct CallParams {
  std::string name;
  json::Raw arguments;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &CallParams::name),
                           json::Field("arguments", &CallParams::arguments));
  }
};

struct CancelParams {
  json::Raw requestId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("requestId", &CancelParams::requestId));
  }
};

struct TextBlock {
  std::string type = "text";
  std::string text;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("type", &TextBlock::type), json::Field("text", &TextBlock::text));
  }
};

struct ToolResult {
  std::vector<TextBlock> content;
  bool isError = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &ToolResult::content),
                           json::Field("isError", &ToolResult::isError));
  }
};

struct OutcomeBlock {
  json::Raw outcome;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("outcome", &OutcomeBlock::outcome));
  }
};

// The shim's own outcome of a call that failed between shim and daemon.
struct Outcome {
  std::string status;
  std::string request_id;
  std::string reason;
  bool retry_safe = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &Outcome::status),
                           json::Field("request_id", &Outcome::request_id),
                           json::Field("reason", &Outcome::reason, O),
                           json::Field("retry_safe", &Outcome::retry_safe));
  }
};

template <class T>
json::Raw RawOf(const T& v) {
  auto text = json::Encode(v);
  return json::Raw{text.ok() ? std::move(text).value() : std::string()};
}

// What the input task hands to the main loop.
struct Event {
  enum Kind { kLine, kOversize, kEnd, kChanged, kDaemonGone } kind = kLine;
  std::string text;  // the line; for kOversize the id found near its ends
  Error err;         // kEnd: the read error, if any
};

// The id of a line too long to read, when it stands where clients put it: first after
// "jsonrpc", or last in the object.
std::string OversizeID(std::string_view head, std::string_view tail) {
  static const std::regex kHead(R"re(^\s*\{\s*"jsonrpc"\s*:\s*"2\.0"\s*,\s*"id"\s*:\s*(-?[0-9]+|"[^"\\]{0,128}")\s*,)re");
  static const std::regex kTail(R"re("id"\s*:\s*(-?[0-9]+|"[^"\\]{0,128}")\s*\}\s*$)re");
  std::cmatch m;
  if (std::regex_search(head.data(), head.data() + head.size(), m, kHead)) return m[1].str();
  if (std::regex_search(tail.data(), tail.data() + tail.size(), m, kTail)) return m[1].str();
  return "";
}

// Reads lines of fd into events until the input ends. A line longer than kMaxLine is
// skipped to its line feed and reported, so one oversized request does not end the server.
void ReadInput(int fd, std::shared_ptr<Chan<Event>> events) {
  constexpr size_t kKeep = 512;
  std::string buf;
  std::string head, tail;
  bool skipping = false;
  std::vector<char> chunk(65536);
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Errorf("read stdin: {}", Errno(errno));
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      size_t lf = data.find('\n');
      std::string_view part = data.substr(0, lf == std::string_view::npos ? data.size() : lf);
      if (skipping) {
        tail.append(part);
        if (tail.size() > kKeep) tail.erase(0, tail.size() - kKeep);
      } else {
        buf.append(part);
        if (buf.size() > kMaxLine) {
          skipping = true;
          head = buf.substr(0, kKeep);
          tail = buf.substr(buf.size() - kKeep);
          buf.clear();
          buf.shrink_to_fit();
        }
      }
      if (lf == std::string_view::npos) break;
      data.remove_prefix(lf + 1);
      Event ev;
      if (skipping) {
        if (!tail.empty() && tail.back() == '\r') tail.pop_back();
        ev.kind = Event::kOversize;
        ev.text = OversizeID(head, tail);
        skipping = false;
      } else {
        if (!buf.empty() && buf.back() == '\r') buf.pop_back();
        ev.text = std::move(buf);
        buf.clear();
      }
      if (!events->Send(std::move(ev))) return;
    }
  }
  if (!skipping && !buf.empty()) {
    if (buf.back() == '\r') buf.pop_back();
    if (!events->Send(Event{Event::kLine, std::move(buf), {}})) return;
  }
  events->Send(Event{Event::kEnd, "", err});
}

class Shim {
 public:
  Shim(const Context& ctx, LineWriter out, Daemon& d) : ctx_(ctx), out_(std::move(out)), d_(d) {}

  void dispatch(const std::string& line);
  void oversize(const std::string& id);
  void notifyChanged() { write(Notification{"2.0", "notifications/tools/list_changed"}); }
  // Waits until every request task has finished.
  void wait();

 private:
  struct Cancel {
    Context ctx;
    std::atomic<bool> by_client{false};
  };
  struct Tracked {
    std::string tool;
    std::chrono::steady_clock::time_point since;
  };

  template <class T>
  void write(const T& v) {
    auto text = json::Encode(v);
    if (!text.ok()) return;
    std::lock_guard lock(write_mu_);
    out_(*text);
  }
  void fail(const json::Raw& id, int64_t code, std::string message) {
    write(Response{"2.0", id, {}, RPCError{code, std::move(message)}});
  }
  void result(const json::Raw& id, json::Raw r) { write(Response{"2.0", id, std::move(r), {}}); }

  void answer(const json::Raw& id, const std::string& method, const json::Raw& params,
              const std::shared_ptr<Cancel>& cancel);
  void call(const json::Raw& id, const json::Raw& params, const std::shared_ptr<Cancel>& cancel);
  void writeDaemonError(const json::Raw& id, const Error& err);
  void cancelRequest(const json::Raw& params);
  std::string busyPhase(const std::string& request_id);
  void toolResult(const json::Raw& id, const std::string& text, bool is_error,
                  const json::Raw& outcome);

  const Context ctx_;
  const LineWriter out_;
  Daemon& d_;
  std::mutex write_mu_;
  std::mutex mu_;  // guards the members below
  std::map<std::string, Tracked> calls_;
  std::map<std::string, std::shared_ptr<Cancel>> cancels_;
  int inflight_ = 0;
  std::condition_variable done_cv_;
};

void Shim::wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return inflight_ == 0; });
}

void Shim::oversize(const std::string& id) {
  fail(json::Raw{id}, -32600,
       fmt::format("that line is over {} bytes (1 MiB), so it was skipped unread", kMaxLine));
}

void Shim::dispatch(const std::string& line) {
  if (TrimSpace(line).empty()) return;
  auto doc = json::Document::Parse(line);
  std::optional<json::Value> method, id, params;
  bool frame = doc.ok() && doc->root().IsObject();
  if (frame) {
    method = doc->root().Find("method");
    id = doc->root().Find("id");
    params = doc->root().Find("params");
    if (method && !method->IsString() && !method->IsNull()) frame = false;
  }
  if (!frame) {
    fail({}, -32700, "that line is not a JSON-RPC frame");
    return;
  }
  bool has_id = id && !id->IsNull();
  json::Raw raw_id{has_id ? std::string(id->raw()) : std::string()};
  json::Raw raw_params{params ? std::string(params->raw()) : std::string()};
  std::string m = method && method->IsString() ? std::string(method->String()) : "";
  if (m.empty()) {
    if (has_id) fail(raw_id, -32600, "a request needs a method");
    return;
  }
  if (!has_id) {
    if (m == "notifications/cancelled") cancelRequest(raw_params);
    return;
  }
  std::shared_ptr<Cancel> cancel;
  std::string key;
  {
    std::lock_guard lock(mu_);
    ++inflight_;
    if (m == "tools/call") {
      cancel = std::make_shared<Cancel>();
      cancel->ctx = ctx_.WithCancel();
      key = RPCKey(raw_id.text);
      cancels_[key] = cancel;
    }
  }
  std::thread([this, raw_id, m, raw_params, cancel, key] {
    answer(raw_id, m, raw_params, cancel);
    std::lock_guard lock(mu_);
    if (cancel) {
      if (auto it = cancels_.find(key); it != cancels_.end() && it->second == cancel) {
        cancels_.erase(it);
      }
      cancel->ctx.Cancel();
    }
    if (--inflight_ == 0) done_cv_.notify_all();
  }).detach();
}

void Shim::answer(const json::Raw& id, const std::string& method, const json::Raw& params,
                  const std::shared_ptr<Cancel>& cancel) {
  if (method == "ping") {
    result(id, json::Raw{"{}"});
  } else if (method == "initialize") {
    InitializeParams p;
    json::Decode(params.text, p);  // missing or unreadable: no version asked for
    InitializeResult r;
    r.protocolVersion = std::find(std::begin(kSpoken), std::end(kSpoken), p.protocolVersion) !=
                                std::end(kSpoken)
                            ? p.protocolVersion
                            : std::string(kLatest);
    r.serverInfo.version = build::Current().version;
    r.instructions = kInstructions;
    result(id, RawOf(r));
  } else if (method == "tools/list") {
    auto tools = d_.Tools(ctx_);
    if (!tools.ok()) {
      writeDaemonError(id, tools.error());
      return;
    }
    ToolList list;
    for (Tool& t : *tools) {
      json::Raw schema = t.input_schema.text.empty() ? json::Raw{R"({"type":"object"})"}
                                                     : std::move(t.input_schema);
      list.tools.push_back({std::move(t.name), std::move(t.description), std::move(schema)});
    }
    result(id, RawOf(list));
  } else if (method == "tools/call") {
    call(id, params, cancel);
  } else {
    fail(id, -32601, "this server has no method " + Quote(method));
  }
}

void Shim::call(const json::Raw& id, const json::Raw& params,
                const std::shared_ptr<Cancel>& cancel) {
  CallParams p;
  if (!params.text.empty() && params.text != "null") {
    auto doc = json::Document::Parse(params.text);
    if (!doc.ok() || !doc->root().IsObject() || json::Decode(params.text, p)) {
      fail(id, -32602, "tools/call params must be an object");
      return;
    }
  }
  if (p.name.empty()) {
    fail(id, -32602, "tools/call needs a tool name");
    return;
  }
  const std::string request_id = RequestIDOf(p.arguments.text);
  const bool read = IsReadOnlyTool(p.name);
  Context call_ctx = read ? cancel->ctx.WithTimeout(kReadWait) : cancel->ctx;
  {
    std::lock_guard lock(mu_);
    calls_[request_id] = Tracked{p.name, std::chrono::steady_clock::now()};
  }
  auto r = d_.Call(call_ctx, p.name, p.arguments.text, request_id);
  std::string busy;
  bool read_wait_ran_out = read && !r.ok() && Is(call_ctx.Err(), ErrDeadlineExceeded) &&
                           !cancel->ctx.Done();
  if (read_wait_ran_out) busy = busyPhase(request_id);
  {
    std::lock_guard lock(mu_);
    calls_.erase(request_id);
  }
  call_ctx.Cancel();
  // Also when the daemon's answer beat the client's cancel here: a cancelled call is
  // answered with nothing.
  if (cancel->by_client) return;
  if (r.ok()) {
    toolResult(id, r->content, r->is_error, r->outcome);
    return;
  }
  const Error& err = r.error();
  const DaemonError* de = As<DaemonError>(err);
  if (de && de->code != "closed") {
    writeDaemonError(id, err);
    return;
  }
  Outcome o;
  o.request_id = request_id;
  if (read_wait_ran_out) {
    o.status = "error";
    o.reason = "connection busy: " + busy;
    o.retry_safe = true;
  } else if (Is(err, errNotSent)) {
    o.status = "error";
    o.reason = "the call never reached the daemon: the connection had already ended; nothing ran";
    o.retry_safe = true;
  } else {
    o.status = "unknown";
    o.reason =
        "the daemon connection ended before the answer arrived, so the call may or may not have "
        "run; reconcile with session_watch_status or kevro_diagnostics and this request_id "
        "before calling again";
    o.retry_safe = read;
  }
  toolResult(id, o.reason, true, RawOf(o));
}

void Shim::toolResult(const json::Raw& id, const std::string& text, bool is_error,
                      const json::Raw& outcome) {
  ToolResult r;
  r.content.push_back({"text", text});
  r.isError = is_error;
  if (!outcome.text.empty() && outcome.text != "null") {
    if (auto block = json::Encode(OutcomeBlock{outcome}); block.ok()) {
      r.content.push_back({"text", std::move(block).value()});
    }
  }
  result(id, RawOf(r));
}

void Shim::writeDaemonError(const json::Raw& id, const Error& err) {
  const DaemonError* de = As<DaemonError>(err);
  if (!de) {
    fail(id, -32603, "daemon connection lost");
  } else if (de->code == "bad_request" || de->code == "not_found") {
    fail(id, -32602, de->message);
  } else {
    fail(id, -32603, de->message);
  }
}

void Shim::cancelRequest(const json::Raw& params) {
  CancelParams p;
  if (json::Decode(params.text, p) || p.requestId.text.empty() || p.requestId.text == "null") {
    return;
  }
  std::shared_ptr<Cancel> c;
  {
    std::lock_guard lock(mu_);
    auto it = cancels_.find(RPCKey(p.requestId.text));
    if (it == cancels_.end()) return;
    c = it->second;
  }
  c->by_client = true;
  c->ctx.Cancel();
}

std::string Shim::busyPhase(const std::string& request_id) {
  std::lock_guard lock(mu_);
  const Tracked* oldest = nullptr;
  for (const auto& [id, t] : calls_) {
    if (id == request_id) continue;
    if (!oldest || t.since < oldest->since) oldest = &t;
  }
  if (!oldest) {
    return "the daemon did not answer within " + FormatDuration(kReadWait);
  }
  auto waited = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                         oldest->since);
  return fmt::format(
      "{} has waited {} for the daemon's answer (it may be awaiting the person's approval); "
      "kevro_diagnostics names the phase",
      oldest->tool, FormatDuration(waited));
}

}  // namespace

bool IsReadOnlyTool(std::string_view name) {
  return std::find(std::begin(kReadOnlyTools), std::end(kReadOnlyTools), name) !=
         std::end(kReadOnlyTools);
}

bool ValidRequestID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == ':' || c == '-';
  });
}

std::string RequestIDOf(std::string_view arguments) {
  if (auto doc = json::Document::Parse(arguments); doc.ok() && doc->root().IsObject()) {
    if (auto v = doc->root().Find("request_id"); v && v->IsString() && ValidRequestID(v->String())) {
      return std::string(v->String());
    }
  }
  return "rq-" + Hex(RandomBytes(12));
}

std::string RPCKey(std::string_view id) {
  auto compact = json::Compact(id);
  return compact.ok() ? std::move(compact).value() : std::string(id);
}

Error Serve(const Context& ctx, int in, LineWriter out, Daemon& d) {
  Context sctx = ctx.WithCancel();
  auto events = std::make_shared<Chan<Event>>(1);
  std::thread(ReadInput, in, events).detach();  // a read of stdin cannot be interrupted
  std::thread forward([&] {
    while (d.Changed().Recv(sctx.token())) {
      if (!events->Send(Event{Event::kChanged, "", {}}, sctx.token())) return;
    }
    if (!sctx.Done()) events->Send(Event{Event::kDaemonGone, "", {}}, sctx.token());
  });
  Shim shim(sctx, std::move(out), d);
  Error result;
  while (auto ev = events->Recv(sctx.token())) {
    if (ev->kind == Event::kLine) {
      shim.dispatch(ev->text);
    } else if (ev->kind == Event::kOversize) {
      shim.oversize(ev->text);
    } else if (ev->kind == Event::kChanged) {
      shim.notifyChanged();
    } else {
      result = ev->kind == Event::kEnd ? ev->err : d.Ended();
      break;
    }
  }
  sctx.Cancel();
  events->Close();
  forward.join();
  shim.wait();
  return result;
}

}  // namespace rorara::mcpshim
