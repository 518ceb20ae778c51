// The agent part of an agent pane: which CLI runs the session and how, what it is doing now,
// its usage and the prompts queued or held for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json.h"
#include "internal/state/box.h"
#include "internal/state/records.h"
#include "internal/state/settings.h"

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
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("input", &TokenParts::input, json::kOmitEmpty),
                           json::Field("output", &TokenParts::output, json::kOmitEmpty),
                           json::Field("cache_write", &TokenParts::cache_write, json::kOmitEmpty),
                           json::Field("cache_read", &TokenParts::cache_read, json::kOmitEmpty));
  }
  bool operator==(const TokenParts&) const = default;
};

struct ModelTokenParts : TokenParts {
  std::string model;
  int64_t turns = 0;
  static constexpr auto JsonFields() {
    using S = ModelTokenParts;
    return std::make_tuple(
        json::Field("model", &S::model),
        json::Field("input", Up<S>(&TokenParts::input), json::kOmitEmpty),
        json::Field("output", Up<S>(&TokenParts::output), json::kOmitEmpty),
        json::Field("cache_write", Up<S>(&TokenParts::cache_write), json::kOmitEmpty),
        json::Field("cache_read", Up<S>(&TokenParts::cache_read), json::kOmitEmpty),
        json::Field("turns", &S::turns, json::kOmitEmpty));
  }
  bool operator==(const ModelTokenParts&) const = default;
};

// Speed totals of a session.
struct SpeedSums {
  int64_t output_tokens = 0;
  int64_t generation_ms = 0;
  int64_t ttft_total_ms = 0;
  int64_t ttft_requests = 0;
  int64_t turns = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("output_tokens", &SpeedSums::output_tokens),
        json::Field("generation_ms", &SpeedSums::generation_ms),
        json::Field("ttft_total_ms", &SpeedSums::ttft_total_ms, json::kOmitEmpty),
        json::Field("ttft_requests", &SpeedSums::ttft_requests, json::kOmitEmpty),
        json::Field("turns", &SpeedSums::turns));
  }
  bool operator==(const SpeedSums&) const = default;
};

struct ModelTurnTokens {
  std::string model;
  TokenParts parts;
};

// The usage of one finished turn; handed to the accounting, never on the wire.
struct TurnTokens {
  std::string model;
  TokenParts parts;
  std::vector<ModelTurnTokens> by_model;
  std::optional<SpeedSums> speed;
  bool replied = false;
};

// Token counts by kind, by model (at most 15 named rows and one unnamed) and by sub-agents.
struct TokenSplit : TokenParts {
  std::vector<ModelTokenParts> by_model;
  std::optional<TokenParts> subagents;
  static constexpr int kMaxNamedModels = 15;
  // Adds one finished turn.
  void Record(const TurnTokens& turn);
  static constexpr auto JsonFields() {
    using S = TokenSplit;
    return std::make_tuple(
        json::Field("input", Up<S>(&TokenParts::input), json::kOmitEmpty),
        json::Field("output", Up<S>(&TokenParts::output), json::kOmitEmpty),
        json::Field("cache_write", Up<S>(&TokenParts::cache_write), json::kOmitEmpty),
        json::Field("cache_read", Up<S>(&TokenParts::cache_read), json::kOmitEmpty),
        json::Field("by_model", &S::by_model, json::kOmitEmpty),
        json::Field("subagents", &S::subagents, json::kOmitEmpty));
  }
  bool operator==(const TokenSplit&) const = default;

 private:
  void RecordModel(const std::string& model, const TokenParts& parts);
};

struct HeldSkill {
  std::string name;
  bool bundled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &HeldSkill::name),
                           json::Field("bundled", &HeldSkill::bundled, json::kOmitEmpty));
  }
  bool operator==(const HeldSkill&) const = default;
};

// A prompt held until it can be delivered; kept in the state file.
struct HeldPrompt {
  std::string id;
  std::string text;
  int64_t images = 0;
  std::string ref;
  std::vector<HeldSkill> skills;
  bool steer = false;
  std::string display;
  std::string origin;
  std::string sent_id;
  bool fresh = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &HeldPrompt::id),
                           json::Field("text", &HeldPrompt::text),
                           json::Field("images", &HeldPrompt::images, json::kOmitEmpty),
                           json::Field("ref", &HeldPrompt::ref, json::kOmitEmpty),
                           json::Field("skills", &HeldPrompt::skills, json::kOmitEmpty),
                           json::Field("steer", &HeldPrompt::steer, json::kOmitEmpty),
                           json::Field("display", &HeldPrompt::display, json::kOmitEmpty),
                           json::Field("origin", &HeldPrompt::origin, json::kOmitEmpty),
                           json::Field("sent_id", &HeldPrompt::sent_id, json::kOmitEmpty),
                           json::Field("fresh", &HeldPrompt::fresh, json::kOmitEmpty));
  }
  bool operator==(const HeldPrompt&) const = default;
};

// Whether two held lists are the same for delivery: display texts are not compared.
bool SameHeld(const std::vector<HeldPrompt>& a, const std::vector<HeldPrompt>& b);

