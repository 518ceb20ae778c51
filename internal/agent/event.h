// The one record of every agent event, whether it comes from an agent CLI through an
// adapter or from the daemon itself. Type says what happened; the other fields are filled
// as that type needs. Its JSON: "type" and "at" always, every other key only when set,
// optional values (std::optional, Box) whenever present, in-process fields never, and
// "origin" last: the ThreadOrigin object when present, else the Origin text.
//
// The field tables live in event.cc; this header only declares the codecs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/box.h"
#include "internal/base/json.h"

namespace rorara::agent {

struct Command {
  std::string name;
  std::string description;
  std::string argument_hint;
  std::string group;
  std::string unsupported;  // why the daemon cannot run it
  RORARA_JSON_RECORD(Command);
  bool operator==(const Command&) const = default;
};

struct ImageMeta {
  std::string media_type;
  int64_t bytes = 0;
  std::string id;
  int64_t width = 0;
  int64_t height = 0;
  std::string source;
  std::string name;
  std::string data;  // in-process: the decoded bytes on their way to the media store
  RORARA_JSON_RECORD(ImageMeta);
  bool operator==(const ImageMeta&) const = default;
};

struct SessionRef {
  std::string pane_id;
  std::string machine_id;
  std::string title;
  std::string vendor;
  RORARA_JSON_RECORD(SessionRef);
  bool operator==(const SessionRef&) const = default;
};

struct SentMessage {
  std::string id;
  SessionRef to;
  std::string message;
  std::string outcome;
  std::string reason;
  int64_t sent_at = 0;
  int64_t handed_at = 0;
  std::string kind;
  std::string assignment;
  uint64_t revision = 0;
  RORARA_JSON_RECORD(SentMessage);
  bool operator==(const SentMessage&) const = default;
};

struct Block {
  std::string kind;
  std::string text;
  int64_t tokens = 0;
  RORARA_JSON_RECORD(Block);
  bool operator==(const Block&) const = default;
};

struct EventOrigin {
  std::string kind;  // "main" for the main thread
  std::string thread_id;
  RORARA_JSON_RECORD(EventOrigin);
  bool operator==(const EventOrigin&) const = default;
};

struct Suggestion {
  std::string label;
  std::string scope;
  RORARA_JSON_RECORD(Suggestion);
  bool operator==(const Suggestion&) const = default;
};

struct QuestionOption {
  std::string label;
  std::string description;
  std::string preview;
  RORARA_JSON_RECORD(QuestionOption);
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string question;
  std::string header;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  std::optional<bool> other;  // whether a free answer is allowed
  bool secret = false;
  RORARA_JSON_RECORD(Question);
  bool operator==(const Question&) const = default;
};

struct WorkflowPhase {
  int64_t index = 0;
  std::string title;
  RORARA_JSON_RECORD(WorkflowPhase);
  bool operator==(const WorkflowPhase&) const = default;
};

struct WorkflowAgent {
  int64_t index = 0;
  std::string label;
  int64_t phase = 0;
  std::string agent_id;
  std::string model;
  std::string state;
  int64_t tokens = 0;
  int64_t tool_uses = 0;
  int64_t duration_ms = 0;
  std::string result;
  RORARA_JSON_RECORD(WorkflowAgent);
  bool operator==(const WorkflowAgent&) const = default;
};

struct TurnUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t thinking_tokens = 0;
  RORARA_JSON_RECORD(TurnUsage);
  bool operator==(const TurnUsage&) const = default;
};

struct ModelUsage {
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  std::optional<double> cost_usd;
  RORARA_JSON_RECORD(ModelUsage);
  bool operator==(const ModelUsage&) const = default;
};

struct TurnSpeed {
  int64_t output_tokens = 0;
  int64_t generation_ms = 0;
  int64_t ttft_ms = 0;
  int64_t requests = 0;
  RORARA_JSON_RECORD(TurnSpeed);
  bool operator==(const TurnSpeed&) const = default;
};

// In-process: why a turn ran out of the account's usage pool.
struct PoolOut {
  std::string reason;  // "limit" or "credit"
  std::string window;
  int64_t resets_at = 0;  // Unix seconds
  bool operator==(const PoolOut&) const = default;
};

struct SandboxSetupFailure {
  std::string layer;
  std::string cause;
  std::string machine;
  std::string cli_version;
  std::string recovery;
  RORARA_JSON_RECORD(SandboxSetupFailure);
  bool operator==(const SandboxSetupFailure&) const = default;
};

