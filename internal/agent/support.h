// The records the agent contract passes besides events (catalogs, account limits, context
// reports, saved sessions, history pages, process output, the capacity refusal) and the
// text helpers every adapter and the server use on what an agent CLI writes before a
// person sees it. Field tables live in support.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::agent {

struct Event;     // event.h
struct Question;  // event.h

// Catalogs.
struct CatalogEntry {
  std::string value;  // what SetModel and Spec::model take
  std::string label;
  std::string description;
  std::vector<std::string> speeds;
  RORARA_JSON_RECORD(CatalogEntry);
  bool operator==(const CatalogEntry&) const = default;
};

struct PermissionModeEntry {
  std::string value;
  std::string label;
  std::string description;
  bool dangerous = false;
  int rank = 0;  // in-process: a positive rank orders modes from least to most permissive
  RORARA_JSON_RECORD(PermissionModeEntry);
  bool operator==(const PermissionModeEntry&) const = default;
};

struct Catalog {
  std::vector<CatalogEntry> models;
  std::vector<PermissionModeEntry> permission_modes;
  RORARA_JSON_RECORD(Catalog);
  bool operator==(const Catalog&) const = default;
};

// In-process: a model catalog a live CLI reported.
struct CatalogUpdate {
  std::vector<CatalogEntry> models;
  std::chrono::system_clock::time_point observed_at;
  bool operator==(const CatalogUpdate&) const = default;
};

// Account limits.
struct AccountCredits {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;
  int64_t observed_at = 0;
  RORARA_JSON_RECORD(AccountCredits);
  bool operator==(const AccountCredits&) const = default;
};

struct Window {
  double used_pct = 0;
  int64_t resets_at = 0;  // Unix seconds, as the vendor reports it
  RORARA_JSON_RECORD(Window);
  bool operator==(const Window&) const = default;
};

struct AccountWindow {
  std::string id;
  std::string label;
  double used_pct = 0;
  int64_t resets_at = 0;
  int64_t duration_mins = 0;
  RORARA_JSON_RECORD(AccountWindow);
  bool operator==(const AccountWindow&) const = default;
};

struct AccountUpdate {
  // Absent: the update says nothing about credits; present and empty: the account has no
  // credits figure.
  std::optional<std::optional<AccountCredits>> credits;
  std::string credit_bucket;   // in-process
  bool credits_only = false;   // in-process
  bool account_reset = false;  // in-process
  std::optional<Window> five_hour;
  std::optional<Window> seven_day;
  std::vector<AccountWindow> windows;
  std::string plan;
  int64_t observed_at = 0;  // Unix milliseconds
  std::string source;       // for example "stream"
  RORARA_JSON_RECORD(AccountUpdate);
  bool operator==(const AccountUpdate&) const = default;
};

// A present but empty credits slot.
std::optional<std::optional<AccountCredits>> ClearedCredits();

// Context reports.
struct ContextAutoCompact {
  bool enabled = false;
  int64_t threshold = 0;
  RORARA_JSON_RECORD(ContextAutoCompact);
  bool operator==(const ContextAutoCompact&) const = default;
};
struct ContextCategory {
  std::string name;
  int64_t tokens = 0;
  std::string kind;
  RORARA_JSON_RECORD(ContextCategory);
  bool operator==(const ContextCategory&) const = default;
};
struct ContextItem {
  std::string name;
  std::string detail;
  int64_t tokens = 0;
  std::optional<bool> loaded;
  RORARA_JSON_RECORD(ContextItem);
  bool operator==(const ContextItem&) const = default;
};
struct ContextItemRest {
  int64_t count = 0;
  int64_t tokens = 0;
  RORARA_JSON_RECORD(ContextItemRest);
  bool operator==(const ContextItemRest&) const = default;
};
struct ContextItemList {
  std::vector<ContextItem> items;
  std::optional<ContextItemRest> more;
  RORARA_JSON_RECORD(ContextItemList);
  bool operator==(const ContextItemList&) const = default;
};
struct ContextMCPServer {
  std::string name;
  int64_t tools = 0;
  int64_t loaded = 0;
  int64_t tokens = 0;
  RORARA_JSON_RECORD(ContextMCPServer);
  bool operator==(const ContextMCPServer&) const = default;
};
struct ContextMessages {
  int64_t user = 0;
  int64_t assistant = 0;
  int64_t tool_calls = 0;
  int64_t tool_results = 0;
  int64_t attachments = 0;
  int64_t other = 0;
  RORARA_JSON_RECORD(ContextMessages);
  bool operator==(const ContextMessages&) const = default;
};
struct ContextAPIUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;
  int64_t cache_read = 0;
  RORARA_JSON_RECORD(ContextAPIUsage);
  bool operator==(const ContextAPIUsage&) const = default;
};
// Written in full when available; otherwise only {"available":false} with the reason and
// message when they are set.
struct ContextUsage {
  bool available = false;
  std::string reason;
  std::string message;
  std::string detail;
  std::string model;
  int64_t total_tokens = 0;
  int64_t max_tokens = 0;
  int64_t percentage = 0;
  std::optional<ContextAutoCompact> auto_compact;
  std::vector<ContextCategory> categories;
  std::optional<ContextItemList> memory_files;
  std::optional<ContextItemList> mcp_tools;
  std::vector<ContextMCPServer> mcp_servers;
  std::optional<ContextItemList> agents;
  std::optional<ContextItemList> skills;
  std::optional<ContextMessages> messages;
  std::optional<ContextAPIUsage> api_usage;
  RORARA_JSON_RECORD(ContextUsage);
  bool operator==(const ContextUsage&) const = default;
};

