// agent: the agent part of a pane and its store operations (profiles, grants, origins,
// notes, health, turns, updates); calls coordination for the session records a pane keeps.
//
// The agent part of an agent pane: which CLI runs the session and how, what it is doing now,
// its usage and the prompts queued or held for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/box.h"
#include "internal/base/json.h"
#include "internal/state/agent/held_prompt.h"
#include "internal/state/coordination/session_records.h"
#include "internal/state/provider_profile.h"

namespace rorara::state {

struct TokenParts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;
  int64_t cache_read = 0;
  bool Zero() const { return input == 0 && output == 0 && cache_write == 0 && cache_read == 0; }
  void Add(const TokenParts& o) {
    input += o.input;
    output += o.output;
    cache_write += o.cache_write;
    cache_read += o.cache_read;
  }
  RORARA_JSON_RECORD(TokenParts);
  bool operator==(const TokenParts&) const = default;
};

struct ModelTokenParts : TokenParts {
  std::string model;
  int64_t turns = 0;
  RORARA_JSON_RECORD(ModelTokenParts);
  bool operator==(const ModelTokenParts&) const = default;
};

// Speed totals of a session.
struct SpeedSums {
  int64_t output_tokens = 0;
  int64_t generation_ms = 0;
  int64_t ttft_total_ms = 0;
  int64_t ttft_requests = 0;
  int64_t turns = 0;
  RORARA_JSON_RECORD(SpeedSums);
  bool operator==(const SpeedSums&) const = default;
};

struct ModelTurnTokens {
  std::string model;
  TokenParts parts;
};

// The output-speed sample of one finished turn.
struct SpeedTurn {
  std::string session;
  std::string model;
  std::string profile;
  std::string machine;
  int64_t output_tokens = 0;
  int64_t generation_ms = 0;
  int64_t ttft_ms = 0;  // time to first token per request
  int64_t requests = 0;
};

// The usage of one finished turn; handed to the accounting, never on the wire.
struct TurnTokens {
  std::string model;
  TokenParts parts;
  std::vector<ModelTurnTokens> by_model;
  std::optional<SpeedTurn> speed;
  bool replied = false;  // the turn answered an incoming message
};

// Token counts by kind, by model (at most 15 named rows and one unnamed) and by sub-agents.
struct TokenSplit : TokenParts {
  std::vector<ModelTokenParts> by_model;
  std::optional<TokenParts> subagents;
  static constexpr int kMaxNamedModels = 15;
  // Adds one finished turn.
  void Record(const TurnTokens& turn);
  RORARA_JSON_RECORD(TokenSplit);
  bool operator==(const TokenSplit&) const = default;

 private:
  void RecordModel(const std::string& model, const TokenParts& parts);
};

// HeldSkill, HeldPrompt and SameHeld are in held_prompt.h.

struct QueuedPrompt {
  std::string id;
  std::string text;
  int64_t images = 0;
  std::vector<HeldSkill> skills;
  std::string origin;
  RORARA_JSON_RECORD(QueuedPrompt);
  bool operator==(const QueuedPrompt&) const = default;
};

// A stall verdict: status "possibly_stalled", the last sign of life it is based on, and why
// the longer silence limit applied (empty for the base limit).
struct AgentHealth {
  std::string status;
  int64_t last_activity_at = 0;
  std::string quiet;
  RORARA_JSON_RECORD(AgentHealth);
  bool operator==(const AgentHealth&) const = default;
};

struct AgentPoolOut {
  std::string reason;
  std::string window;
  int64_t resets_at = 0;
  RORARA_JSON_RECORD(AgentPoolOut);
  bool operator==(const AgentPoolOut&) const = default;
};

struct AgentCapacityRecovery {
  std::string id;
  std::string state;
  RORARA_JSON_RECORD(AgentCapacityRecovery);
  bool operator==(const AgentCapacityRecovery&) const = default;
};

struct AgentBackground {
  int64_t scripts = 0;
  int64_t subagents = 0;
  RORARA_JSON_RECORD(AgentBackground);
  bool operator==(const AgentBackground&) const = default;
};

// ---- The pending plug-in call card ---------------------------------------------------------

struct CallField {
  std::string label;
  std::string value;
  RORARA_JSON_RECORD(CallField);
  bool operator==(const CallField&) const = default;
};

struct GrantTarget {
  std::string host;
  std::string source;
  std::string target;
  RORARA_JSON_RECORD(GrantTarget);
  bool operator==(const GrantTarget&) const = default;
};

struct HostGrantCard {
  std::string host, source, target;
  bool sudo = false;
  bool root_equivalent = false;
  RORARA_JSON_RECORD(HostGrantCard);
  bool operator==(const HostGrantCard&) const = default;
};

struct DownloadGrantCard {
  std::string host, source, target, folder;
  bool replace = false;
  bool sensitive = false;
  RORARA_JSON_RECORD(DownloadGrantCard);
  bool operator==(const DownloadGrantCard&) const = default;
};

struct TerminalGrantCard {
  std::string workspace_id;
  RORARA_JSON_RECORD(TerminalGrantCard);
  bool operator==(const TerminalGrantCard&) const = default;
};

struct SecretGrantCard {
  std::string workspace_id, source, entry, secret, prompt;
  RORARA_JSON_RECORD(SecretGrantCard);
  bool operator==(const SecretGrantCard&) const = default;
};

