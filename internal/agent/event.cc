#include "internal/agent/event.h"

#include <tuple>

namespace rorara::agent {
namespace {

struct CommandTable {
  static constexpr auto JsonFields() {
    using S = Command;
    return std::make_tuple(json::Field("name", &S::name),
                           json::Field("description", &S::description, json::kOmitEmpty),
                           json::Field("argument_hint", &S::argument_hint, json::kOmitEmpty),
                           json::Field("group", &S::group, json::kOmitEmpty),
                           json::Field("unsupported", &S::unsupported, json::kOmitEmpty));
  }
};

struct ImageMetaTable {
  static constexpr auto JsonFields() {
    using S = ImageMeta;
    return std::make_tuple(json::Field("media_type", &S::media_type),
                           json::Field("bytes", &S::bytes),
                           json::Field("id", &S::id, json::kOmitEmpty),
                           json::Field("width", &S::width, json::kOmitEmpty),
                           json::Field("height", &S::height, json::kOmitEmpty),
                           json::Field("source", &S::source, json::kOmitEmpty),
                           json::Field("name", &S::name, json::kOmitEmpty));
  }
};

struct SessionRefTable {
  static constexpr auto JsonFields() {
    using S = SessionRef;
    return std::make_tuple(
        json::Field("pane_id", &S::pane_id), json::Field("machine_id", &S::machine_id),
        json::Field("title", &S::title), json::Field("vendor", &S::vendor, json::kOmitEmpty));
  }
};

struct SentMessageTable {
  static constexpr auto JsonFields() {
    using S = SentMessage;
    return std::make_tuple(json::Field("id", &S::id), json::Field("to", &S::to),
                           json::Field("message", &S::message), json::Field("outcome", &S::outcome),
                           json::Field("reason", &S::reason, json::kOmitEmpty),
                           json::Field("sent_at", &S::sent_at),
                           json::Field("handed_at", &S::handed_at, json::kOmitEmpty),
                           json::Field("kind", &S::kind, json::kOmitEmpty),
                           json::Field("assignment", &S::assignment, json::kOmitEmpty),
                           json::Field("revision", &S::revision, json::kOmitEmpty));
  }
};

struct BlockTable {
  static constexpr auto JsonFields() {
    using S = Block;
    return std::make_tuple(json::Field("kind", &S::kind),
                           json::Field("text", &S::text, json::kOmitEmpty),
                           json::Field("tokens", &S::tokens, json::kOmitEmpty));
  }
};

struct EventOriginTable {
  static constexpr auto JsonFields() {
    using S = EventOrigin;
    return std::make_tuple(json::Field("kind", &S::kind),
                           json::Field("thread_id", &S::thread_id, json::kOmitEmpty));
  }
};

struct SuggestionTable {
  static constexpr auto JsonFields() {
    using S = Suggestion;
    return std::make_tuple(json::Field("label", &S::label), json::Field("scope", &S::scope));
  }
};

struct QuestionOptionTable {
  static constexpr auto JsonFields() {
    using S = QuestionOption;
    return std::make_tuple(json::Field("label", &S::label),
                           json::Field("description", &S::description, json::kOmitEmpty),
                           json::Field("preview", &S::preview, json::kOmitEmpty));
  }
};

struct QuestionTable {
  static constexpr auto JsonFields() {
    using S = Question;
    return std::make_tuple(json::Field("question", &S::question),
                           json::Field("header", &S::header, json::kOmitEmpty),
                           json::Field("options", &S::options),
                           json::Field("multi_select", &S::multi_select, json::kOmitEmpty),
                           json::Field("other", &S::other, json::kOmitEmpty),
                           json::Field("secret", &S::secret, json::kOmitEmpty));
  }
};

struct WorkflowPhaseTable {
  static constexpr auto JsonFields() {
    using S = WorkflowPhase;
    return std::make_tuple(json::Field("index", &S::index),
                           json::Field("title", &S::title, json::kOmitEmpty));
  }
};

struct WorkflowAgentTable {
  static constexpr auto JsonFields() {
    using S = WorkflowAgent;
    return std::make_tuple(
        json::Field("index", &S::index), json::Field("label", &S::label, json::kOmitEmpty),
        json::Field("phase", &S::phase, json::kOmitEmpty),
        json::Field("agent_id", &S::agent_id, json::kOmitEmpty),
        json::Field("model", &S::model, json::kOmitEmpty), json::Field("state", &S::state),
        json::Field("tokens", &S::tokens, json::kOmitEmpty),
        json::Field("tool_uses", &S::tool_uses, json::kOmitEmpty),
        json::Field("duration_ms", &S::duration_ms, json::kOmitEmpty),
        json::Field("result", &S::result, json::kOmitEmpty));
  }
};

struct TurnUsageTable {
  static constexpr auto JsonFields() {
    using S = TurnUsage;
    return std::make_tuple(
        json::Field("input_tokens", &S::input_tokens, json::kOmitEmpty),
        json::Field("output_tokens", &S::output_tokens, json::kOmitEmpty),
        json::Field("cache_creation_input_tokens", &S::cache_creation_input_tokens,
                    json::kOmitEmpty),
        json::Field("cache_read_input_tokens", &S::cache_read_input_tokens, json::kOmitEmpty),
        json::Field("thinking_tokens", &S::thinking_tokens, json::kOmitEmpty));
  }
};

struct ModelUsageTable {
  static constexpr auto JsonFields() {
    using S = ModelUsage;
    return std::make_tuple(
        json::Field("model", &S::model),
        json::Field("input_tokens", &S::input_tokens, json::kOmitEmpty),
        json::Field("output_tokens", &S::output_tokens, json::kOmitEmpty),
        json::Field("cache_creation_input_tokens", &S::cache_creation_input_tokens,
                    json::kOmitEmpty),
        json::Field("cache_read_input_tokens", &S::cache_read_input_tokens, json::kOmitEmpty),
        json::Field("cost_usd", &S::cost_usd, json::kOmitEmpty));
  }
};

struct TurnSpeedTable {
  static constexpr auto JsonFields() {
    using S = TurnSpeed;
    return std::make_tuple(json::Field("output_tokens", &S::output_tokens, json::kOmitEmpty),
                           json::Field("generation_ms", &S::generation_ms, json::kOmitEmpty),
                           json::Field("ttft_ms", &S::ttft_ms, json::kOmitEmpty),
                           json::Field("requests", &S::requests, json::kOmitEmpty));
  }
};

struct SandboxSetupFailureTable {
  static constexpr auto JsonFields() {
    using S = SandboxSetupFailure;
    return std::make_tuple(json::Field("layer", &S::layer), json::Field("cause", &S::cause),
                           json::Field("machine", &S::machine, json::kOmitEmpty),
                           json::Field("cli_version", &S::cli_version, json::kOmitEmpty),
                           json::Field("recovery", &S::recovery));
  }
};

struct PreviewFieldTable {
  static constexpr auto JsonFields() {
    using S = PreviewField;
    return std::make_tuple(json::Field("label", &S::label), json::Field("value", &S::value));
  }
};

struct UnlockFieldTable {
  static constexpr auto JsonFields() {
    using S = UnlockField;
    return std::make_tuple(json::Field("key", &S::key), json::Field("title", &S::title),
                           json::Field("secret", &S::secret),
                           json::Field("detail", &S::detail, json::kOmitEmpty),
                           json::Field("confirm", &S::confirm, json::kOmitEmpty));
  }
};

struct TargetMachineTable {
  static constexpr auto JsonFields() {
    using S = TargetMachine;
    return std::make_tuple(json::Field("machine_id", &S::machine_id),
                           json::Field("name", &S::name));
  }
};

struct SecretSupplyTable {
  static constexpr auto JsonFields() {
    using S = SecretSupply;
    return std::make_tuple(json::Field("source", &S::source), json::Field("entry", &S::entry),
                           json::Field("field", &S::field));
  }
};

struct RememberLoginTable {
  static constexpr auto JsonFields() {
    using S = RememberLogin;
    return std::make_tuple(json::Field("host", &S::host), json::Field("source", &S::source),
                           json::Field("target", &S::target));
  }
};

struct HostGrantTable {
  static constexpr auto JsonFields() {
    using S = HostGrant;
    return std::make_tuple(json::Field("host", &S::host), json::Field("source", &S::source),
                           json::Field("target", &S::target), json::Field("sudo", &S::sudo),
                           json::Field("root_equivalent", &S::root_equivalent));
  }
};

struct DownloadGrantTable {
  static constexpr auto JsonFields() {
    using S = DownloadGrant;
    return std::make_tuple(json::Field("host", &S::host), json::Field("source", &S::source),
                           json::Field("target", &S::target), json::Field("folder", &S::folder),
                           json::Field("replace", &S::replace),
                           json::Field("sensitive", &S::sensitive));
  }
};

struct TerminalGrantTable {
  static constexpr auto JsonFields() {
    using S = TerminalGrant;
    return std::make_tuple(json::Field("workspace_id", &S::workspace_id));
  }
};

struct SecretGrantTable {
  static constexpr auto JsonFields() {
    using S = SecretGrant;
    return std::make_tuple(json::Field("workspace_id", &S::workspace_id),
                           json::Field("source", &S::source), json::Field("entry", &S::entry),
                           json::Field("secret", &S::secret),
                           json::Field("prompt", &S::prompt, json::kOmitEmpty));
  }
};

struct BrowserLoginGrantTable {
  static constexpr auto JsonFields() {
    using S = BrowserLoginGrant;
    return std::make_tuple(
        json::Field("workspace_id", &S::workspace_id), json::Field("source", &S::source),
        json::Field("entry", &S::entry), json::Field("origin", &S::origin),
        json::Field("deliver", &S::deliver), json::Field("totp", &S::totp),
        json::Field("username_selector", &S::username_selector, json::kOmitEmpty),
        json::Field("password_selector", &S::password_selector, json::kOmitEmpty),
        json::Field("submit_selector", &S::submit_selector, json::kOmitEmpty),
        json::Field("success", &S::success, json::kOmitEmpty));
  }
};

struct AskControlTable {
  static constexpr auto JsonFields() {
    using S = AskControl;
    return std::make_tuple(json::Field("kind", &S::kind),
                           json::Field("host", &S::host, json::kOmitEmpty),
                           json::Field("key", &S::key, json::kOmitEmpty));
  }
};

// Every serialised key of the event in field order, except "origin".
struct EventTable {
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("type", &Event::type), json::Field("at", &Event::at),
        json::Field("session_id", &Event::session_id, json::kOmitEmpty),
        json::Field("model", &Event::model, json::kOmitEmpty),
        json::Field("cwd", &Event::cwd, json::kOmitEmpty),
        json::Field("cli_version", &Event::cli_version, json::kOmitEmpty),
        json::Field("commands", &Event::commands, json::kOmitEmpty),
        json::Field("warnings", &Event::warnings, json::kOmitEmpty),
        json::Field("capabilities", &Event::capabilities, json::kOmitEmpty),
        json::Field("resumed", &Event::resumed, json::kOmitEmpty),
        json::Field("after_daemon_restart", &Event::after_daemon_restart, json::kOmitEmpty),
        json::Field("turn", &Event::turn, json::kOmitEmpty),
        json::Field("text", &Event::text, json::kOmitEmpty),
        json::Field("images", &Event::images, json::kOmitEmpty),
        json::Field("ref", &Event::ref, json::kOmitEmpty),
        json::Field("skills", &Event::skills, json::kOmitEmpty),
        json::Field("steered", &Event::steered, json::kOmitEmpty),
        json::Field("message_id", &Event::message_id, json::kOmitEmpty),
        json::Field("from_session", &Event::from_session, json::kOmitEmpty),
        json::Field("sent", &Event::sent, json::kOmitEmpty),
        json::Field("blocks", &Event::blocks, json::kOmitEmpty),
        json::Field("streaming", &Event::streaming, json::kOmitEmpty),
        json::Field("call_id", &Event::call_id, json::kOmitEmpty),
        json::Field("name", &Event::name, json::kOmitEmpty),
        json::Field("summary", &Event::summary, json::kOmitEmpty),
        json::Field("input", &Event::input, json::kOmitEmpty),
        json::Field("ok", &Event::ok, json::kOmitEmpty),
        json::Field("output", &Event::output, json::kOmitEmpty),
        json::Field("truncated", &Event::truncated, json::kOmitEmpty),
        json::Field("interrupted", &Event::interrupted, json::kOmitEmpty),
        json::Field("outcome", &Event::tool_outcome, json::kOmitEmpty),
        json::Field("parent_tool_use_id", &Event::parent_tool_use_id, json::kOmitEmpty),
        json::Field("request_id", &Event::request_id, json::kOmitEmpty),
        json::Field("tool", &Event::tool, json::kOmitEmpty),
        json::Field("description", &Event::description, json::kOmitEmpty),
        json::Field("suggestions", &Event::suggestions, json::kOmitEmpty),
        json::Field("decisions", &Event::decisions, json::kOmitEmpty),
        json::Field("scope_options", &Event::scope_options, json::kOmitEmpty),
        json::Field("questions", &Event::questions, json::kOmitEmpty),
        json::Field("behavior", &Event::behavior, json::kOmitEmpty),
        json::Field("always", &Event::always, json::kOmitEmpty),
        json::Field("by", &Event::by, json::kOmitEmpty),
        json::Field("review_id", &Event::review_id, json::kOmitEmpty),
        json::Field("detail", &Event::detail, json::kOmitEmpty),
        json::Field("rationale", &Event::rationale, json::kOmitEmpty),
        json::Field("risk", &Event::risk, json::kOmitEmpty),
        json::Field("approvable", &Event::approvable, json::kOmitEmpty),
        json::Field("person_approved", &Event::person_approved, json::kOmitEmpty),
        json::Field("dismissed", &Event::dismissed, json::kOmitEmpty),
        json::Field("approve_error", &Event::approve_error, json::kOmitEmpty),
        json::Field("task_id", &Event::task_id, json::kOmitEmpty),
        json::Field("started_at", &Event::started_at, json::kOmitEmpty),
        json::Field("exit_code", &Event::exit_code, json::kOmitEmpty),
        json::Field("activity", &Event::activity, json::kOmitEmpty),
        json::Field("agent_type", &Event::agent_type, json::kOmitEmpty),
        json::Field("depth", &Event::depth, json::kOmitEmpty),
        json::Field("status", &Event::status, json::kOmitEmpty),
        json::Field("tokens", &Event::tokens, json::kOmitEmpty),
        json::Field("duration_ms", &Event::duration_ms, json::kOmitEmpty),
        json::Field("tool_uses", &Event::tool_uses, json::kOmitEmpty),
        json::Field("last_tool", &Event::last_tool, json::kOmitEmpty),
        json::Field("phases", &Event::phases, json::kOmitEmpty),
        json::Field("agents", &Event::agents, json::kOmitEmpty),
        json::Field("context_used", &Event::context_used, json::kOmitEmpty),
        json::Field("context_size", &Event::context_size, json::kOmitEmpty),
        json::Field("cost_usd", &Event::cost_usd, json::kOmitEmpty),
        json::Field("cache_expires_at", &Event::cache_expires_at, json::kOmitEmpty),
        json::Field("cache_source", &Event::cache_source, json::kOmitEmpty),
        json::Field("cache_hit_ratio", &Event::cache_hit_ratio, json::kOmitEmpty),
        json::Field("reasoning_tokens", &Event::reasoning_tokens, json::kOmitEmpty),
        json::Field("stop_reason", &Event::stop_reason, json::kOmitEmpty),
        json::Field("usage", &Event::usage, json::kOmitEmpty),
        json::Field("model_usage", &Event::model_usage, json::kOmitEmpty),
        json::Field("is_error", &Event::is_error, json::kOmitEmpty),
        json::Field("first_output_ms", &Event::first_output_ms, json::kOmitEmpty),
        json::Field("speed", &Event::speed, json::kOmitEmpty),
        json::Field("interrupted_by", &Event::interrupted_by, json::kOmitEmpty),
        json::Field("mode", &Event::mode, json::kOmitEmpty),
        json::Field("level", &Event::level, json::kOmitEmpty),
        json::Field("message", &Event::message, json::kOmitEmpty),
        json::Field("fatal", &Event::fatal, json::kOmitEmpty),
        json::Field("sandbox_setup", &Event::sandbox_setup, json::kOmitEmpty),
        json::Field("capacity_recovery_id", &Event::capacity_recovery_id, json::kOmitEmpty),
        json::Field("retry_id", &Event::retry_id, json::kOmitEmpty),
        json::Field("retry_revision", &Event::retry_revision, json::kOmitEmpty),
        json::Field("retry_turn_id", &Event::retry_turn_id, json::kOmitEmpty),
        json::Field("retry_status", &Event::retry_status, json::kOmitEmpty),
        json::Field("retry_first_seen_at", &Event::retry_first_seen_at, json::kOmitEmpty),
        json::Field("retry_attempt", &Event::retry_attempt, json::kOmitEmpty),
        json::Field("retry_max", &Event::retry_max, json::kOmitEmpty),
        json::Field("retry_first_attempt_at", &Event::retry_first_attempt_at, json::kOmitEmpty),
        json::Field("retry_next_at", &Event::retry_next_at, json::kOmitEmpty),
        json::Field("card", &Event::card, json::kOmitEmpty),
        json::Field("wake_at", &Event::wake_at, json::kOmitEmpty),
        json::Field("schedule_id", &Event::schedule_id, json::kOmitEmpty),
        json::Field("occurrence", &Event::occurrence, json::kOmitEmpty),
        json::Field("phase", &Event::phase, json::kOmitEmpty),
        json::Field("server", &Event::mcp_server, json::kOmitEmpty),
        json::Field("state", &Event::mcp_state, json::kOmitEmpty),
        json::Field("plugin", &Event::plugin, json::kOmitEmpty),
        json::Field("arguments", &Event::arguments, json::kOmitEmpty),
        json::Field("command_line", &Event::command_line, json::kOmitEmpty),
        json::Field("fields", &Event::fields, json::kOmitEmpty),
        json::Field("action_label", &Event::action_label, json::kOmitEmpty),
        json::Field("reason", &Event::reason, json::kOmitEmpty),
        json::Field("workspace_id", &Event::workspace_id, json::kOmitEmpty),
        json::Field("workspace_name", &Event::workspace_name, json::kOmitEmpty),
        json::Field("provider", &Event::provider, json::kOmitEmpty),
        json::Field("field", &Event::field, json::kOmitEmpty),
        json::Field("decision", &Event::decision, json::kOmitEmpty),
        json::Field("target_pane", &Event::target_pane, json::kOmitEmpty),
        json::Field("needs_scope", &Event::needs_scope, json::kOmitEmpty),
        json::Field("session_label", &Event::session_label, json::kOmitEmpty),
        json::Field("retry_reason", &Event::retry_reason, json::kOmitEmpty),
        json::Field("target_machine", &Event::target_machine, json::kOmitEmpty),
        json::Field("secret_supply", &Event::secret_supply, json::kOmitEmpty),
        json::Field("remember_login", &Event::remember_login, json::kOmitEmpty),
        json::Field("read_only", &Event::read_only, json::kOmitEmpty),
        json::Field("host_grant", &Event::host_grant, json::kOmitEmpty),
        json::Field("download_grant", &Event::download_grant, json::kOmitEmpty),
        json::Field("terminal_grant", &Event::terminal_grant, json::kOmitEmpty),
        json::Field("secret_grant", &Event::secret_grant, json::kOmitEmpty),
        json::Field("browser_login_grant", &Event::browser_login_grant, json::kOmitEmpty),
        json::Field("always_ask_reason", &Event::always_ask_reason, json::kOmitEmpty),
        json::Field("ask_control", &Event::ask_control, json::kOmitEmpty));
  }
};