struct QueuedPrompt {
  std::string id;
  std::string text;
  int64_t images = 0;
  std::vector<HeldSkill> skills;
  std::string origin;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &QueuedPrompt::id),
                           json::Field("text", &QueuedPrompt::text),
                           json::Field("images", &QueuedPrompt::images, json::kOmitEmpty),
                           json::Field("skills", &QueuedPrompt::skills, json::kOmitEmpty),
                           json::Field("origin", &QueuedPrompt::origin, json::kOmitEmpty));
  }
  bool operator==(const QueuedPrompt&) const = default;
};

struct AgentHealth {
  std::string status;
  int64_t last_activity_at = 0;
  bool quiet = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("status", &AgentHealth::status),
                           json::Field("last_activity_at", &AgentHealth::last_activity_at),
                           json::Field("quiet", &AgentHealth::quiet, json::kOmitEmpty));
  }
  bool operator==(const AgentHealth&) const = default;
};

struct AgentPoolOut {
  std::string reason;
  std::string window;
  int64_t resets_at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("reason", &AgentPoolOut::reason),
                           json::Field("window", &AgentPoolOut::window, json::kOmitEmpty),
                           json::Field("resets_at", &AgentPoolOut::resets_at, json::kOmitEmpty));
  }
  bool operator==(const AgentPoolOut&) const = default;
};

struct AgentCapacityRecovery {
  std::string id;
  std::string state;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &AgentCapacityRecovery::id),
                           json::Field("state", &AgentCapacityRecovery::state));
  }
  bool operator==(const AgentCapacityRecovery&) const = default;
};

struct AgentBackground {
  int64_t scripts = 0;
  int64_t subagents = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("scripts", &AgentBackground::scripts, json::kOmitEmpty),
                           json::Field("subagents", &AgentBackground::subagents, json::kOmitEmpty));
  }
  bool operator==(const AgentBackground&) const = default;
};

// ---- The pending plug-in call card ---------------------------------------------------------

struct CallField {
  std::string label;
  std::string value;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("label", &CallField::label),
                           json::Field("value", &CallField::value));
  }
  bool operator==(const CallField&) const = default;
};

struct GrantTarget {
  std::string host;
  std::string source;
  std::string target;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &GrantTarget::host),
                           json::Field("source", &GrantTarget::source),
                           json::Field("target", &GrantTarget::target));
  }
  bool operator==(const GrantTarget&) const = default;
};

struct HostGrantCard {
  std::string host, source, target;
  bool sudo = false;
  bool root_equivalent = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("host", &HostGrantCard::host), json::Field("source", &HostGrantCard::source),
        json::Field("target", &HostGrantCard::target), json::Field("sudo", &HostGrantCard::sudo),
        json::Field("root_equivalent", &HostGrantCard::root_equivalent));
  }
  bool operator==(const HostGrantCard&) const = default;
};

struct DownloadGrantCard {
  std::string host, source, target, folder;
  bool replace = false;
  bool sensitive = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &DownloadGrantCard::host),
                           json::Field("source", &DownloadGrantCard::source),
                           json::Field("target", &DownloadGrantCard::target),
                           json::Field("folder", &DownloadGrantCard::folder),
                           json::Field("replace", &DownloadGrantCard::replace),
                           json::Field("sensitive", &DownloadGrantCard::sensitive));
  }
  bool operator==(const DownloadGrantCard&) const = default;
};

struct TerminalGrantCard {
  std::string workspace_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace_id", &TerminalGrantCard::workspace_id));
  }
  bool operator==(const TerminalGrantCard&) const = default;
};

struct SecretGrantCard {
  std::string workspace_id, source, entry, secret, prompt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace_id", &SecretGrantCard::workspace_id),
                           json::Field("source", &SecretGrantCard::source),
                           json::Field("entry", &SecretGrantCard::entry),
                           json::Field("secret", &SecretGrantCard::secret),
                           json::Field("prompt", &SecretGrantCard::prompt, json::kOmitEmpty));
  }
  bool operator==(const SecretGrantCard&) const = default;
};

struct BrowserLoginGrantCard {
  std::string workspace_id, source, entry, origin, deliver;
  bool totp = false;
  std::string username_selector, password_selector, submit_selector, success;
  static constexpr auto JsonFields() {
    using S = BrowserLoginGrantCard;
    return std::make_tuple(
        json::Field("workspace_id", &S::workspace_id), json::Field("source", &S::source),
        json::Field("entry", &S::entry), json::Field("origin", &S::origin),
        json::Field("deliver", &S::deliver), json::Field("totp", &S::totp),
        json::Field("username_selector", &S::username_selector, json::kOmitEmpty),
        json::Field("password_selector", &S::password_selector, json::kOmitEmpty),
        json::Field("submit_selector", &S::submit_selector, json::kOmitEmpty),
        json::Field("success", &S::success, json::kOmitEmpty));
  }
  bool operator==(const BrowserLoginGrantCard&) const = default;
};