struct BrowserLoginGrantCard {
  std::string workspace_id, source, entry, origin, deliver;
  bool totp = false;
  std::string username_selector, password_selector, submit_selector, success;
  RORARA_JSON_RECORD(BrowserLoginGrantCard);
  bool operator==(const BrowserLoginGrantCard&) const = default;
};

struct AskControl {
  std::string kind, host, key;
  RORARA_JSON_RECORD(AskControl);
  bool operator==(const AskControl&) const = default;
};

struct CallInputField {
  std::string key, title;
  bool secret = false;
  std::string detail;
  bool confirm = false;
  RORARA_JSON_RECORD(CallInputField);
  bool operator==(const CallInputField&) const = default;
};

struct TargetMachine {
  std::string machine_id, name;
  RORARA_JSON_RECORD(TargetMachine);
  bool operator==(const TargetMachine&) const = default;
};

struct SecretSupply {
  std::string source, entry, field;
  RORARA_JSON_RECORD(SecretSupply);
  bool operator==(const SecretSupply&) const = default;
};

// A plug-in call that waits for a person's decision: the card a client shows. JSON values
// are immutable text, so copying the record copies the arguments deeply.
struct PendingPluginCall {
  std::string kind;
  std::string request_id;
  std::string plugin;
  std::string tool;
  std::optional<json::Raw> arguments;  // a JSON object
  std::string command_line;
  std::vector<CallField> fields;
  std::string action_label;
  std::vector<std::string> decisions;
  std::string reason;
  std::string workspace_id;
  std::string workspace_name;
  std::string provider;
  std::string target_pane;
  std::string needs_scope;
  std::string session_label;
  std::optional<GrantTarget> remember_login;
  std::optional<GrantTarget> read_only;
  std::optional<HostGrantCard> host_grant;
  std::optional<DownloadGrantCard> download_grant;
  std::optional<TerminalGrantCard> terminal_grant;
  std::optional<SecretGrantCard> secret_grant;
  std::optional<BrowserLoginGrantCard> browser_login_grant;
  std::string always_ask_reason;
  std::optional<AskControl> ask_control;
  std::optional<CallInputField> field;
  std::string retry_reason;
  std::optional<TargetMachine> target_machine;
  std::optional<SecretSupply> secret_supply;
  RORARA_JSON_RECORD(PendingPluginCall);
  bool operator==(const PendingPluginCall&) const = default;
};

}  // namespace rorara::state

namespace rorara {
extern template class Box<state::PendingPluginCall>;  // agent.cc
}  // namespace rorara

namespace rorara::state {

// An earlier conversation of the pane.
struct EarlierConversation {
  std::string session_id;
  std::string transcript_cwd;
  int64_t at = 0;
  RORARA_JSON_RECORD(EarlierConversation);
  bool operator==(const EarlierConversation&) const = default;
};

// The agent record. Members without a JSON key are live-only. Value semantics: a copy is
// a deep copy.
struct AgentInfo {
  std::string transcript_cwd;
  std::vector<SessionOrigin> origins;
  std::vector<EarlierConversation> earlier;
  int64_t working_since = 0;
  std::map<std::string, bool> working_permission_waits;
  std::set<std::string> source_action_waits;
  bool source_action_overflow = false;
  std::string waiting_for;
  std::optional<AgentHealth> health;
  std::optional<AgentPoolOut> pool_out;
  std::optional<AgentCapacityRecovery> capacity_recovery;
  int64_t last_stream_activity = 0;
  std::set<std::string> quiet_tasks;
  std::map<std::string, std::string> open_tasks;
  std::optional<AgentBackground> background;
  int64_t incoming_seq = 0;
  std::string vendor;
  std::string model;
  std::optional<ProviderProfile> profile;
  std::string cli_version;
  std::string permission_mode;
  std::string effort;
  std::string speed_mode;
  std::string session_id;
  std::vector<std::string> args;
  bool observed = false;
  std::string turn;
  std::string telemetry_level;
  int64_t cache_expires_at = 0;
  std::string cache_source;
  std::string tool;
  std::vector<QueuedPrompt> queued;
  std::vector<HeldPrompt> held;
  int64_t context_used = 0;
  int64_t context_size = 0;
  std::optional<double> cost_usd;  // always finite
  int64_t tokens = 0;
  int64_t turns = 0;
  int64_t last_active_at = 0;
  std::optional<TokenSplit> token_split;
  std::optional<SpeedSums> speed;
  Box<PendingPluginCall> pending_plugin_call;

  RORARA_JSON_RECORD(AgentInfo);
  bool operator==(const AgentInfo&) const = default;
};

}  // namespace rorara::state

namespace rorara {
extern template class Box<state::AgentInfo>;  // agent.cc
}  // namespace rorara

namespace rorara::state {

// The display form of held prompts: one queued prompt per held one, showing its display text
// when it has one.
std::vector<QueuedPrompt> QueuedFromHeld(const std::vector<HeldPrompt>& held);

// The deep copy of an agent record, with the list rules of the copy (an empty held or
// earlier list comes out absent, which for a value list is simply empty).
AgentInfo CloneAgent(const AgentInfo& a);

}  // namespace rorara::state