// What an event's own decoding reads besides the table: "origin" kept raw.
struct OriginOnly {
  json::Raw origin;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("origin", &OriginOnly::origin, json::kOmitEmpty));
  }
};

Error EncodeEventMembers(json::Writer& w, const Event& ev) {
  RETURN_IF_ERROR(json::EncodeMembersWith<EventTable>(w, ev));
  // "origin" belongs to the record around the wire record, so it comes last.
  if (ev.thread_origin) {
    w.Key("origin");
    return json::EncodeInto(w, *ev.thread_origin);
  }
  if (!ev.origin.empty()) {
    w.Key("origin");
    w.String(ev.origin);
  }
  return {};
}

Error DecodeEventMembers(const json::Value& v, Event& out, json::DecodeState& st) {
  out = Event{};
  if (v.IsNull()) return {};
  RETURN_IF_ERROR(json::DecodeWith<EventTable>(v, out, st));
  OriginOnly origin;
  RETURN_IF_ERROR(json::DecodeInto(v, origin, st));
  std::string_view raw = origin.origin.text;
  if (raw.empty() || raw == "null") return {};
  if (raw.front() == '{') {
    out.thread_origin.emplace();
    st.PushKey("origin");
    Error err = json::DecodeInto(v.Find("origin").value(), *out.thread_origin, st);
    st.Pop();
    return err;
  }
  std::optional<json::Value> value = v.Find("origin");
  if (!value->IsString()) {
    st.PushKey("origin");
    st.WrongType(*value, "string");
    st.Pop();
    return {};
  }
  out.origin.assign(value->String());
  return {};
}

}  // namespace