struct AskControl {
  std::string kind, host, key;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("kind", &AskControl::kind),
                           json::Field("host", &AskControl::host, json::kOmitEmpty),
                           json::Field("key", &AskControl::key, json::kOmitEmpty));
  }
  bool operator==(const AskControl&) const = default;
};

struct CallInputField {
  std::string key, title;
  bool secret = false;
  std::string detail;
  bool confirm = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("key", &CallInputField::key),
                           json::Field("title", &CallInputField::title),
                           json::Field("secret", &CallInputField::secret),
                           json::Field("detail", &CallInputField::detail, json::kOmitEmpty),
                           json::Field("confirm", &CallInputField::confirm, json::kOmitEmpty));
  }
  bool operator==(const CallInputField&) const = default;
};

struct TargetMachine {
  std::string machine_id, name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("machine_id", &TargetMachine::machine_id),
                           json::Field("name", &TargetMachine::name));
  }
  bool operator==(const TargetMachine&) const = default;
};

struct SecretSupply {
  std::string source, entry, field;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("source", &SecretSupply::source),
                           json::Field("entry", &SecretSupply::entry),
                           json::Field("field", &SecretSupply::field));
  }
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
  static constexpr auto JsonFields() {
    using S = PendingPluginCall;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("kind", &S::kind), json::Field("request_id", &S::request_id),
        json::Field("plugin", &S::plugin), json::Field("tool", &S::tool),
        json::Field("arguments", &S::arguments, O),
        json::Field("command_line", &S::command_line, O), json::Field("fields", &S::fields, O),
        json::Field("action_label", &S::action_label, O),
        json::Field("decisions", &S::decisions, O), json::Field("reason", &S::reason, O),
        json::Field("workspace_id", &S::workspace_id, O),
        json::Field("workspace_name", &S::workspace_name, O),
        json::Field("provider", &S::provider, O), json::Field("target_pane", &S::target_pane, O),
        json::Field("needs_scope", &S::needs_scope, O),
        json::Field("session_label", &S::session_label, O),
        json::Field("remember_login", &S::remember_login, O),
        json::Field("read_only", &S::read_only, O), json::Field("host_grant", &S::host_grant, O),
        json::Field("download_grant", &S::download_grant, O),
        json::Field("terminal_grant", &S::terminal_grant, O),
        json::Field("secret_grant", &S::secret_grant, O),
        json::Field("browser_login_grant", &S::browser_login_grant, O),
        json::Field("always_ask_reason", &S::always_ask_reason, O),
        json::Field("ask_control", &S::ask_control, O), json::Field("field", &S::field, O),
        json::Field("retry_reason", &S::retry_reason, O),
        json::Field("target_machine", &S::target_machine, O),
        json::Field("secret_supply", &S::secret_supply, O));
  }
  bool operator==(const PendingPluginCall&) const = default;
};

// An earlier conversation of the pane.
struct EarlierConversation {
  std::string session_id;
  std::string transcript_cwd;
  int64_t at = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("session_id", &EarlierConversation::session_id),
        json::Field("transcript_cwd", &EarlierConversation::transcript_cwd, json::kOmitEmpty),
        json::Field("at", &EarlierConversation::at, json::kOmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    using S = AgentInfo;
    constexpr auto O = json::kOmitEmpty;
    return std::make_tuple(
        json::Field("working_since", &S::working_since, O),
        json::Field("waiting_for", &S::waiting_for, O), json::Field("health", &S::health, O),
        json::Field("pool_out", &S::pool_out, O),
        json::Field("capacity_recovery", &S::capacity_recovery, O),
        json::Field("background", &S::background, O),
        json::Field("incoming_seq", &S::incoming_seq, O), json::Field("vendor", &S::vendor),
        json::Field("model", &S::model, O), json::Field("profile", &S::profile, O),
        json::Field("cli_version", &S::cli_version, O),
        json::Field("permission_mode", &S::permission_mode, O),
        json::Field("effort", &S::effort, O), json::Field("speed_mode", &S::speed_mode, O),
        json::Field("session_id", &S::session_id, O), json::Field("args", &S::args, O),
        json::Field("observed", &S::observed, O), json::Field("turn", &S::turn, O),
        json::Field("telemetry_level", &S::telemetry_level, O),
        json::Field("cache_expires_at", &S::cache_expires_at, O),
        json::Field("cache_source", &S::cache_source, O), json::Field("tool", &S::tool, O),
        json::Field("queued", &S::queued, O), json::Field("context_used", &S::context_used, O),
        json::Field("context_size", &S::context_size, O), json::Field("cost_usd", &S::cost_usd, O),
        json::Field("tokens", &S::tokens, O), json::Field("turns", &S::turns, O),
        json::Field("last_active_at", &S::last_active_at, O),
        json::Field("token_split", &S::token_split, O), json::Field("speed", &S::speed, O),
        json::Field("pending_plugin_call", &S::pending_plugin_call, O));
  }
  bool operator==(const AgentInfo&) const = default;
};

// The deep copy of an agent record, with the list rules of the copy (an empty held or
// earlier list comes out absent, which for a value list is simply empty).
AgentInfo CloneAgent(const AgentInfo& a);

}  // namespace rorara::state