// In-process.
struct CapacityRecovery {
  std::string id;
  std::string state;
  bool operator==(const CapacityRecovery&) const = default;
};

struct PreviewField {
  std::string label;
  std::string value;
  RORARA_JSON_RECORD(PreviewField);
  bool operator==(const PreviewField&) const = default;
};

struct UnlockField {
  std::string key;
  std::string title;
  bool secret = false;
  std::string detail;
  bool confirm = false;
  RORARA_JSON_RECORD(UnlockField);
  bool operator==(const UnlockField&) const = default;
};

struct TargetMachine {
  std::string machine_id;
  std::string name;
  RORARA_JSON_RECORD(TargetMachine);
  bool operator==(const TargetMachine&) const = default;
};

struct SecretSupply {
  std::string source;
  std::string entry;
  std::string field;
  RORARA_JSON_RECORD(SecretSupply);
  bool operator==(const SecretSupply&) const = default;
};

// Also the shape of the read-only offer.
struct RememberLogin {
  std::string host;
  std::string source;
  std::string target;
  RORARA_JSON_RECORD(RememberLogin);
  bool operator==(const RememberLogin&) const = default;
};

struct HostGrant {
  std::string host;
  std::string source;
  std::string target;
  bool sudo = false;
  bool root_equivalent = false;
  RORARA_JSON_RECORD(HostGrant);
  bool operator==(const HostGrant&) const = default;
};

struct DownloadGrant {
  std::string host;
  std::string source;
  std::string target;
  std::string folder;
  bool replace = false;
  bool sensitive = false;
  RORARA_JSON_RECORD(DownloadGrant);
  bool operator==(const DownloadGrant&) const = default;
};

struct TerminalGrant {
  std::string workspace_id;
  RORARA_JSON_RECORD(TerminalGrant);
  bool operator==(const TerminalGrant&) const = default;
};

struct SecretGrant {
  std::string workspace_id;
  std::string source;
  std::string entry;
  std::string secret;  // which secret of the entry, never its value
  std::string prompt;
  RORARA_JSON_RECORD(SecretGrant);
  bool operator==(const SecretGrant&) const = default;
};

struct BrowserLoginGrant {
  std::string workspace_id;
  std::string source;
  std::string entry;
  std::string origin;
  std::string deliver;
  bool totp = false;
  std::string username_selector;
  std::string password_selector;
  std::string submit_selector;
  std::string success;
  RORARA_JSON_RECORD(BrowserLoginGrant);
  bool operator==(const BrowserLoginGrant&) const = default;
};

struct AskControl {
  std::string kind;  // for example "ssh_host"
  std::string host;
  std::string key;
  RORARA_JSON_RECORD(AskControl);
  bool operator==(const AskControl&) const = default;
};