bool MainConversation(const Event& ev) {
  if (ev.thread_origin) return ev.thread_origin->kind == "main";
  return ev.parent_tool_use_id.empty();
}

Result<std::string> EncodeEvent(const Event& ev) { return json::Encode(ev); }

Result<std::string> EncodeEntry(const Entry& entry) {
  Result<std::string> out = json::Encode(entry);
  if (!out.ok()) return Errorf("agent: encode event: {}", out.error());
  return out;
}

Error DecodeEvent(std::string_view text, Event& out) {
  Error err = json::Decode(text, out);
  if (err) out = Event{};
  return err;
}

}  // namespace rorara::agent

using rorara::agent::Entry;
using rorara::agent::Event;

RORARA_JSON_TABLE(rorara::agent::Command, rorara::agent::CommandTable)
RORARA_JSON_TABLE(rorara::agent::ImageMeta, rorara::agent::ImageMetaTable)
RORARA_JSON_TABLE(rorara::agent::SessionRef, rorara::agent::SessionRefTable)
RORARA_JSON_TABLE(rorara::agent::SentMessage, rorara::agent::SentMessageTable)
RORARA_JSON_TABLE(rorara::agent::Block, rorara::agent::BlockTable)
RORARA_JSON_TABLE(rorara::agent::EventOrigin, rorara::agent::EventOriginTable)
RORARA_JSON_TABLE(rorara::agent::Suggestion, rorara::agent::SuggestionTable)
RORARA_JSON_TABLE(rorara::agent::QuestionOption, rorara::agent::QuestionOptionTable)
RORARA_JSON_TABLE(rorara::agent::Question, rorara::agent::QuestionTable)
RORARA_JSON_TABLE(rorara::agent::WorkflowPhase, rorara::agent::WorkflowPhaseTable)
RORARA_JSON_TABLE(rorara::agent::WorkflowAgent, rorara::agent::WorkflowAgentTable)
RORARA_JSON_TABLE(rorara::agent::TurnUsage, rorara::agent::TurnUsageTable)
RORARA_JSON_TABLE(rorara::agent::ModelUsage, rorara::agent::ModelUsageTable)
RORARA_JSON_TABLE(rorara::agent::TurnSpeed, rorara::agent::TurnSpeedTable)
RORARA_JSON_TABLE(rorara::agent::SandboxSetupFailure, rorara::agent::SandboxSetupFailureTable)
RORARA_JSON_TABLE(rorara::agent::PreviewField, rorara::agent::PreviewFieldTable)
RORARA_JSON_TABLE(rorara::agent::UnlockField, rorara::agent::UnlockFieldTable)
RORARA_JSON_TABLE(rorara::agent::TargetMachine, rorara::agent::TargetMachineTable)
RORARA_JSON_TABLE(rorara::agent::SecretSupply, rorara::agent::SecretSupplyTable)
RORARA_JSON_TABLE(rorara::agent::RememberLogin, rorara::agent::RememberLoginTable)
RORARA_JSON_TABLE(rorara::agent::HostGrant, rorara::agent::HostGrantTable)
RORARA_JSON_TABLE(rorara::agent::DownloadGrant, rorara::agent::DownloadGrantTable)
RORARA_JSON_TABLE(rorara::agent::TerminalGrant, rorara::agent::TerminalGrantTable)
RORARA_JSON_TABLE(rorara::agent::SecretGrant, rorara::agent::SecretGrantTable)
RORARA_JSON_TABLE(rorara::agent::BrowserLoginGrant, rorara::agent::BrowserLoginGrantTable)
RORARA_JSON_TABLE(rorara::agent::AskControl, rorara::agent::AskControlTable)

