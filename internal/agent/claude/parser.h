// The stream-JSON parser: each line the CLI prints becomes agent events and, for rate
// limit lines, an account update. One parser per session, driven line by line by the
// session's output pump only; the permission and steer stores are also reached from the
// tasks that answer permissions and steer, under their own locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/claude/hooks.h"
#include "internal/agent/event.h"
#include "internal/agent/mcp_watch.h"
#include "internal/agent/support.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::agent::claude {

struct RawLine;
struct RawOrigin;
struct RawUsage;
struct RawModelUsage;
struct RawRateInfo;

// A control answer of the CLI, except the initialize answer.
struct ControlResult {
  std::string request_id;
  bool ok = false;
  std::string error;
  json::Raw response;
};

// A permission request waiting for its answer.
struct PermissionRequest {
  std::string request_id;
  std::string tool_name;
  std::map<std::string, json::Raw> input;
  std::vector<json::Raw> suggestions;  // the CLI's permission_suggestions
  std::vector<Question> questions;
};

// A steer written and waiting for its echo.
struct PendingSteer {
  std::string text;
  std::vector<ImageMeta> images;  // media type and size only
  std::string ref;
  std::string origin;
};

struct ParseResult {
  std::vector<Event> events;
  std::optional<AccountUpdate> account;
};

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Set before the first line.
  bool rewind = false;  // the CLI can resume at a message: "rewind" instead of "fork"
  ClockFunc now;        // the system clock when empty
  DebugFunc debugf;     // silent when empty
  std::function<void(const ControlResult&)> on_control_result;

  // One line without its line end.
  ParseResult Parse(std::string_view line);
  std::string SessionID() const { return session_id_; }

  // Whether the last line was a replayed user line that matched no steer; clears it.
  bool TakeDroppedReplay() { return std::exchange(dropped_replay_, false); }
  // The model catalog of the initialize answer, once; clears it.
  std::optional<CatalogUpdate> TakeCatalog() { return std::exchange(catalog_, std::nullopt); }

  std::optional<PermissionRequest> TakePermission(const std::string& request_id);
  using PermissionCheck = std::function<Error(const PermissionRequest&)>;
  // found=false for an unknown id; with a failed check the request stays and err is set.
  struct TakeIfResult {
    std::optional<PermissionRequest> request;
    bool found = false;
    Error err;
  };
  TakeIfResult TakePermissionIf(const std::string& request_id, const PermissionCheck& check);

  void ExpectSteer(const std::string& id, PendingSteer steer);
  void ForgetSteer(const std::string& id);

 private:
  struct HeldResult;
  struct ModelTotals {
    int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
    double cost = 0;
    bool priced = false;
  };
  struct SpeedMeter {
    std::optional<std::chrono::system_clock::time_point> first_token;
    int64_t output_tokens = 0, generation_ms = 0, ttft_sum_ms = 0, requests = 0;
  };

  int64_t Now() const;
  std::chrono::system_clock::time_point NowTime() const;
  template <class... Args>
  void Debug(const char* format, const Args&... args) const;

  void BadLine(const Error& err, std::vector<Event>& out);
  void StartTurn(std::vector<Event>& out);
  void System(const RawLine& line, std::vector<Event>& out);
  void ControlRequest(const RawLine& line, std::vector<Event>& out);
  void ControlResponse(const RawLine& line);
  void StreamEvent(const json::Value& root, std::vector<Event>& out);
  void Assistant(const RawLine& line, std::vector<Event>& out);
  void User(const RawLine& line, std::vector<Event>& out);
  void Replay(const RawLine& line, std::vector<Event>& out);
  void ResultLine(const RawLine& line, std::vector<Event>& out);
  void MaybeFinishTurn(std::vector<Event>& out);
  void NotePoolLimit(const RawRateInfo* info);
  void Notification(const RawLine& line, std::vector<Event>& out);
  std::optional<AccountUpdate> RateLimit(const RawLine& line);
  std::optional<Event> UsageFrom(const RawUsage* usage);
  bool NoteContextSize(const RawLine& line);
  void RememberWindows(const std::map<std::string, RawModelUsage>& usage);
  std::vector<ModelUsage> ModelUsageGain(const std::map<std::string, RawModelUsage>& usage);
  void MeasureSpeed(const std::string& event_type, const std::string& delta_type,
                    const std::string& parent, std::optional<int64_t> ttft_ms,
                    int64_t output_tokens, bool has_usage);
  std::optional<TurnSpeed> TakeSpeed();
  void RecordModels(const std::vector<struct RawInitModel>& models);
  bool IsPersonsText(const RawLine& line, std::string_view text) const;
  std::optional<Event> SkillBody(const RawLine& line, std::string_view text) const;
  void UpdateCacheTTL(const RawUsage& usage);

  // Pump-only state.
  std::set<std::string> kevro_calls_;
  std::string session_id_;
  std::vector<Command> commands_;
  int64_t turn_ = 0;
  bool turn_active_ = false;
  int64_t thinking_tokens_ = 0;
  int64_t last_context_ = 0;
  std::string session_model_;
  int64_t context_size_ = 0;
  int64_t last_context_size_ = 0;
  std::map<std::string, int64_t> windows_;
  std::chrono::milliseconds turn_cache_ttl_{0};
  bool after_result_ = false;
  bool dropped_replay_ = false;
  std::unique_ptr<HeldResult> held_result_;
  bool resumed_after_result_ = false;
  int bad_run_ = 0;
  double finished_cost_usd_ = 0;
  std::optional<PoolOut> pool_out_;
  std::optional<PoolOut> limit_hit_;
  std::map<std::string, ModelTotals> finished_models_;
  SpeedMeter speed_;
  std::optional<CatalogUpdate> catalog_;
  MCPAuthWatch mcp_auth_;
  MCPConnectionWatch mcp_conn_;
  std::set<std::string> plugin_errs_;

  std::mutex pending_mu_;  // guards pending_
  std::map<std::string, PermissionRequest> pending_;
  std::mutex steer_mu_;  // guards steers_
  std::map<std::string, PendingSteer> steers_;
};

