#include "internal/agent/codex/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace rorara::agent::codex {
namespace {

constexpr std::string_view kSandboxRecovery =
    "With your confirmation, review features.prefer_mxc = true in the Windows Codex "
    "configuration, or choose WSL-side execution. These choices have different networking and "
    "process behavior. Then explicitly restart the same session. Kevro has changed neither "
    "setting and will not replay the failed command.";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Event Make(std::string type, int64_t at) {
  Event ev;
  ev.type = std::move(type);
  ev.at = at;
  return ev;
}

}  // namespace

bool sandboxSetupError(std::string_view message) {
  std::string lower = Lower(message);
  return lower.find("helper_unknown_error") != std::string::npos &&
         lower.find("setup refresh had errors") != std::string::npos;
}

int64_t Parser::now() const {
  return UnixMilli(now_func ? now_func() : std::chrono::system_clock::now());
}

void Parser::debug(std::string_view line) const {
  if (debugf) debugf(line);
}

template <class T>
bool Parser::decode(std::string_view method, std::string_view params, T& out) {
  Error err = json::Decode(params.empty() ? std::string_view("null") : params, out);
  if (err) {
    debug(fmt::format("codex: {} params not understood: {}", method, err.text()));
    return false;
  }
  return true;
}

std::vector<Event> Parser::Parse(std::string_view method, std::string_view params) {
  if (auto [late, answered] = endedRetryNotice(method, params); answered) return late;
  return observeRetry(method, params, route(method, params));
}

std::vector<Event> Parser::parseLocal(std::string_view method, std::string_view params) {
  std::vector<Event> out;
  if (method == "error") {
    ErrorNotification n;
    if (!decode(method, params, n)) return out;
    last_error_message_ = n.error.message;
    if (n.willRetry) {
      Event ev = Make("session.error", now());
      ev.message = n.error.message + " (retrying)";
      ev.fatal = false;
      out.push_back(std::move(ev));
      return out;
    }
    return reportError(n.error.message, false);
  }
  if (method == "warning") {
    WarningNotification n;
    if (!decode(method, params, n)) return out;
    debug(fmt::format("codex warning: {}", n.message));
    return out;
  }
  if (method == "item/started") {
    ItemNotification n;
    if (!decode(method, params, n)) return out;
    return itemStartedNote(n);
  }
  if (method == "item/completed") {
    ItemNotification n;
    if (!decode(method, params, n)) return out;
    return itemCompletedNote(n);
  }
  if (method == "turn/started") {
    TurnNotification n;
    if (!decode(method, params, n)) return out;
    return startTurnIn(n.threadId, "");
  }
  if (method == "turn/completed") {
    TurnNotification n;
    if (!decode(method, params, n)) return out;
    return finishTurn(n);
  }
  if (method == "thread/status/changed") {
    ThreadStatusNotification n;
    if (!decode(method, params, n)) return out;
    if (n.status.type == "systemError") {
      return reportError("the codex app server put the thread into a system error state", true);
    }
    return out;
  }
  if (method == "item/agentMessage/delta") {
    DeltaNotification n;
    if (!decode(method, params, n)) return out;
    ThreadItem probe;
    probe.type = "agentMessage";
    probe.id = n.itemId;
    const std::string& thread = n.threadId.empty() ? thread_id : n.threadId;
    std::string id = codexMessageID(thread, n.turnId, probe);
    if (!id.empty() && message_ids_.count(id)) return out;  // a late delta
    out = startTurnIn(n.threadId, n.turnId);
    Event ev = Make("message.assistant", now());
    ev.blocks.push_back(Block{"text", n.delta, 0});
    ev.streaming = true;
    out.push_back(std::move(ev));
    return out;
  }
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    DeltaNotification n;
    if (!decode(method, params, n)) return out;
    out = startTurnIn(n.threadId, n.turnId);
    Event ev = Make("message.assistant", now());
    ev.blocks.push_back(Block{"thinking", n.delta, 0});
    ev.streaming = true;
    out.push_back(std::move(ev));
    return out;
  }
  if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta") {
    DeltaNotification n;
    if (!decode(method, params, n)) return out;
    appendOutput(n);
    return out;
  }
  if (method == "thread/tokenUsage/updated") {
    TokenUsageNotification n;
    if (!decode(method, params, n)) return out;
    return tokenUsage(n);
  }
  if (method == "thread/started" || method == "turn/diff/updated" ||
      method == "turn/plan/updated" || method == "account/rateLimits/updated") {
    return out;
  }
  debug(fmt::format("codex: dropping notification {}", method));
  return out;
}