rorara::Error rorara::json::Codec<Event>::Encode(Writer& w, const Event& v) {
  w.BeginObject();
  RETURN_IF_ERROR(rorara::agent::EncodeEventMembers(w, v));
  w.EndObject();
  return {};
}

rorara::Error rorara::json::Codec<Event>::Decode(const Value& v, Event& out, DecodeState& st) {
  Error err = rorara::agent::DecodeEventMembers(v, out, st);
  if (err) out = Event{};
  return err;
}

// "seq" first, then the event's own keys.
rorara::Error rorara::json::Codec<Entry>::Encode(Writer& w, const Entry& v) {
  w.BeginObject();
  w.Key("seq");
  w.Uint(v.seq);
  RETURN_IF_ERROR(rorara::agent::EncodeEventMembers(w, v.event));
  w.EndObject();
  return {};
}

rorara::Error rorara::json::Codec<Entry>::Decode(const Value& v, Entry& out, DecodeState& st) {
  out.seq = 0;
  if (std::optional<Value> seq = v.Find("seq")) {
    st.PushKey("seq");
    Error err = DecodeInto(*seq, out.seq, st);
    st.Pop();
    RETURN_IF_ERROR(err);
  }
  return rorara::agent::DecodeEventMembers(v, out.event, st);
}