// Texts of the parser that other parts of the adapter share.
std::string ToolSummary(std::string_view name, const std::map<std::string, json::Raw>* input);
std::string OneLine(std::string_view text);
std::vector<std::string> ContentTexts(const json::Raw& content);
std::string ContentToString(const json::Raw& content);
std::vector<Suggestion> ReduceSuggestions(const std::vector<json::Raw>& raw);
// The first "addRules" suggestion whose behavior is empty or equals behavior.
std::optional<json::Raw> AddRulesFor(const std::vector<json::Raw>& raw, std::string_view behavior);
// The questions of an AskUserQuestion request, or none.
std::vector<Question> QuestionsFor(std::string_view tool,
                                   const std::map<std::string, json::Raw>* input);
// A usable image block of the CLI's output (base64 of png, jpeg, gif or webp, at most
// 25 MiB decoded).
std::optional<ImageMeta> StreamImage(const json::Value& block);
std::vector<ImageMeta> StreamImages(const json::Raw& content);
std::pair<std::string, bool> SkillName(std::string_view text);
std::optional<Event> SkillLoaded(std::string_view text);
// Shared text helpers: ASCII white space trimmed, parts joined with line feeds, and the
// decoded size of base64 data.
std::string_view TrimSpace(std::string_view s);
std::string JoinLines(const std::vector<std::string>& parts);
int64_t EstimateBase64(std::string_view data);
// Whether a user text is a task notification of a background task.
bool NotificationOf(const std::optional<RawOrigin>& origin, std::string_view text);
// Whether a user text is only the echo of a local command's output.
bool IsLocalCommandEcho(std::string_view text);
// Cut to n bytes without splitting a UTF-8 sequence.
std::string Cut(std::string_view text, size_t n);
AccountUpdate AccountFromWindows(const std::map<std::string, Window>& windows, int64_t observed_at,
                                 std::string source);

}  // namespace rorara::agent::claude
