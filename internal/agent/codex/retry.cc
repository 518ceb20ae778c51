// Retry observation: the app server's retries of a main-thread turn, as one evolving
// "retry.changed" record per retry that ends once with a final status.
#include <fmt/format.h>

#include "internal/agent/codex/parser.h"
#include "internal/agent/support.h"
#include "internal/base/text.h"

namespace rorara::agent::codex {
namespace {

constexpr size_t kFinishedTurnsKept = 32;
constexpr int kRetryMessageBytes = 4000;
constexpr size_t kRetryMessageChars = 1000;
constexpr size_t kRetryTurnChars = 256;

struct RetryIDs {
  std::string threadId;
  std::string turnId;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("threadId", &RetryIDs::threadId),
                           json::Field("turnId", &RetryIDs::turnId));
  }
};

struct RetryError {
  std::string threadId;
  std::string turnId;
  TurnError error;
  std::optional<bool> willRetry;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("threadId", &RetryError::threadId),
                           json::Field("turnId", &RetryError::turnId),
                           json::Field("error", &RetryError::error),
                           json::Field("willRetry", &RetryError::willRetry));
  }
};

template <class T>
bool Read(std::string_view params, T& out) {
  return !json::Decode(params.empty() ? std::string_view("null") : params, out);
}

bool validRetryTurn(std::string_view id) {
  if (id.empty() || !ValidUTF8(id) || RuneCount(id) > kRetryTurnChars) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < id.size()) {
      const unsigned char d = static_cast<unsigned char>(id[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

bool MainOrNone(const Event& e) {
  return !e.thread_origin || e.thread_origin->kind == "main";
}

}  // namespace

Event Parser::retrySnapshot(const std::string& status, const std::string& message, int64_t at) {
  Event ev = *retry_.current;
  ev.at = at;
  ev.retry_revision += 1;
  ev.retry_status = status;
  std::string clean = SanitizeTerminalText(message, kRetryMessageBytes);
  clean = std::string(ClipRunes(clean, kRetryMessageChars));
  ev.message = clean.empty() ? "Codex is reconnecting" : clean;
  retry_.current = ev;
  return ev;
}

std::vector<Event> Parser::finishRetry(const std::string& status, int64_t at) {
  if (!retry_.current || retry_.current->retry_status != "waiting") return {};
  Event ev = retrySnapshot(status, retry_.current->message, at);
  const std::string& turn = ev.retry_turn_id;
  if (!retry_.finished.count(turn)) {
    retry_.finished_turns.push_back(turn);
    if (retry_.finished_turns.size() > kFinishedTurnsKept) {
      retry_.finished.erase(retry_.finished_turns.front());
      retry_.finished_turns.pop_front();
    }
  }
  retry_.finished[turn] = ev;
  return {ev};
}

std::pair<std::vector<Event>, bool> Parser::endedRetryNotice(std::string_view method,
                                                             std::string_view params) {
  if (method != "error" || thread_id.empty()) return {{}, false};
  RetryError n;
  if (!Read(params, n) || n.threadId != thread_id || !n.willRetry.value_or(false)) {
    return {{}, false};
  }
  if (n.turnId == retry_.turn_id && !retry_.ended) return {{}, false};
  auto it = retry_.finished.find(n.turnId);
  if (it == retry_.finished.end()) return {{}, false};
  Event err;
  err.type = "session.error";
  err.at = now();
  err.message = n.error.message + " (retrying)";
  err.fatal = false;
  err.reason = "retrying";
  err.retry_id = it->second.retry_id;
  return {{it->second, std::move(err)}, true};
}

std::vector<Event> Parser::observeRetry(std::string_view method, std::string_view params,
                                        std::vector<Event> events) {
  RetryIDs ids;
  if (!Read(params, ids) || thread_id.empty() || ids.threadId != thread_id) return events;
  std::optional<int64_t> at;
  for (const Event& e : events) {
    if (MainOrNone(e)) {
      at = e.at;
      break;
    }
  }
  if (!at && (method == "turn/started" || method == "turn/completed" || method == "error")) {
    at = now();
  }
  auto front = [&events](std::vector<Event> c) {
    for (Event& e : events) c.push_back(std::move(e));
    return c;
  };
  if (!at) {
    if ((method == "item/commandExecution/outputDelta" ||
         method == "item/fileChange/outputDelta") &&
        ids.turnId == retry_.turn_id && retry_.current &&
        retry_.current->retry_status == "waiting") {
      DeltaNotification d;
      if (Read(params, d) && !d.delta.empty()) return front(finishRetry("recovered", now()));
    }
    return events;
  }
  std::vector<Event> c;
  if (method == "turn/started") {
    TurnNotification n;
    if (!Read(params, n) || turnEnded(n.turn.id)) return events;
    if (validRetryTurn(n.turn.id) && n.turn.id != retry_.turn_id) {
      c = finishRetry("ended_unknown", *at);
      retry_.turn_id = n.turn.id;
      retry_.ended = false;
    }
  } else if (method == "turn/completed") {
    TurnNotification n;
    if (!Read(params, n)) return events;
    if (n.turn.id == retry_.turn_id && !retry_.turn_id.empty()) {
      std::string status = "ended_unknown";
      if (n.turn.status == "failed") {
        status = n.turn.error && n.turn.error->codexErrorInfo.text ==
                                     R"("responseTooManyFailedAttempts")"
                     ? "exhausted"
                     : "failed";
      } else if (n.turn.status == "completed") {
        status = "recovered";
      } else if (n.turn.status == "interrupted") {
        status = "interrupted";
      }
      c = finishRetry(status, *at);
      retry_.ended = true;
      return front(std::move(c));
    }
  }
  if (ids.turnId.empty() || ids.turnId != retry_.turn_id) return front(std::move(c));
  if (method != "error") {
    for (const Event& e : events) {
      if (!e.parent_tool_use_id.empty() || !MainOrNone(e)) continue;
      bool progress = e.type == "tool.call" || e.type == "tool.result";
      if (e.type == "message.assistant") {
        for (const Block& b : e.blocks) progress = progress || !b.text.empty();
      }
      if (progress) {
        std::vector<Event> done = finishRetry("recovered", *at);
        c.insert(c.end(), done.begin(), done.end());
        break;
      }
    }
    return front(std::move(c));
  }
  RetryError n;
  if (!Read(params, n) || !n.willRetry.value_or(false) || retry_.ended) return events;
  if (!retry_.current || retry_.current->retry_status != "waiting") {
    if (retry_.ns.empty()) {
      Result<std::string> inst = NewInstanceText();
      retry_.ns = inst.ok() ? *inst : std::string(26, 'A');
    }
    ++retry_.sequence;
    Event fresh;
    fresh.type = "retry.changed";
    fresh.retry_id = fmt::format("retry-{}-{}", retry_.ns, retry_.sequence);
    fresh.retry_turn_id = ids.turnId;
    fresh.retry_first_seen_at = *at;
    retry_.current = std::move(fresh);
  }
  Event snapshot = retrySnapshot("waiting", n.error.message, *at);
  for (Event& e : events) {
    if (e.type == "session.error" && MainOrNone(e) && !e.fatal.value_or(false)) {
      e.reason = "retrying";
      e.retry_id = snapshot.retry_id;
      last_error_message_.clear();
    }
  }
  c.push_back(std::move(snapshot));
  return front(std::move(c));
}

std::vector<Event> Parser::EndRetry() {
  std::vector<Event> c = finishRetry("ended_unknown", now());
  retry_.ended = true;
  return c;
}

}  // namespace rorara::agent::codex
