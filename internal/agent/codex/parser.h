// The notification parser: the app server's notifications of one Codex session become the
// agent events of the contract. A Parser is a plain record with no lock or task of its
// own; the session uses it only under its parser lock, and the replay of saved
// conversations drives it the same way. No operation fails: unexpected input writes a
// debug line and yields fewer events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/codex/hooks.h"
#include "internal/agent/codex/wire.h"
#include "internal/agent/event.h"
#include "internal/base/error.h"

namespace rorara::agent::codex {

inline constexpr size_t kEndedTurnsKept = 64;
inline constexpr size_t kOutputBufferBytes = 65536;
// The most question item ids a worker's parser keeps.
inline constexpr size_t kWorkerQuestionItems = 256;

// One running MCP tool call.
struct McpCall {
  std::string thread_id;  // the notification's threadId as received
  std::string turn_id;
  std::string server;
  std::string tool;
  std::string arguments;  // raw JSON
};

// Streamed output of one command or file-change item.
struct OutputBuffer {
  std::string text;
  bool truncated = false;
};

class Parser {
 public:
  std::string sandbox_machine_name;
  std::string sandbox_cli_version;
  ClockFunc now_func;  // absent: the system clock
  DebugFunc debugf;    // absent: debug lines are dropped
  int64_t context_size = 0;
  std::string thread_id;  // the main thread; empty until the handshake has opened it

  // One notification: its events, in order.
  std::vector<Event> Parse(std::string_view method, std::string_view params);
  // The events of one notification of this parser's own thread.
  std::vector<Event> parseLocal(std::string_view method, std::string_view params);

  // Remembers a turn id as ended (the last 64 are kept; an empty id is not).
  void rememberEnded(const std::string& turn_id);
  bool turnEnded(const std::string& turn_id) const;
  bool turnActive() const { return turn_active_; }
  int64_t turn() const { return turn_; }

  // Items (exposed for the saved-session replay and tests).
  friend void boundWorkerState(Parser& child);
  std::vector<Event> itemStarted(const ThreadItem& item);
  std::vector<Event> itemCompleted(const ThreadItem& item);
  Event sleepCall(const ThreadItem& item);

  // The one running MCP call of a turn and server (and thread when given), if exactly one.
  std::optional<McpCall> runningMcpCallFor(const std::string& turn_id, const std::string& server,
                                           const std::string& thread) const;
  // Whether a client message id is one of this session's steering messages.
  bool ownsSteer(std::string_view client_id) const;
  // Set by steering: the prefix of its client message ids and how many were issued.
  std::string steer_prefix;
  uint64_t steer_issued = 0;

  bool boundedWorker = false;  // a worker's child parser: its tables are bounded
  bool questionOverflow = false;
  const std::set<std::string>& questionItems() const { return question_items_; }
  // Marks an item as one that carries a question (bounded on a worker's parser).
  void markQuestionItem(const std::string& item_id);
  const std::map<std::string, std::string>& calls() const { return calls_; }
  const std::map<std::string, OutputBuffer>& outputs() const { return outputs_; }
  const std::map<std::string, McpCall>& mcpCalls() const { return mcp_calls_; }

  // The parser clock in Unix milliseconds, and one debug line.
  int64_t nowMS() const { return now(); }
  void debugLine(std::string_view line) const { debug(line); }
  // Whether a thread is one of the session's known worker threads.
  bool isWorker(const std::string& thread) const;
  // The origin label of a request or event of a thread: none until the main thread is known.
  std::optional<EventOrigin> originOf(const std::string& thread) const;

  // Sub-agent workers and the notifications of threads not known yet.
  struct WorkerParser {
    std::shared_ptr<Parser> parser;
    std::string call_id;  // the spawning tool call, scoped to its thread
    bool ended = false;
    int64_t touched = 0;
    std::string last_failure;  // digest of the last failure reported
  };
  struct PendingOrigin {
    std::string method;
    std::string thread;
    std::string params;
    int64_t at = 0;
  };
  std::vector<Event> route(std::string_view method, std::string_view params);
  // Releases held notifications: those of threads now known, and the rest once 2 s old or
  // when forced.
  std::vector<Event> flushOrigins(bool force);
  bool holdsOrigins() const { return !pending_origins_.empty(); }
  int64_t oldestOriginAt() const { return pending_origins_.empty() ? 0 : pending_origins_.front().at; }
  const std::map<std::string, WorkerParser>& workers() const { return workers_; }
  void registerWorker(const std::string& thread, const std::string& call_id, bool ended);
  std::shared_ptr<Parser> childParser(const std::string& thread) const;
  // Moves a child parser's question marks to this parser's marks of unverified threads.
  void keepUnverifiedQuestions(const std::string& thread, const Parser& child);
  void markUnverifiedQuestion(const std::string& thread, const std::string& item_id);

  // Ends what the end of the process ends (retry observation); the events to emit.
  std::vector<Event> EndRetry();

 private:
  int64_t now() const;
  void debug(std::string_view line) const;
  template <class T>
  bool decode(std::string_view method, std::string_view params, T& out);

  std::vector<Event> itemStartedNote(const ItemNotification& n);
  std::vector<Event> itemCompletedNote(const ItemNotification& n);
  std::vector<Event> startTurnIn(const std::string& thread, const std::string& turn_id);
  std::vector<Event> finishTurn(const TurnNotification& n);
  std::vector<Event> reportError(const std::string& message, bool fatal);
  Event sessionError(const std::string& message, bool fatal) const;
  Event sandboxSetupFailure(bool fatal) const;
  void appendOutput(const DeltaNotification& d);