ContextUsage ContextUnavailable(std::string reason, std::string message);

// Saved sessions and history.
struct SessionSummary {
  std::string session_id;
  std::string title;
  int64_t updated_at = 0;
  int64_t turns = 0;
  std::string pane_id;
  int64_t tokens = 0;
  std::optional<double> cost_usd;
  std::string profile_id;
  std::string worktree_branch;
  std::vector<std::string> capabilities;
  RORARA_JSON_RECORD(SessionSummary);
  bool operator==(const SessionSummary&) const = default;
};

// Whether a listing of saved sessions saw everything. The server makes a fresh one per
// listing and hands it to the listers, which mark what they could not cover.
class SessionListingCoverage {
 public:
  bool Complete() const { return !incomplete_.load(); }
  void MarkIncomplete() { incomplete_.store(true); }

 private:
  std::atomic<bool> incomplete_{false};
};
// Marks coverage incomplete; a null coverage does nothing.
void IncompleteSessionListing(SessionListingCoverage* coverage);

class HistoryCursor;

// Not serialised.
struct HistoryPage {
  bool truncated = false;  // older events exist that this page left out
  std::vector<Event> events;
  std::vector<std::string> warnings;
  std::shared_ptr<HistoryCursor> older;  // null when there is no page before
};

struct SavedCodexConversation {
  std::string session_id;
  std::string title;
  std::string folder;
  int64_t updated_at = 0;
  bool tracked = false;
  std::string live_elsewhere;
  RORARA_JSON_RECORD(SavedCodexConversation);
  bool operator==(const SavedCodexConversation&) const = default;
};

struct ConversationInventory {
  std::vector<SavedCodexConversation> conversations;
  bool truncated = false;
  bool incomplete = false;
  std::string source;
  RORARA_JSON_RECORD(ConversationInventory);
  bool operator==(const ConversationInventory&) const = default;
};

struct ProcessOutput {
  std::string text;
  bool truncated = false;
  int64_t size = 0;
  bool ended = false;
  RORARA_JSON_RECORD(ProcessOutput);
  bool operator==(const ProcessOutput&) const = default;
};

// A refused capacity continuation: "capacity continue refused: REASON".
struct CapacityRefusal {
  std::string reason;
};
Error CapacityRefusalError(std::string reason);

// Text helpers.

// 1 to 128 bytes of ASCII letters, digits, "-" and "_", not "." or "..", not starting with
// "-" or "_".
bool ValidSessionID(std::string_view id);
// One line for a card: controls become spaces, bidirectional and invisible format code
// points go, white space runs become one space; at most max code points when max > 0.
std::string DisplayLine(std::string_view text, int max);
// A block for a card: newlines kept, tabs become spaces, other controls and invisible code
// points go. The flag is false when max cut it.
std::pair<std::string, bool> DisplayBlock(std::string_view text, int max);
// DisplayLine with at most 120 code points.
std::string SessionTitle(std::string_view text);
std::string StripTerminalEscapes(std::string_view text);
// "kevro", the daemon's own MCP server.
bool IsKevroServer(std::string_view name);
// A tool of the daemon's own MCP server: "mcp__kevro__..." or "kevro/...".
bool IsKevroTool(std::string_view name);
// A folder for display: controls and bidirectional code points dropped; refused (empty,
// false) past 4096 code points.
std::pair<std::string, bool> SanitizeFolder(std::string_view path);
// Escapes removed, only printable code points and the space kept, at most max bytes when
// max > 0, trimmed.
std::string SanitizeTerminalText(std::string_view text, int max);
// A daemon tool's result whose last text is {"outcome":{...}}: the other texts and that
// outcome. Anything else comes back whole with no outcome.
std::pair<std::vector<std::string>, json::Raw> SplitOutcome(bool daemon_tool,
                                                            std::vector<std::string> texts);
// v with every object's keys sorted and numbers written as the shortest double, as a decode
// into generic values and a re-encode gives.
Result<std::string> CanonicalJSON(const json::Value& v);
inline constexpr size_t kMaxOutputBytes = 65536;
// At most 64 KiB, cut at a code point boundary; the flag says it was cut.
std::pair<std::string, bool> CapOutput(std::string_view text);
// Whether the answers fit the questions; every refusal wraps ErrBadAnswers.
Error ValidateAnswers(const std::vector<Question>& questions,
                      const std::vector<std::vector<std::string>>& answers);

}  // namespace rorara::agent