std::vector<Event> Parser::itemStartedNote(const ItemNotification& n) {
  const ThreadItem& item = n.item;
  const std::string& thread = n.threadId.empty() ? thread_id : n.threadId;
  std::string id = codexMessageID(thread, n.turnId, item);
  if (!id.empty() && message_ids_.count(id)) return {};
  if (item.type == "userMessage" && ownsSteer(item.clientId)) return {};
  if (item.type == "mcpToolCall" && !item.id.empty()) {
    mcp_calls_[item.id] =
        McpCall{n.threadId, n.turnId, item.server, item.tool, item.arguments.text};
  }
  std::vector<Event> out = startTurnIn(n.threadId, n.turnId);
  for (Event& ev : itemStarted(item)) out.push_back(std::move(ev));
  return out;
}

std::vector<Event> Parser::itemCompletedNote(const ItemNotification& n) {
  const ThreadItem& item = n.item;
  if (item.type == "userMessage" && ownsSteer(item.clientId)) return {};
  const std::string& thread = n.threadId.empty() ? thread_id : n.threadId;
  std::string id = codexMessageID(thread, n.turnId, item);
  if (!id.empty()) {
    if (!message_ids_.insert(id).second) return {};  // a repeated completion
  }
  std::vector<Event> out = startTurnIn(n.threadId, n.turnId);
  for (Event& ev : itemCompleted(item)) {
    if (ev.type == "message.user" ||
        (ev.type == "message.assistant" && ev.streaming.has_value() && !*ev.streaming)) {
      ev.message_id = id;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

void Parser::appendOutput(const DeltaNotification& d) {
  OutputBuffer& buf = outputs_[d.itemId];
  if (buf.truncated) return;
  buf.text += d.delta;
  if (buf.text.size() > kOutputBufferBytes) {
    buf.text.resize(ClipBytes(buf.text, kOutputBufferBytes).size());
    buf.truncated = true;
  }
}

void Parser::rememberEnded(const std::string& turn_id) {
  if (turn_id.empty()) return;
  ended_turns_.push_back(turn_id);
  while (ended_turns_.size() > kEndedTurnsKept) ended_turns_.pop_front();
}

bool Parser::turnEnded(const std::string& turn_id) const {
  return std::find(ended_turns_.begin(), ended_turns_.end(), turn_id) != ended_turns_.end();
}

std::vector<Event> Parser::startTurnIn(const std::string& thread, const std::string& turn_id) {
  if (!turn_active_ && !turn_id.empty() && turnEnded(turn_id)) {
    debug(fmt::format("codex: item of finished turn {} does not open a turn", Quote(turn_id)));
    return {};
  }
  const bool same = thread.empty() || thread_id.empty() || thread == thread_id;
  if (turn_active_) {
    if (same) turn_thread_.clear();
    return {};
  }
  turn_thread_ = same ? std::string() : thread;
  turn_active_ = true;
  ++turn_;
  last_error_message_.clear();
  sandbox_reported_ = false;
  turn_usage_.reset();
  turn_usage_id_.clear();
  Event ev = Make("turn.started", now());
  ev.turn = turn_;
  return {std::move(ev)};
}

std::vector<Event> Parser::finishTurn(const TurnNotification& n) {
  for (auto it = mcp_calls_.begin(); it != mcp_calls_.end();) {
    if (n.threadId.empty() || it->second.thread_id == n.threadId) {
      it = mcp_calls_.erase(it);
    } else {
      ++it;
    }
  }
  if (!n.threadId.empty() && !thread_id.empty() && n.threadId != thread_id &&
      n.threadId != turn_thread_) {
    debug(fmt::format("codex: turn/completed for other thread {}", Quote(n.threadId)));
    return {};
  }
  if (!turn_active_) {
    debug(fmt::format("codex: turn/completed for {} with no turn open", Quote(n.turn.id)));
    rememberEnded(n.turn.id);
    return {};
  }
  std::string stop_reason;
  bool is_error = false;
  if (n.turn.status == "completed") {
    stop_reason = "end_turn";
  } else if (n.turn.status == "interrupted") {
    stop_reason = "interrupted";
  } else if (n.turn.status == "failed") {
    stop_reason = "error";
    is_error = true;
  } else {
    debug(fmt::format("codex: turn/completed with status {}", Quote(n.turn.status)));
    stop_reason = n.turn.status;
  }
  std::vector<Event> out;
  if (n.turn.error && !n.turn.error->message.empty() &&
      n.turn.error->message != last_error_message_) {
    out = reportError(n.turn.error->message, false);
  }
  turn_active_ = false;
  rememberEnded(n.turn.id);
  last_error_message_.clear();
  sandbox_reported_ = false;
  Event ev = Make("turn.finished", now());
  ev.turn = turn_;
  ev.stop_reason = stop_reason;
  ev.usage = turnFinishedUsage(n.turn.id);
  ev.is_error = is_error;
  out.push_back(std::move(ev));
  turn_usage_.reset();
  turn_usage_id_.clear();
  return out;
}

std::vector<Event> Parser::reportError(const std::string& message, bool fatal) {
  if (sandboxSetupError(message)) {
    if (sandbox_reported_) return {};
    sandbox_reported_ = true;
  }
  return {sessionError(message, fatal)};
}

Event Parser::sessionError(const std::string& message, bool fatal) const {
  if (sandboxSetupError(message)) return sandboxSetupFailure(fatal);
  Event ev = Make("session.error", now());
  ev.message = message;
  ev.fatal = fatal;
  return ev;
}

Event Parser::sandboxSetupFailure(bool fatal) const {
  std::string machine(ClipRunes(sandbox_machine_name, 128));
  std::string version(ClipRunes(sandbox_cli_version, 80));
  SandboxSetupFailure f;
  f.layer = "Codex Windows sandbox";
  f.cause = "setup_refresh_failed";
  f.machine = machine;
  f.cli_version = version;
  f.recovery = std::string(kSandboxRecovery);
  Event ev = Make("session.error", now());
  ev.message = fmt::format("Codex Windows sandbox setup failed on {} (Codex CLI {}). {}",
                           machine.empty() ? "machine not reported" : machine,
                           version.empty() ? "version not reported" : version, kSandboxRecovery);
  ev.sandbox_setup = std::move(f);
  ev.fatal = fatal;
  ev.reason = "codex_sandbox_setup_failed";
  return ev;
}

bool Parser::isWorker(const std::string& thread) const { return workers_.count(thread) > 0; }

std::optional<EventOrigin> Parser::originOf(const std::string& thread) const {
  if (thread_id.empty()) return std::nullopt;
  EventOrigin o;
  o.thread_id = thread;
  if (!thread.empty() && thread == thread_id) {
    o.kind = "main";
  } else if (isWorker(thread)) {
    o.kind = "worker";
  } else {
    o.kind = "unknown";
  }
  return o;
}

bool Parser::ownsSteer(std::string_view client_id) const {
  if (steer_prefix.empty() || client_id.size() <= steer_prefix.size() ||
      client_id.substr(0, steer_prefix.size()) != steer_prefix) {
    return false;
  }
  std::string_view rest = client_id.substr(steer_prefix.size());
  if (rest.empty() || rest.size() > 20 || rest[0] == '0') return false;
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != n) return false;  // overflow
    n = next;
  }
  return n >= 1 && n <= steer_issued;
}

std::string sleepDurationText(uint64_t ms) {
  constexpr uint64_t kMaxMs = 9223372036854ULL;  // the longest a signed nanosecond count holds
  if (ms > kMaxMs) return std::to_string(ms) + "ms";
  return FormatDuration(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

Event Parser::sleepCall(const ThreadItem& item) {
  Event ev = Make("tool.call", now());
  ev.call_id = item.id;
  ev.name = "clock.sleep";
  ev.summary = "Wait";
  if (item.durationMs) {
    ev.summary = "Wait up to " + sleepDurationText(*item.durationMs);
    ev.input["duration_ms"] = json::Raw{std::to_string(*item.durationMs)};
  }
  return ev;
}

std::optional<McpCall> Parser::runningMcpCallFor(const std::string& turn_id,
                                                 const std::string& server,
                                                 const std::string& thread) const {
  if (turn_id.empty() || server.empty()) return std::nullopt;
  std::optional<McpCall> found;
  int matches = 0;
  for (const auto& [id, call] : mcp_calls_) {
    if (call.turn_id != turn_id || call.server != server) continue;
    if (!thread.empty() && call.thread_id != thread) continue;
    ++matches;
    found = call;
  }
  if (matches != 1) return std::nullopt;
  return found;
}

// Usage.

std::vector<Event> Parser::tokenUsage(const TokenUsageNotification& n) {
  const TokenBreakdown& last = n.tokenUsage.last;
  turn_usage_ = last;
  turn_usage_id_ = n.turnId;
  int64_t used;
  if (last.totalTokens > 0) {
    used = std::max<int64_t>(0, last.totalTokens - last.reasoningOutputTokens);
  } else {
    used = last.inputTokens + last.outputTokens - last.reasoningOutputTokens;
  }
  UsageKey key;
  key.used = used;
  key.reasoning = n.tokenUsage.total.reasoningOutputTokens;
  key.size = n.tokenUsage.modelContextWindow ? *n.tokenUsage.modelContextWindow : context_size;
  if (last.inputTokens > 0) {
    key.ratio = static_cast<double>(last.cachedInputTokens) / static_cast<double>(last.inputTokens);
    key.has_ratio = true;
  }
  if (key.used == 0 && key.size == 0) return {};
  if (last_usage_ && *last_usage_ == key) return {};
  last_usage_ = key;
  Event ev = Make("usage", now());
  ev.context_used = key.used;
  ev.context_size = key.size;
  ev.reasoning_tokens = key.reasoning;
  if (key.has_ratio) ev.cache_hit_ratio = key.ratio;
  return {std::move(ev)};
}

std::optional<TurnUsage> Parser::turnFinishedUsage(const std::string& turn_id) const {
  if (!turn_usage_) return std::nullopt;
  if (!turn_usage_id_.empty() && !turn_id.empty() && turn_usage_id_ != turn_id) return std::nullopt;
  const TokenBreakdown& b = *turn_usage_;
  const int64_t input = std::max<int64_t>(0, b.inputTokens);
  const int64_t write = std::clamp<int64_t>(b.cacheWriteInputTokens, 0, input);
  const int64_t cached = std::clamp<int64_t>(b.cachedInputTokens, 0, input - write);
  TurnUsage u;
  u.input_tokens = input - write - cached;
  u.cache_creation_input_tokens = write;
  u.cache_read_input_tokens = cached;
  u.output_tokens = std::max<int64_t>(0, b.outputTokens);
  u.thinking_tokens = std::max<int64_t>(0, b.reasoningOutputTokens);
  return u;
}

}  // namespace rorara::agent::codex