  // Items.
  bool questionItem(const ThreadItem& item);
  Event toolCall(const ThreadItem& item);
  Event toolResult(const ThreadItem& item);
  std::vector<Event> userMessage(const ThreadItem& item);
  std::string reasoningText(const ThreadItem& item);
  std::vector<Event> completedBlock(const std::string& kind, const std::string& text);
  std::vector<Event> functionCallOutput(const ThreadItem& item);
  std::vector<Event> subAgent(const ThreadItem& item);
  std::map<std::string, json::Raw> itemArguments(const ThreadItem& item);
  OutputBuffer takeBuffer(const std::string& id);

  std::vector<Event> startedWorker(std::string_view params);
  std::vector<Event> observeWorker(const ThreadItem& item, const std::string& sender,
                                   const std::string& turn);
  bool rememberOriginItem(const ThreadItem& item, const std::string& sender,
                          const std::string& turn);
  std::vector<Event> workerEvents(WorkerParser& w, std::string_view method,
                                  std::string_view params, const std::string& thread);
  std::vector<Event> withOrigin(std::vector<Event> events, const std::string& kind,
                                const std::string& thread, const std::string& call_id) const;
  std::vector<Event> holdOrigin(std::string_view method, const std::string& thread,
                                std::string_view params);
  std::map<std::string, WorkerParser> workers_;
  std::deque<PendingOrigin> pending_origins_;
  size_t pending_origin_bytes_ = 0;
  std::set<std::string> seen_origins_;
  std::deque<std::string> origin_order_;
  std::map<std::string, std::set<std::string>> unverified_questions_;
  bool unverified_question_overflow_ = false;

  // Retry observation of the main thread's turns.
  std::pair<std::vector<Event>, bool> endedRetryNotice(std::string_view method,
                                                       std::string_view params);
  std::vector<Event> observeRetry(std::string_view method, std::string_view params,
                                  std::vector<Event> events);
  std::vector<Event> finishRetry(const std::string& status, int64_t at);
  Event retrySnapshot(const std::string& status, const std::string& message, int64_t at);
  struct RetryObservation {
    std::string ns;  // random part of this parser's retry ids
    uint64_t sequence = 0;
    std::string turn_id;
    bool ended = false;
    std::optional<Event> current;
    std::map<std::string, Event> finished;
    std::deque<std::string> finished_turns;
  };
  RetryObservation retry_;

  // Usage.
  std::vector<Event> tokenUsage(const TokenUsageNotification& n);
  std::optional<TurnUsage> turnFinishedUsage(const std::string& turn_id) const;

  std::set<std::string> message_ids_;
  int64_t turn_ = 0;
  bool turn_active_ = false;
  std::string turn_thread_;
  std::deque<std::string> ended_turns_;
  std::optional<TokenBreakdown> turn_usage_;
  std::string turn_usage_id_;
  struct UsageKey {
    int64_t used = 0;
    int64_t size = 0;
    int64_t reasoning = 0;
    double ratio = 0;
    bool has_ratio = false;
    bool operator==(const UsageKey&) const = default;
  };
  std::optional<UsageKey> last_usage_;
  std::string last_error_message_;
  bool sandbox_reported_ = false;
  std::map<std::string, std::string> calls_;
  std::set<std::string> question_items_;
  std::map<std::string, McpCall> mcp_calls_;
  std::map<std::string, OutputBuffer> outputs_;
};

// "codex-call-" + hex SHA-256 of thread, NUL, id: a call id unique across threads.
std::string scopedCallID(std::string_view thread, std::string_view id);
// Cuts a worker's child parser to its bounds.
void boundWorkerState(Parser& child);

// Message identifiers.

// "kevro-codex-message-" + 32 lowercase hex digits of 16 random bytes.
Result<std::string> NewMessageID();
// 26 characters of the base-32 alphabet from a cryptographic source: the random part of
// question and steering ids.
Result<std::string> NewInstanceText();
// Whether an id has one of the daemon's own forms (issued or steering).
bool ownMessageID(std::string_view id);
// The message id of a user or agent message item, or empty.
std::string codexMessageID(std::string_view thread, std::string_view turn, const ThreadItem& item);
// A saved item whose "clientId" is one of the daemon's own ids gets that id as "id".
void normalizeSavedMessageID(std::map<std::string, json::Raw>& record);

// Item kinds.
enum class ItemKind {
  kToolCall,
  kUserMessage,
  kAssistantMessage,
  kReasoning,
  kPlan,
  kToolOutput,
  kSubAgent,
  kIgnored,
  kUnsupported
};
ItemKind itemKind(std::string_view type);
bool isToolItem(std::string_view type);

// Content helpers of items.
std::vector<std::string> contentTexts(std::string_view raw);
std::string contentText(std::string_view raw);
std::vector<std::string> mcpResultTexts(std::string_view raw);
bool noContentItems(std::string_view raw);
std::optional<std::map<std::string, json::Raw>> argumentsObject(std::string_view raw);
std::string changePaths(const std::vector<FileChange>& changes);
std::string changeDiffs(const std::vector<FileChange>& changes);

// Whether a message reports a failed set-up of the Windows sandbox.
bool sandboxSetupError(std::string_view message);
// The duration text of a sleep item ("1m30s", "500ms").
std::string sleepDurationText(uint64_t ms);

}  // namespace rorara::agent::codex