struct Event {
  // Common.
  std::string type;
  int64_t at = 0;  // Unix milliseconds
  std::string session_id;
  std::string model;
  // Session start.
  std::string cwd;
  std::string cli_version;
  std::vector<Command> commands;
  std::vector<std::string> warnings;
  std::vector<std::string> capabilities;
  bool resumed = false;
  bool after_daemon_restart = false;
  int64_t turn = 0;
  // Messages.
  std::string text;
  std::vector<ImageMeta> images;
  std::string ref;
  std::string origin;  // who sent a user message; shares its key with thread_origin
  std::vector<std::string> skills;
  std::optional<bool> steered;
  std::string message_id;
  Box<SessionRef> from_session;
  Box<SentMessage> sent;
  std::vector<Block> blocks;
  std::optional<bool> streaming;
  // Tools.
  std::string call_id;
  std::string name;
  std::string summary;
  std::map<std::string, json::Raw> input;
  std::optional<bool> ok;
  std::string output;
  bool truncated = false;
  bool interrupted = false;
  json::Raw tool_outcome;  // key "outcome"
  std::string parent_tool_use_id;
  std::optional<EventOrigin> thread_origin;  // written through "origin"
  // Permissions and questions.
  std::string request_id;
  std::string tool;
  std::string description;
  std::vector<Suggestion> suggestions;
  std::vector<std::string> decisions;
  std::vector<std::string> scope_options;
  std::vector<Question> questions;
  std::string behavior;
  std::optional<bool> always;
  std::string by;
  // Reviews.
  std::string review_id;
  std::string detail;
  std::string rationale;
  std::string risk;
  std::optional<bool> approvable;
  bool person_approved = false;
  bool dismissed = false;
  std::string approve_error;
  // Background tasks, subagents and processes.
  std::string task_id;
  int64_t started_at = 0;
  std::optional<int64_t> exit_code;
  std::string activity;
  std::string agent_type;
  int64_t depth = 0;
  std::string status;
  int64_t tokens = 0;
  int64_t duration_ms = 0;
  int64_t tool_uses = 0;
  std::string last_tool;
  std::vector<WorkflowPhase> phases;
  std::vector<WorkflowAgent> agents;
  // Usage and turn results.
  int64_t context_used = 0;
  int64_t context_size = 0;
  std::optional<double> cost_usd;
  int64_t cache_expires_at = 0;
  std::string cache_source;
  std::optional<double> cache_hit_ratio;
  int64_t reasoning_tokens = 0;
  std::string stop_reason;
  Box<TurnUsage> usage;
  std::vector<ModelUsage> model_usage;
  std::optional<bool> is_error;
  Box<PoolOut> pool_out;  // in-process
  std::optional<int64_t> first_output_ms;
  Box<TurnSpeed> speed;
  std::string interrupted_by;
  std::chrono::milliseconds cache_ttl{0};  // in-process
  // Switches and errors.
  std::string mode;
  std::string level;
  std::string message;
  std::optional<bool> fatal;
  Box<SandboxSetupFailure> sandbox_setup;
  std::string capacity_recovery_id;
  // Retries.
  std::string retry_id;
  uint64_t retry_revision = 0;
  std::string retry_turn_id;
  std::string retry_status;
  int64_t retry_first_seen_at = 0;
  std::optional<uint64_t> retry_attempt;
  std::optional<uint64_t> retry_max;
  std::optional<int64_t> retry_first_attempt_at;
  std::optional<int64_t> retry_next_at;
  Box<CapacityRecovery> capacity_recovery;  // in-process
  // Cards, schedules and MCP servers.
  std::string card;
  int64_t wake_at = 0;
  std::string schedule_id;
  std::string occurrence;
  std::string phase;
  std::string mcp_server;  // key "server"
  std::string mcp_state;   // key "state"
  // Plug-in approval and unlock cards.
  std::string plugin;
  std::map<std::string, json::Raw> arguments;
  std::string command_line;
  std::vector<PreviewField> fields;
  std::string action_label;
  std::string reason;
  std::string workspace_id;
  std::string workspace_name;
  std::string provider;
  Box<UnlockField> field;
  std::string decision;
  std::string target_pane;
  std::string needs_scope;
  std::string session_label;
  std::string retry_reason;
  Box<TargetMachine> target_machine;
  Box<SecretSupply> secret_supply;
  Box<RememberLogin> remember_login;
  Box<RememberLogin> read_only;
  Box<HostGrant> host_grant;
  Box<DownloadGrant> download_grant;
  Box<TerminalGrant> terminal_grant;
  Box<SecretGrant> secret_grant;
  Box<BrowserLoginGrant> browser_login_grant;
  std::string always_ask_reason;
  Box<AskControl> ask_control;

  RORARA_JSON_RECORD(Event);
  // Out of line (event_record.cc): an event's copy and destructor are large, and many files
  // copy events.
  Event();
  Event(const Event&);
  Event(Event&&) noexcept;
  Event& operator=(const Event&);
  Event& operator=(Event&&) noexcept;
  ~Event();
  bool operator==(const Event&) const;
};

// An event on the main thread of its conversation: its thread origin is "main", or it has
// neither a thread origin nor a parent tool call.
bool MainConversation(const Event& ev);

// An event with the sequence number the event log gave it. Its JSON is the event's object
// with "seq" first.
struct Entry {
  uint64_t seq = 0;
  Event event;
  RORARA_JSON_RECORD(Entry);
  bool operator==(const Entry&) const = default;
};

// The event's JSON text; Entry's wraps a failure as "agent: encode event: %w".
Result<std::string> EncodeEvent(const Event& ev);
Result<std::string> EncodeEntry(const Entry& entry);
// Reads an event back; on failure the event is left cleared.
Error DecodeEvent(std::string_view text, Event& out);

}  // namespace rorara::agent
