#include "internal/agent/event.h"

#include <tuple>

namespace rorara::agent {
namespace {

// Every serialised key of the event in field order, except "origin".
constexpr auto kEventFields = std::make_tuple(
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

// What an event's own decoding reads besides the table: "origin" kept raw.
struct OriginOnly {
  json::Raw origin;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("origin", &OriginOnly::origin, json::kOmitEmpty));
  }
};

Error EncodeEventMembers(json::Writer& w, const Event& ev) {
  RETURN_IF_ERROR((json::detail::EncodeMembers<Event, kEventFields>(w, ev)));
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
  RETURN_IF_ERROR((json::detail::DecodeRecord<Event, kEventFields>(v, out, st)));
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

RORARA_JSON_FIELDS(Command, json::Field("name", &S::name),
                   json::Field("description", &S::description, json::kOmitEmpty),
                   json::Field("argument_hint", &S::argument_hint, json::kOmitEmpty),
                   json::Field("group", &S::group, json::kOmitEmpty),
                   json::Field("unsupported", &S::unsupported, json::kOmitEmpty));

RORARA_JSON_FIELDS(ImageMeta, json::Field("media_type", &S::media_type),
                   json::Field("bytes", &S::bytes), json::Field("id", &S::id, json::kOmitEmpty),
                   json::Field("width", &S::width, json::kOmitEmpty),
                   json::Field("height", &S::height, json::kOmitEmpty),
                   json::Field("source", &S::source, json::kOmitEmpty),
                   json::Field("name", &S::name, json::kOmitEmpty));

RORARA_JSON_FIELDS(SessionRef, json::Field("pane_id", &S::pane_id),
                   json::Field("machine_id", &S::machine_id), json::Field("title", &S::title),
                   json::Field("vendor", &S::vendor, json::kOmitEmpty));

RORARA_JSON_FIELDS(SentMessage, json::Field("id", &S::id), json::Field("to", &S::to),
                   json::Field("message", &S::message), json::Field("outcome", &S::outcome),
                   json::Field("reason", &S::reason, json::kOmitEmpty),
                   json::Field("sent_at", &S::sent_at),
                   json::Field("handed_at", &S::handed_at, json::kOmitEmpty),
                   json::Field("kind", &S::kind, json::kOmitEmpty),
                   json::Field("assignment", &S::assignment, json::kOmitEmpty),
                   json::Field("revision", &S::revision, json::kOmitEmpty));

RORARA_JSON_FIELDS(Block, json::Field("kind", &S::kind),
                   json::Field("text", &S::text, json::kOmitEmpty),
                   json::Field("tokens", &S::tokens, json::kOmitEmpty));

RORARA_JSON_FIELDS(EventOrigin, json::Field("kind", &S::kind),
                   json::Field("thread_id", &S::thread_id, json::kOmitEmpty));

RORARA_JSON_FIELDS(Suggestion, json::Field("label", &S::label), json::Field("scope", &S::scope));

RORARA_JSON_FIELDS(QuestionOption, json::Field("label", &S::label),
                   json::Field("description", &S::description, json::kOmitEmpty),
                   json::Field("preview", &S::preview, json::kOmitEmpty));

RORARA_JSON_FIELDS(Question, json::Field("question", &S::question),
                   json::Field("header", &S::header, json::kOmitEmpty),
                   json::Field("options", &S::options),
                   json::Field("multi_select", &S::multi_select, json::kOmitEmpty),
                   json::Field("other", &S::other, json::kOmitEmpty),
                   json::Field("secret", &S::secret, json::kOmitEmpty));

RORARA_JSON_FIELDS(WorkflowPhase, json::Field("index", &S::index),
                   json::Field("title", &S::title, json::kOmitEmpty));

RORARA_JSON_FIELDS(WorkflowAgent, json::Field("index", &S::index),
                   json::Field("label", &S::label, json::kOmitEmpty),
                   json::Field("phase", &S::phase, json::kOmitEmpty),
                   json::Field("agent_id", &S::agent_id, json::kOmitEmpty),
                   json::Field("model", &S::model, json::kOmitEmpty),
                   json::Field("state", &S::state),
                   json::Field("tokens", &S::tokens, json::kOmitEmpty),
                   json::Field("tool_uses", &S::tool_uses, json::kOmitEmpty),
                   json::Field("duration_ms", &S::duration_ms, json::kOmitEmpty),
                   json::Field("result", &S::result, json::kOmitEmpty));

RORARA_JSON_FIELDS(TurnUsage, json::Field("input_tokens", &S::input_tokens, json::kOmitEmpty),
                   json::Field("output_tokens", &S::output_tokens, json::kOmitEmpty),
                   json::Field("cache_creation_input_tokens", &S::cache_creation_input_tokens,
                               json::kOmitEmpty),
                   json::Field("cache_read_input_tokens", &S::cache_read_input_tokens,
                               json::kOmitEmpty),
                   json::Field("thinking_tokens", &S::thinking_tokens, json::kOmitEmpty));

RORARA_JSON_FIELDS(ModelUsage, json::Field("model", &S::model),
                   json::Field("input_tokens", &S::input_tokens, json::kOmitEmpty),
                   json::Field("output_tokens", &S::output_tokens, json::kOmitEmpty),
                   json::Field("cache_creation_input_tokens", &S::cache_creation_input_tokens,
                               json::kOmitEmpty),
                   json::Field("cache_read_input_tokens", &S::cache_read_input_tokens,
                               json::kOmitEmpty),
                   json::Field("cost_usd", &S::cost_usd, json::kOmitEmpty));

RORARA_JSON_FIELDS(TurnSpeed, json::Field("output_tokens", &S::output_tokens, json::kOmitEmpty),
                   json::Field("generation_ms", &S::generation_ms, json::kOmitEmpty),
                   json::Field("ttft_ms", &S::ttft_ms, json::kOmitEmpty),
                   json::Field("requests", &S::requests, json::kOmitEmpty));

RORARA_JSON_FIELDS(SandboxSetupFailure, json::Field("layer", &S::layer),
                   json::Field("cause", &S::cause),
                   json::Field("machine", &S::machine, json::kOmitEmpty),
                   json::Field("cli_version", &S::cli_version, json::kOmitEmpty),
                   json::Field("recovery", &S::recovery));

RORARA_JSON_FIELDS(PreviewField, json::Field("label", &S::label), json::Field("value", &S::value));

RORARA_JSON_FIELDS(UnlockField, json::Field("key", &S::key), json::Field("title", &S::title),
                   json::Field("secret", &S::secret),
                   json::Field("detail", &S::detail, json::kOmitEmpty),
                   json::Field("confirm", &S::confirm, json::kOmitEmpty));

RORARA_JSON_FIELDS(TargetMachine, json::Field("machine_id", &S::machine_id),
                   json::Field("name", &S::name));

RORARA_JSON_FIELDS(SecretSupply, json::Field("source", &S::source), json::Field("entry", &S::entry),
                   json::Field("field", &S::field));

RORARA_JSON_FIELDS(RememberLogin, json::Field("host", &S::host), json::Field("source", &S::source),
                   json::Field("target", &S::target));

RORARA_JSON_FIELDS(HostGrant, json::Field("host", &S::host), json::Field("source", &S::source),
                   json::Field("target", &S::target), json::Field("sudo", &S::sudo),
                   json::Field("root_equivalent", &S::root_equivalent));

RORARA_JSON_FIELDS(DownloadGrant, json::Field("host", &S::host), json::Field("source", &S::source),
                   json::Field("target", &S::target), json::Field("folder", &S::folder),
                   json::Field("replace", &S::replace), json::Field("sensitive", &S::sensitive));

RORARA_JSON_FIELDS(TerminalGrant, json::Field("workspace_id", &S::workspace_id));

RORARA_JSON_FIELDS(SecretGrant, json::Field("workspace_id", &S::workspace_id),
                   json::Field("source", &S::source), json::Field("entry", &S::entry),
                   json::Field("secret", &S::secret),
                   json::Field("prompt", &S::prompt, json::kOmitEmpty));

RORARA_JSON_FIELDS(BrowserLoginGrant, json::Field("workspace_id", &S::workspace_id),
                   json::Field("source", &S::source), json::Field("entry", &S::entry),
                   json::Field("origin", &S::origin), json::Field("deliver", &S::deliver),
                   json::Field("totp", &S::totp),
                   json::Field("username_selector", &S::username_selector, json::kOmitEmpty),
                   json::Field("password_selector", &S::password_selector, json::kOmitEmpty),
                   json::Field("submit_selector", &S::submit_selector, json::kOmitEmpty),
                   json::Field("success", &S::success, json::kOmitEmpty));

RORARA_JSON_FIELDS(AskControl, json::Field("kind", &S::kind),
                   json::Field("host", &S::host, json::kOmitEmpty),
                   json::Field("key", &S::key, json::kOmitEmpty));

Error JsonEncode(json::Writer& w, const Event& v, json::RecordTag<Event>) {
  w.BeginObject();
  RETURN_IF_ERROR(EncodeEventMembers(w, v));
  w.EndObject();
  return {};
}

Error JsonDecode(const json::Value& v, Event& out, json::DecodeState& st, json::RecordTag<Event>) {
  Error err = DecodeEventMembers(v, out, st);
  if (err) out = Event{};
  return err;
}

// "seq" first, then the event's own keys.
Error JsonEncode(json::Writer& w, const Entry& v, json::RecordTag<Entry>) {
  w.BeginObject();
  w.Key("seq");
  w.Uint(v.seq);
  RETURN_IF_ERROR(EncodeEventMembers(w, v.event));
  w.EndObject();
  return {};
}

Error JsonDecode(const json::Value& v, Entry& out, json::DecodeState& st, json::RecordTag<Entry>) {
  out.seq = 0;
  if (std::optional<json::Value> seq = v.Find("seq")) {
    st.PushKey("seq");
    Error err = json::DecodeInto(*seq, out.seq, st);
    st.Pop();
    RETURN_IF_ERROR(err);
  }
  return DecodeEventMembers(v, out.event, st);
}

}  // namespace rorara::agent
