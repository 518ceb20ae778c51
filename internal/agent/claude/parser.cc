#include "internal/agent/claude/parser.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "internal/agent/claude/raw.h"
#include "internal/agent/support.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace rorara::agent::claude {
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string JoinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

int64_t EstimateBase64(std::string_view data) {
  int64_t n = static_cast<int64_t>(data.size() / 4) * 3;
  size_t pad = 0;
  while (pad < data.size() && data[data.size() - 1 - pad] == '=') ++pad;
  n -= static_cast<int64_t>(pad);
  return n < 0 ? 0 : n;
}

namespace {

constexpr int kBadLineReport = 10;
constexpr size_t kMaxCatalogModels = 32;

struct Builtin {
  const char* name;
  const char* description;
  const char* hint;
  const char* unsupported;
};

constexpr const char* kScreen = "opens an interactive screen the chat pane cannot show";
constexpr const char* kPicker = "opens an interactive picker the chat pane cannot show";
constexpr const char* kOwnTerminal = "the CLI answers this one only in its own terminal";
constexpr const char* kTerminalInput =
    "changes the CLI's own terminal input, which this pane does not use";

constexpr Builtin kBuiltins[] = {
    {"agents", "Create and manage subagents.", "", kScreen},
    {"bug", "Report a bug or share the conversation.", "", kScreen},
    {"clear", "Start a new conversation with empty context.", "[name]", ""},
    {"compact", "Summarize the conversation so far to free up context.", "[instructions]", ""},
    {"config", "Open the settings interface.", "[key=value]", kScreen},
    {"context", "Show what is filling the context window.", "[all]", ""},
    {"cost", "Show the token usage and cost of this session.", "", ""},
    {"doctor", "Check the health of the CLI installation.", "", kScreen},
    {"export", "Export the conversation to a file or the clipboard.", "", kPicker},
    {"help", "List the CLI's own commands.", "", kOwnTerminal},
    {"hooks", "Manage the hooks that run around tool calls.", "", kScreen},
    {"ide", "Connect the session to an IDE.", "", kScreen},
    {"install-github-app", "Set up the GitHub app for pull request reviews.", "", kScreen},
    {"login", "Sign in to the account the CLI runs under.", "", kScreen},
    {"logout", "Sign out of the account the CLI runs under.", "", kScreen},
    {"mcp", "Manage the MCP servers this session can reach.", "", kScreen},
    {"memory", "Edit the memory files the session loads.", "", kScreen},
    {"model", "Show the current model, or switch to another one.", "[model]", ""},
    {"permissions", "Review and edit the permission rules.", "", kScreen},
    {"plugin", "Install and manage plugins.", "", kScreen},
    {"resume", "Reopen an earlier conversation.", "", kPicker},
    {"rewind", "Go back to an earlier checkpoint of the conversation.", "", kPicker},
    {"status", "Show the account, model and connection status.", "", kOwnTerminal},
    {"statusline", "Set up the status line the CLI draws.", "", kScreen},
    {"terminal-setup", "Configure the terminal's key bindings for the CLI.", "", kTerminalInput},
    {"vim", "Switch the CLI's input to vim bindings.", "", kTerminalInput},
};

constexpr const char* kSummaryKeys[] = {"command", "file_path", "path",        "pattern",
                                        "query",   "url",       "description", "prompt"};

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// "claude: ..." debug lines name values the way Go's %q does.
std::string Q(std::string_view s) { return Quote(s); }

template <class T>
bool DecodeRaw(std::string_view raw, T& out) {
  if (raw.empty()) return false;
  return !json::Decode(raw, out);
}

// "...(exit code N)" remarks and the like are left to the process tracker; this reads the
// task id of a tagged task notification.
const RE2& TaskIDTag() {
  static const RE2* const re = new RE2("(?s)<task-id>(.*?)</task-id>");
  return *re;
}

}  // namespace

bool NotificationOf(const std::optional<RawOrigin>& origin, std::string_view text) {
  if (origin) return origin->kind == "task-notification";
  std::string_view t = TrimSpace(text);
  if (!t.starts_with("<task-notification>")) return false;
  std::string id;
  return RE2::PartialMatch(t, TaskIDTag(), &id) && !TrimSpace(id).empty();
}

const RE2& LocalCommandBlock() {
  static const RE2* const re = new RE2(
      "(?s)\\A(?:<local-command-stdout>.*?</local-command-stdout>|"
      "<local-command-stderr>.*?</local-command-stderr>)");
  return *re;
}

bool IsLocalCommandEcho(std::string_view text) {
  re2::StringPiece rest(TrimSpace(text));
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (!RE2::Consume(&rest, LocalCommandBlock())) return false;
    rest = re2::StringPiece(TrimSpace(std::string_view(rest.data(), rest.size())));
  }
  return true;
}

namespace {

const RE2& ImageResizeNote() {
  static const RE2* const re =
      new RE2("^\\[Image: original \\d+\\s*[x\\x{00d7}]\\s*\\d+, displayed at ");
  return *re;
}

std::string WindowTitleWords(std::string_view id) {
  std::string out;
  size_t start = 0;
  while (start <= id.size()) {
    size_t end = id.find('_', start);
    if (end == std::string_view::npos) end = id.size();
    std::string piece(id.substr(start, end - start));
    if (!piece.empty()) {
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      if (!out.empty()) out.push_back(' ');
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

std::string WindowLabel(std::string_view id) {
  if (id == "five_hour") return "5h";
  if (id == "seven_day") return "Weekly";
  if (id == "seven_day_overage_included") return "Weekly Fable";
  if (id.starts_with("five_hour_")) return "5h " + WindowTitleWords(id.substr(10));
  if (id.starts_with("seven_day_")) return "Weekly " + WindowTitleWords(id.substr(10));
  return WindowTitleWords(id);
}

std::string SuggestionLabel(const RawSuggestion& s) {
  if (s.type == "addRules" && !s.rules.empty()) {
    const char* verb = s.behavior == "deny" ? "Always deny" : "Always allow";
    const RawSuggestionRule& rule = s.rules.front();
    if (!rule.ruleContent.empty()) {
      return fmt::format("{}: {}({})", verb, rule.toolName, rule.ruleContent);
    }
    return fmt::format("{}: {}", verb, rule.toolName);
  }
  if (s.type == "addDirectories" && !s.directories.empty()) {
    std::string out = "Add directory: ";
    for (size_t i = 0; i < s.directories.size(); ++i) {
      if (i) out += ", ";
      out += s.directories[i];
    }
    return out;
  }
  if (s.type == "setMode" && !s.mode.empty()) return "Set permission mode: " + s.mode;
  return "";
}

RawUsage AddUsage(const std::optional<RawUsage>& a, const std::optional<RawUsage>& b,
                  bool* present) {
  *present = a || b;
  if (!a) return b ? *b : RawUsage{};
  if (!b) return *a;
  RawUsage out = *a;
  out.input_tokens += b->input_tokens;
  out.output_tokens += b->output_tokens;
  out.cache_creation_input_tokens += b->cache_creation_input_tokens;
  out.cache_read_input_tokens += b->cache_read_input_tokens;
  if (b->output_tokens_details) {
    RawThinkingDetails d = *b->output_tokens_details;
    if (a->output_tokens_details) d.thinking_tokens += a->output_tokens_details->thinking_tokens;
    out.output_tokens_details = d;
  }
  if (b->cache_creation) {
    RawCacheCreation c = *b->cache_creation;
    if (a->cache_creation) {
      c.ephemeral_5m_input_tokens += a->cache_creation->ephemeral_5m_input_tokens;
      c.ephemeral_1h_input_tokens += a->cache_creation->ephemeral_1h_input_tokens;
    }
    out.cache_creation = c;
  }
  return out;
}

bool WindowWord(std::string_view s) {
  if (s.size() > 40) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

struct Parser::HeldResult {
  std::string stop_reason;
  bool is_error = false;
  double cost_usd = 0;
  std::optional<RawUsage> usage;
  std::map<std::string, RawModelUsage> model_usage;
};

Parser::Parser() = default;
Parser::~Parser() = default;

std::chrono::system_clock::time_point Parser::NowTime() const {
  return now ? now() : std::chrono::system_clock::now();
}

int64_t Parser::Now() const { return UnixMilli(NowTime()); }

template <class... Args>
void Parser::Debug(const char* format, const Args&... args) const {
  if (debugf) debugf(fmt::format(fmt::runtime(format), args...));
}

ParseResult Parser::Parse(std::string_view line) {
  ParseResult out;
  line = TrimSpace(line);
  if (line.empty()) return out;
  Result<json::Document> doc = json::Document::Parse(line);
  if (!doc.ok()) {
    BadLine(doc.error(), out.events);
    return out;
  }
  json::Value root = doc->root();
  if (!root.IsObject()) {
    BadLine(
        NewError(fmt::format("a line is a JSON {}, not an object", json::KindName(root.kind()))),
        out.events);
    return out;
  }
  RawLine raw;
  json::DecodeOptions options;
  json::DecodeState st(options);
  if (Error err = json::DecodeInto(root, raw, st)) {
    BadLine(err, out.events);
    return out;
  }
  if (Error type_err = st.first_type_error()) {
    if (const json::TypeError* te = As<json::TypeError>(type_err)) {
      std::string kind = te->value.substr(0, te->value.find(' '));
      Debug("claude: {} is a {} here, reading the rest of the line", Q(te->path), kind);
    }
  }
  if (!raw.kevro.empty()) return out;
  bad_run_ = 0;
  if (raw.type == "result") {
    RawResultUsage ru;
    json::DecodeState st2(options);
    (void)json::DecodeInto(root, ru, st2);
    raw.result_usage = std::move(ru.usage);
  }
  if (raw.response) {
    if (std::optional<json::Value> resp = root.Find("response")) {
      if (std::optional<json::Value> inner = resp->Find("response")) {
        raw.response->response_raw.text.assign(inner->raw());
      }
    }
  }

  if (raw.type == "user") {
    User(raw, out.events);
  } else if (raw.type == "result") {
    ResultLine(raw, out.events);
  } else if (raw.type == "system") {
    System(raw, out.events);
  } else if (raw.type == "assistant") {
    Assistant(raw, out.events);
  } else if (raw.type == "stream_event") {
    StreamEvent(root, out.events);
  } else if (raw.type == "control_request") {
    ControlRequest(raw, out.events);
  } else if (raw.type == "control_response") {
    ControlResponse(raw);
  } else if (raw.type == "rate_limit_event") {
    NotePoolLimit(raw.rate_limit_info ? &*raw.rate_limit_info : nullptr);
    out.account = RateLimit(raw);
  } else {
    // A newer CLI prints types this adapter does not follow; they are not bad lines.
    Debug("claude: dropping unknown line type {}", Q(raw.type));
  }
  return out;
}

void Parser::BadLine(const Error& err, std::vector<Event>& out) {
  ++bad_run_;
  Debug("claude: unparseable line ({} in a row): {}", bad_run_, err.text());
  if (bad_run_ < kBadLineReport) return;
  bad_run_ = 0;
  Event ev;
  ev.type = "session.error";
  ev.at = Now();
  ev.message = fmt::format("{} consecutive unparseable CLI lines", kBadLineReport);
  ev.fatal = false;
  out.push_back(std::move(ev));
}

void Parser::StartTurn(std::vector<Event>& out) {
  if (turn_active_) return;
  turn_active_ = true;
  ++turn_;
  thinking_tokens_ = 0;
  turn_cache_ttl_ = std::chrono::milliseconds(0);
  Event ev;
  ev.type = "turn.started";
  ev.at = Now();
  ev.turn = turn_;
  out.push_back(std::move(ev));
}

void Parser::System(const RawLine& line, std::vector<Event>& out) {
  const std::string& sub = line.subtype;
  if (sub == "init") {
    session_id_ = line.session_id;
    std::vector<std::string> names;
    for (const RawMCPServer& s : line.mcp_servers) names.push_back(s.name);
    mcp_auth_.SetServers(names);
    mcp_conn_.SetServers(names);
    if (line.model != session_model_) {
      session_model_ = line.model;
      auto it = windows_.find(session_model_);
      context_size_ = it == windows_.end() ? 0 : it->second;
    }
    Event ev;
    ev.type = "session.started";
    ev.at = Now();
    ev.session_id = line.session_id;
    ev.model = line.model;
    ev.cwd = line.cwd;
    ev.cli_version = line.claude_code_version;
    ev.capabilities = {"subagents",     "usage",
                       "limits",        "resume",
                       "context",       "context_exact_count",
                       "plugin_calls",  "restart",
                       "steer",         "continue_other_vendor",
                       "fresh_restart", rewind ? "rewind" : "fork"};
    std::set<std::string> own;
    for (const Command& c : commands_) own.insert(c.name);
    for (const Builtin& b : kBuiltins) {
      if (own.count(b.name)) continue;
      ev.commands.push_back(Command{b.name, b.description, b.hint, "builtin", b.unsupported});
    }
    for (Command c : commands_) {
      c.group = "user";
      ev.commands.push_back(std::move(c));
    }
    out.push_back(std::move(ev));
    for (const RawPluginError& pe : line.plugin_errors) {
      if (pe.path.empty() || plugin_errs_.count(pe.path)) continue;
      plugin_errs_.insert(pe.path);
      Event err;
      err.type = "session.error";
      err.at = Now();
      err.reason = "plugin_load_failed";
      err.message = "Claude could not load the plugin at " + pe.path;
      err.fatal = false;
      out.push_back(std::move(err));
    }
    return;
  }
  if (sub == "status" || sub == "hook_started" || sub == "hook_progress" ||
      sub == "hook_response" || sub == "background_tasks_changed") {
    return;
  }
  if (sub == "notification") {
    Notification(line, out);
    return;
  }
  if (sub == "task_started" || sub == "task_progress" || sub == "task_notification") {
    // Background processes and sub-agents are followed elsewhere; nothing reaches the pane
    // from these lines yet.
    return;
  }
  if (sub == "task_updated") {
    if (line.patch && (line.patch->status == "completed" || line.patch->status == "failed")) {
      Debug("claude: task {} {}", Q(Cut(line.task_id, 64)), line.patch->status);
    }
    return;
  }
  if (sub == "thinking_tokens") {
    StartTurn(out);
    if (line.estimated_tokens > thinking_tokens_) {
      thinking_tokens_ = line.estimated_tokens;
      Event ev;
      ev.type = "message.assistant";
      ev.at = Now();
      ev.blocks.push_back(Block{"thinking", "", thinking_tokens_});
      ev.streaming = true;
      out.push_back(std::move(ev));
    }
    return;
  }
  Debug("claude: dropping unknown system subtype {}", Q(sub));
}

void Parser::Notification(const RawLine& line, std::vector<Event>& out) {
  if (line.key != "fast-mode-overage-rejected") {
    Debug("claude: dropping notification {}", Q(line.key));
    return;
  }
  Event ev;
  ev.type = "session.error";
  ev.at = Now();
  ev.reason = "fast_mode_unavailable";
  ev.fatal = false;
  ev.message = Cut(OneLine(line.text), 300);
  if (ev.message.empty()) ev.message = "Fast mode is unavailable; this turn ran at standard speed";
  out.push_back(std::move(ev));
}

void Parser::ControlRequest(const RawLine& line, std::vector<Event>& out) {
  if (!line.request) return;
  const RawRequest& req = *line.request;
  if (req.subtype != "can_use_tool") {
    Debug("claude: dropping control_request subtype {}", Q(req.subtype));
    return;
  }
  const std::map<std::string, json::Raw>* input = req.input ? &*req.input : nullptr;
  std::vector<Question> questions = QuestionsFor(req.tool_name, input);
  if (req.tool_name == "AskUserQuestion" && questions.empty()) {
    Debug(
        "claude: AskUserQuestion request {} has questions this adapter cannot read; it stays a "
        "permission request",
        Q(line.request_id));
  }
  PermissionRequest stored{line.request_id, req.tool_name,
                           input ? *input : decltype(stored.input){}, req.permission_suggestions,
                           questions};
  {
    std::lock_guard lock(pending_mu_);
    pending_[line.request_id] = std::move(stored);
  }
  StartTurn(out);
  Event ev;
  ev.type = "permission.requested";
  ev.at = Now();
  ev.request_id = line.request_id;
  ev.tool = req.display_name.empty() ? req.tool_name : req.display_name;
  if (!questions.empty()) {
    std::string first = OneLine(questions.front().question);
    ev.summary = first.size() > 120 ? Cut(first, 117) + "..." : first;
  } else {
    ev.summary = ToolSummary(req.tool_name, input);
  }
  ev.description = req.description;
  if (input) ev.input = *input;
  ev.suggestions = ReduceSuggestions(req.permission_suggestions);
  ev.questions = std::move(questions);
  out.push_back(std::move(ev));
}

void Parser::ControlResponse(const RawLine& line) {
  if (!line.response) return;
  const RawCtrlResp& resp = *line.response;
  if (resp.subtype != "success") {
    Debug("claude: control_response {} for {}: {}", Q(resp.subtype), Q(resp.request_id),
          Q(resp.error));
  }
  if (resp.request_id == "kevro-init-1") {
    if (resp.subtype != "success" || !resp.response) return;
    commands_.clear();
    for (const RawInitCommand& c : resp.response->commands) {
      commands_.push_back(Command{c.name, c.description, c.argumentHint, "", ""});
    }
    RecordModels(resp.response->models);
    return;
  }
  if (on_control_result) {
    on_control_result(
        ControlResult{resp.request_id, resp.subtype == "success", resp.error, resp.response_raw});
  }
}

void Parser::RecordModels(const std::vector<RawInitModel>& models) {
  if (models.empty()) return;
  CatalogUpdate update;
  update.observed_at = NowTime();
  for (const RawInitModel& m : models) {
    if (m.value.empty() || m.displayName.empty()) continue;
    if (update.models.size() >= kMaxCatalogModels) {
      Debug("claude: initialize reported more than {} models; the rest are dropped",
            kMaxCatalogModels);
      break;
    }
    CatalogEntry entry;
    entry.value = Cut(m.value, 64);
    entry.label = Cut(m.displayName, 80);
    entry.description = Cut(m.description, 200);
    if (m.supportsFastMode) entry.speeds = {"normal", "fast"};
    update.models.push_back(std::move(entry));
  }
  if (!update.models.empty()) catalog_ = std::move(update);
}

void Parser::StreamEvent(const json::Value& root, std::vector<Event>& out) {
  RawStreamEvent se;
  if (Error err = json::DecodeValue(root, se)) {
    Debug("claude: stream_event not understood: {}", err.text());
    return;
  }
  const std::string delta_type = se.event.delta ? se.event.delta->type : "";
  const std::string parent = se.parent_tool_use_id.value_or("");
  MeasureSpeed(se.event.type, delta_type, parent, se.ttft_ms,
               se.event.usage ? se.event.usage->output_tokens : 0, se.event.usage.has_value());
  if (se.event.type != "content_block_delta" || delta_type != "text_delta") return;
  StartTurn(out);
  Event ev;
  ev.type = "message.assistant";
  ev.at = Now();
  ev.blocks.push_back(Block{"text", se.event.delta->text, 0});
  ev.streaming = true;
  // A sub-agent's text must never read as the main conversation's reply.
  ev.parent_tool_use_id = parent;
  out.push_back(std::move(ev));
}

void Parser::MeasureSpeed(const std::string& event_type, const std::string& delta_type,
                          const std::string& parent, std::optional<int64_t> ttft_ms,
                          int64_t output_tokens, bool has_usage) {
  if (!parent.empty()) return;
  if (event_type == "message_start") {
    speed_.first_token.reset();
    if (ttft_ms && *ttft_ms >= 0) {
      speed_.ttft_sum_ms += *ttft_ms;
      ++speed_.requests;
    }
    return;
  }
  if (event_type == "message_delta" && has_usage) {
    std::optional<std::chrono::system_clock::time_point> first =
        std::exchange(speed_.first_token, std::nullopt);
    if (!first || output_tokens <= 0) return;
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(NowTime() - *first).count();
    if (span > 0) speed_.generation_ms += span;
    speed_.output_tokens += output_tokens;
    return;
  }
  if (event_type == "content_block_delta" &&
      (delta_type == "text_delta" || delta_type == "thinking_delta" ||
       delta_type == "input_json_delta")) {
    if (!speed_.first_token) speed_.first_token = NowTime();
  }
}

std::optional<TurnSpeed> Parser::TakeSpeed() {
  SpeedMeter m = std::exchange(speed_, SpeedMeter{});
  if (m.requests == 0 && m.generation_ms == 0) return std::nullopt;
  TurnSpeed s;
  s.output_tokens = m.output_tokens;
  s.generation_ms = m.generation_ms;
  s.requests = m.requests;
  if (m.requests > 0) s.ttft_ms = (m.ttft_sum_ms + m.requests / 2) / m.requests;
  return s;
}

void Parser::UpdateCacheTTL(const RawUsage& usage) {
  if (!usage.cache_creation) return;
  if (usage.cache_creation->ephemeral_1h_input_tokens > 0) {
    turn_cache_ttl_ = std::chrono::hours(1);
  } else if (usage.cache_creation->ephemeral_5m_input_tokens > 0 &&
             turn_cache_ttl_ != std::chrono::hours(1)) {
    turn_cache_ttl_ = std::chrono::minutes(5);
  }
}

void Parser::Assistant(const RawLine& line, std::vector<Event>& out) {
  after_result_ = false;
  StartTurn(out);
  if (held_result_ && line.parent_tool_use_id.empty()) resumed_after_result_ = true;
  NotePoolLimit(line.AssistantRateInfo());
  if (line.error == "rate_limit" && limit_hit_) pool_out_ = limit_hit_;
  if (line.error == "billing_error") pool_out_ = PoolOut{"credit", "", 0};
  if (!line.message) return;
  Result<json::Document> content = json::Document::Parse(
      line.message->content.text.empty() ? std::string_view("null") : line.message->content.text);
  if (!content.ok() || !content->root().IsArray()) {
    Debug("claude: assistant content not an array: {}",
          content.ok() ? std::string("json: cannot decode into a list") : content.error().text());
    return;
  }
  Event msg;
  msg.type = "message.assistant";
  std::vector<Event> calls;
  for (json::Value item : content->root().items()) {
    RawBlock block;
    (void)json::DecodeValue(item, block);
    if (block.type == "text") {
      msg.blocks.push_back(Block{"text", block.text, 0});
    } else if (block.type == "thinking") {
      msg.blocks.push_back(Block{"thinking", block.thinking, thinking_tokens_});
    } else if (block.type == "image") {
      if (std::optional<ImageMeta> img = StreamImage(item)) {
        msg.images.push_back(std::move(*img));
      } else {
        Debug("claude: dropping an assistant image block the pane cannot show");
      }
    } else if (block.type == "tool_use") {
      mcp_auth_.Call(block.id, block.name);
      mcp_conn_.Call(block.id, block.name);
      if (IsKevroTool(block.name)) kevro_calls_.insert(block.id);
      Event call;
      call.type = "tool.call";
      call.at = Now();
      call.call_id = block.id;
      call.name = block.name;
      call.summary = ToolSummary(block.name, block.input ? &*block.input : nullptr);
      if (block.input) call.input = *block.input;
      call.parent_tool_use_id = line.parent_tool_use_id;
      calls.push_back(std::move(call));
    } else {
      Debug("claude: dropping unknown assistant block {}", Q(block.type));
    }
  }
  if (!msg.blocks.empty() || !msg.images.empty()) {
    msg.at = Now();
    msg.streaming = false;
    msg.parent_tool_use_id = line.parent_tool_use_id;
    msg.message_id = line.uuid;
    out.push_back(std::move(msg));
  }
  for (Event& call : calls) out.push_back(std::move(call));
  if (!line.parent_tool_use_id.empty()) return;
  if (line.message->usage) {
    UpdateCacheTTL(*line.message->usage);
    if (std::optional<Event> usage = UsageFrom(&*line.message->usage)) {
      out.push_back(std::move(*usage));
    }
  }
}

std::optional<Event> Parser::UsageFrom(const RawUsage* usage) {
  int64_t used = 0;
  if (usage) {
    used =
        usage->input_tokens + usage->cache_creation_input_tokens + usage->cache_read_input_tokens;
  }
  if (used == 0) return std::nullopt;
  if (used == last_context_ && context_size_ == last_context_size_) return std::nullopt;
  last_context_ = used;
  last_context_size_ = context_size_;
  Event ev;
  ev.type = "usage";
  ev.at = Now();
  ev.context_used = used;
  ev.context_size = context_size_;
  return ev;
}

bool Parser::IsPersonsText(const RawLine& line, std::string_view text) const {
  if (!line.parent_tool_use_id.empty()) {
    Debug("claude: dropping a sub-agent's plain user line ({} bytes)", text.size());
    return false;
  }
  if (line.isSynthetic && RE2::PartialMatch(text, ImageResizeNote())) {
    Debug("claude: dropping the CLI's image resize note");
    return false;
  }
  return true;
}

std::optional<Event> Parser::SkillBody(const RawLine& line, std::string_view text) const {
  if (!line.isSynthetic) return std::nullopt;
  std::optional<Event> ev = SkillLoaded(text);
  if (!ev) return std::nullopt;
  ev->at = Now();
  ev->parent_tool_use_id = line.parent_tool_use_id;
  return ev;
}

void Parser::User(const RawLine& line, std::vector<Event>& out) {
  if (line.isReplay) {
    Replay(line, out);
    return;
  }
  if (!line.message) {
    StartTurn(out);
    return;
  }
  std::string_view content_text = line.message->content.text;
  Result<json::Document> content =
      json::Document::Parse(content_text.empty() ? std::string_view("null") : content_text);
  if (content.ok() && content->root().IsArray()) {
    bool text_only = true;
    std::vector<std::string> texts;
    std::vector<ImageMeta> images;
    std::vector<Event> results;
    bool had_text = false;
    for (json::Value item : content->root().items()) {
      RawBlock block;
      (void)json::DecodeValue(item, block);
      if (block.type != "text") text_only = false;
      if (block.type == "text") {
        had_text = true;
        texts.push_back(block.text);
      } else if (block.type == "image") {
        ImageMeta img;
        img.media_type = "image/png";
        if (block.source && !block.source->media_type.empty()) {
          img.media_type = block.source->media_type;
        }
        img.bytes = block.source ? EstimateBase64(block.source->data) : 0;
        images.push_back(std::move(img));
      } else if (block.type == "tool_result") {
        std::vector<std::string> parts = ContentTexts(block.content);
        const bool daemon_tool = kevro_calls_.count(block.tool_use_id) > 0;
        auto [kept, outcome] = SplitOutcome(daemon_tool, std::move(parts));
        kevro_calls_.erase(block.tool_use_id);
        std::string joined = JoinLines(kept);
        auto [output, truncated] = CapOutput(joined);
        Event res;
        res.type = "tool.result";
        res.at = Now();
        res.call_id = block.tool_use_id;
        res.ok = !block.is_error;
        res.output = std::move(output);
        res.truncated = truncated;
        res.tool_outcome = std::move(outcome);
        res.parent_tool_use_id = line.parent_tool_use_id;
        res.images = StreamImages(block.content);
        std::string_view tur = TrimSpace(line.tool_use_result.text);
        if (tur.starts_with("{")) {
          RawToolRes tr;
          if (DecodeRaw(tur, tr)) res.interrupted = tr.interrupted;
        }
        const int64_t at = res.at;
        results.push_back(std::move(res));
        std::string whole = ContentToString(block.content);
        if (std::optional<Event> e =
                mcp_auth_.Result(block.tool_use_id, block.is_error, whole, at)) {
          results.push_back(std::move(*e));
        }
        if (std::optional<Event> e =
                mcp_conn_.Result(block.tool_use_id, block.is_error, whole, at)) {
          results.push_back(std::move(*e));
        }
      } else {
        Debug("claude: dropping unknown user block {}", Q(block.type));
      }
    }
    std::string joined = JoinLines(texts);
    if (text_only) {
      if (NotificationOf(line.origin, joined)) {
        Debug("claude: dropping a task notification user line ({} bytes)", joined.size());
        return;
      }
      if (IsLocalCommandEcho(joined)) {
        Debug("claude: dropping a local command echo user line ({} bytes)", joined.size());
        return;
      }
      if (std::optional<Event> skill = SkillBody(line, joined)) {
        StartTurn(out);
        out.push_back(std::move(*skill));
        return;
      }
    }
    StartTurn(out);
    for (Event& e : results) out.push_back(std::move(e));
    if (had_text || !images.empty()) {
      Event msg;
      msg.type = "message.user";
      msg.at = Now();
      msg.text = std::move(joined);
      msg.images = std::move(images);
      out.push_back(std::move(msg));
    }
    return;
  }
  // The text form.
  std::string text;
  if (!content.ok() || !content->root().IsString() ||
      (text = std::string(content->root().String())).empty()) {
    Debug("claude: user content not an array: {}",
          content.ok() ? fmt::format("json: cannot decode {} into a list",
                                     json::KindName(content->root().kind()))
                       : content.error().text());
    StartTurn(out);
    return;
  }
  if (NotificationOf(line.origin, text)) {
    Debug("claude: dropping a task notification user line ({} bytes)", text.size());
    return;
  }
  if (IsLocalCommandEcho(text)) {
    Debug("claude: dropping a local command echo user line ({} bytes)", text.size());
    return;
  }
  if (std::optional<Event> skill = SkillBody(line, text)) {
    StartTurn(out);
    out.push_back(std::move(*skill));
    return;
  }
  if (!IsPersonsText(line, text)) return;
  StartTurn(out);
  Event msg;
  msg.type = "message.user";
  msg.at = Now();
  msg.text = std::move(text);
  out.push_back(std::move(msg));
}

void Parser::Replay(const RawLine& line, std::vector<Event>& out) {
  std::optional<PendingSteer> steer;
  {
    std::lock_guard lock(steer_mu_);
    auto it = steers_.find(line.uuid);
    if (it != steers_.end()) {
      steer = std::move(it->second);
      steers_.erase(it);
    }
  }
  if (!steer) {
    after_result_ = false;
    dropped_replay_ = true;
    Debug("claude: dropping a replayed user line");
    return;
  }
  const bool after = std::exchange(after_result_, false);
  StartTurn(out);
  Event msg;
  msg.type = "message.user";
  msg.at = Now();
  msg.text = std::move(steer->text);
  msg.images = std::move(steer->images);
  msg.ref = std::move(steer->ref);
  msg.origin = std::move(steer->origin);
  msg.steered = !after;
  if (after) msg.message_id = line.uuid;
  out.push_back(std::move(msg));
}

void Parser::ResultLine(const RawLine& line, std::vector<Event>& out) {
  std::optional<RawUsage> usage = line.result_usage;
  std::map<std::string, RawModelUsage> model_usage = line.modelUsage;
  if (held_result_) {
    bool present = false;
    RawUsage sum = AddUsage(held_result_->usage, usage, &present);
    usage = present ? std::optional<RawUsage>(sum) : std::nullopt;
    if (model_usage.empty()) model_usage = held_result_->model_usage;
  }
  if (line.is_error && line.result.starts_with("Credit balance is too low")) {
    pool_out_ = PoolOut{"credit", "", 0};
  }
  resumed_after_result_ = false;
  held_result_ = std::make_unique<HeldResult>(
      HeldResult{line.stop_reason, line.is_error, line.total_cost_usd, usage, model_usage});
  Event ev;
  ev.type = "usage";
  ev.at = Now();
  ev.cost_usd = line.total_cost_usd;
  if (NoteContextSize(line)) {
    ev.context_used = last_context_;
    ev.context_size = context_size_;
    last_context_size_ = context_size_;
  }
  out.push_back(std::move(ev));
  MaybeFinishTurn(out);
}

void Parser::MaybeFinishTurn(std::vector<Event>& out) {
  // Sub-agents are not followed yet, so none keeps a turn open.
  if (!held_result_ || resumed_after_result_) return;
  std::unique_ptr<HeldResult> held = std::move(held_result_);
  double cost = std::max(0.0, held->cost_usd - finished_cost_usd_);
  finished_cost_usd_ = std::max(finished_cost_usd_, held->cost_usd);
  std::optional<PoolOut> pool = pool_out_;
  if (!pool && held->is_error && limit_hit_) pool = limit_hit_;
  pool_out_.reset();
  limit_hit_.reset();
  if (held->usage) UpdateCacheTTL(*held->usage);
  Event ev;
  ev.type = "turn.finished";
  ev.at = Now();
  ev.turn = turn_;
  ev.stop_reason = held->stop_reason;
  ev.cost_usd = cost;
  ev.is_error = held->is_error;
  if (held->usage) {
    TurnUsage u;
    u.input_tokens = held->usage->input_tokens;
    u.output_tokens = held->usage->output_tokens;
    u.cache_creation_input_tokens = held->usage->cache_creation_input_tokens;
    u.cache_read_input_tokens = held->usage->cache_read_input_tokens;
    if (held->usage->output_tokens_details) {
      u.thinking_tokens = held->usage->output_tokens_details->thinking_tokens;
    }
    ev.usage = u;
  }
  ev.model_usage = ModelUsageGain(held->model_usage);
  if (std::optional<TurnSpeed> speed = TakeSpeed()) ev.speed = *speed;
  if (pool) ev.pool_out = *pool;
  ev.cache_ttl = turn_cache_ttl_;
  out.push_back(std::move(ev));
  turn_active_ = false;
  after_result_ = true;
  thinking_tokens_ = 0;
  turn_cache_ttl_ = std::chrono::milliseconds(0);
}

void Parser::NotePoolLimit(const RawRateInfo* info) {
  if (info == nullptr) return;
  const bool overage = info->isUsingOverage || info->overageStatus == "allowed" ||
                       info->overageStatus == "allowed_warning";
  if (info->status == "rejected" && !overage) {
    PoolOut p;
    p.reason = "limit";
    if (WindowWord(info->rateLimitType)) p.window = info->rateLimitType;
    p.resets_at = info->resetsAt > 0 ? info->resetsAt : 0;
    limit_hit_ = p;
    return;
  }
  limit_hit_.reset();
}

std::optional<AccountUpdate> Parser::RateLimit(const RawLine& line) {
  if (!line.rate_limit_info || line.rate_limit_info->unifiedWindows.empty()) return std::nullopt;
  std::map<std::string, Window> windows;
  for (const auto& [id, w] : line.rate_limit_info->unifiedWindows) {
    windows[id] = Window{w.utilization * 100, w.resetsAt};
  }
  return AccountFromWindows(windows, Now(), "stream");
}

bool Parser::NoteContextSize(const RawLine& line) {
  if (line.modelUsage.empty()) return false;
  RememberWindows(line.modelUsage);
  auto it = windows_.find(session_model_);
  const int64_t w = it == windows_.end() ? 0 : it->second;
  if (w > 0 && w != context_size_) {
    context_size_ = w;
    return true;
  }
  return false;
}

void Parser::RememberWindows(const std::map<std::string, RawModelUsage>& usage) {
  auto store = [this](const std::string& id, int64_t window) {
    if (windows_.count(id)) {
      windows_[id] = window;
    } else if (windows_.size() < 64 && id.size() <= 256) {
      windows_[id] = window;
    }
  };
  std::map<std::string, int64_t> canonical;
  for (const auto& [id, mu] : usage) {
    if (mu.contextWindow <= 0) continue;
    store(id, mu.contextWindow);
    if (mu.canonicalModel.empty()) continue;
    auto [it, fresh] = canonical.emplace(mu.canonicalModel, mu.contextWindow);
    if (!fresh && it->second != mu.contextWindow) it->second = 0;
  }
  for (const auto& [name, window] : canonical) {
    if (window != 0 && !usage.count(name)) store(name, window);
  }
}

std::vector<ModelUsage> Parser::ModelUsageGain(const std::map<std::string, RawModelUsage>& usage) {
  std::vector<ModelUsage> out;
  if (usage.empty()) return out;
  std::map<std::string, ModelTotals> totals;
  for (const auto& [id, mu] : usage) {  // ids in byte order
    std::string name = Cut(mu.canonicalModel.empty() ? id : mu.canonicalModel, 128);
    if (name.empty()) continue;
    ModelTotals& t = totals[name];
    t.input += mu.inputTokens;
    t.output += mu.outputTokens;
    t.cache_read += mu.cacheReadInputTokens;
    t.cache_write += mu.cacheCreationInputTokens;
    if (mu.costUSD) {
      t.cost += *mu.costUSD;
      t.priced = true;
    }
  }
  int dropped = 0;
  for (const auto& [name, now_t] : totals) {
    auto it = finished_models_.find(name);
    if (it == finished_models_.end() && finished_models_.size() >= 64) {
      ++dropped;
      continue;
    }
    ModelTotals last = it == finished_models_.end() ? ModelTotals{} : it->second;
    ModelTotals& kept = finished_models_[name];
    kept.input = std::max(last.input, now_t.input);
    kept.output = std::max(last.output, now_t.output);
    kept.cache_read = std::max(last.cache_read, now_t.cache_read);
    kept.cache_write = std::max(last.cache_write, now_t.cache_write);
    kept.cost = std::max(last.cost, now_t.cost);
    kept.priced = last.priced || now_t.priced;
    ModelUsage gain;
    gain.model = name;
    gain.input_tokens = std::max<int64_t>(0, now_t.input - last.input);
    gain.output_tokens = std::max<int64_t>(0, now_t.output - last.output);
    gain.cache_creation_input_tokens = std::max<int64_t>(0, now_t.cache_write - last.cache_write);
    gain.cache_read_input_tokens = std::max<int64_t>(0, now_t.cache_read - last.cache_read);
    const double cost_gain = std::max(0.0, now_t.cost - last.cost);
    if (gain.input_tokens == 0 && gain.output_tokens == 0 &&
        gain.cache_creation_input_tokens == 0 && gain.cache_read_input_tokens == 0 &&
        cost_gain == 0) {
      continue;
    }
    if (out.size() >= 16) {
      ++dropped;
      continue;
    }
    if (now_t.priced) gain.cost_usd = cost_gain;
    out.push_back(std::move(gain));
  }
  if (dropped > 0) {
    Debug("claude: modelUsage named more models than turn.finished carries ({}); {} dropped", 16,
          dropped);
  }
  return out;
}

std::optional<PermissionRequest> Parser::TakePermission(const std::string& request_id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  PermissionRequest out = std::move(it->second);
  pending_.erase(it);
  return out;
}

Parser::TakeIfResult Parser::TakePermissionIf(const std::string& request_id,
                                              const PermissionCheck& check) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return {};
  if (Error err = check(it->second)) return TakeIfResult{std::nullopt, true, err};
  PermissionRequest out = std::move(it->second);
  pending_.erase(it);
  return TakeIfResult{std::move(out), true, {}};
}

void Parser::ExpectSteer(const std::string& id, PendingSteer steer) {
  std::lock_guard lock(steer_mu_);
  steers_[id] = std::move(steer);
}

void Parser::ForgetSteer(const std::string& id) {
  std::lock_guard lock(steer_mu_);
  steers_.erase(id);
}

std::string Cut(std::string_view text, size_t n) { return std::string(ClipBytes(text, n)); }

std::string OneLine(std::string_view text) {
  std::string s(text);
  size_t at;
  while ((at = s.find("\r\n")) != std::string::npos) s.replace(at, 2, "\n");
  size_t nl = s.find('\n');
  if (nl != std::string::npos)
    s = std::string(TrimSpace(std::string_view(s).substr(0, nl))) + " ...";
  return std::string(TrimSpace(s));
}

std::string ToolSummary(std::string_view name, const std::map<std::string, json::Raw>* input) {
  auto shorten = [](std::string line) { return line.size() > 120 ? Cut(line, 117) + "..." : line; };
  if (input) {
    for (const char* key : kSummaryKeys) {
      auto it = input->find(key);
      if (it == input->end()) continue;
      std::string value;
      if (!DecodeRaw(it->second.text, value)) continue;
      Result<json::Document> doc = json::Document::Parse(it->second.text);
      if (!doc.ok() || !doc->root().IsString() || Blank(value)) continue;
      return shorten(OneLine(value));
    }
  }
  if (input == nullptr || input->empty()) return std::string(name);
  return shorten(OneLine(name));
}

std::vector<std::string> ContentTexts(const json::Raw& content) {
  std::string_view raw = TrimSpace(content.text);
  if (raw.empty() || raw == "null") return {};
  Result<json::Document> doc = json::Document::Parse(raw);
  if (!doc.ok()) return {std::string(raw)};
  json::Value root = doc->root();
  if (root.IsString()) return {std::string(root.String())};
  if (root.IsArray()) {
    bool all_objects = true;
    std::vector<std::string> out;
    for (json::Value item : root.items()) {
      if (!item.IsObject()) {
        all_objects = false;
        break;
      }
      std::optional<json::Value> text = item.Find("text");
      if (text && text->IsString() && !text->String().empty()) {
        out.emplace_back(text->String());
      }
    }
    if (all_objects) return out;
  }
  return {std::string(raw)};
}

std::string ContentToString(const json::Raw& content) { return JoinLines(ContentTexts(content)); }

std::vector<Suggestion> ReduceSuggestions(const std::vector<json::Raw>& raw) {
  std::vector<Suggestion> out;
  for (const json::Raw& r : raw) {
    RawSuggestion s;
    if (!DecodeRaw(r.text, s)) continue;
    std::string label = SuggestionLabel(s);
    if (label.empty()) continue;
    out.push_back(Suggestion{std::move(label), s.destination});
  }
  return out;
}

std::optional<json::Raw> AddRulesFor(const std::vector<json::Raw>& raw, std::string_view behavior) {
  for (const json::Raw& r : raw) {
    RawSuggestion s;
    if (!DecodeRaw(r.text, s)) continue;
    if (s.type == "addRules" && (s.behavior.empty() || s.behavior == behavior)) return r;
  }
  return std::nullopt;
}

std::vector<Question> QuestionsFor(std::string_view tool,
                                   const std::map<std::string, json::Raw>* input) {
  if (tool != "AskUserQuestion" || input == nullptr) return {};
  auto it = input->find("questions");
  if (it == input->end()) return {};
  Result<json::Document> doc = json::Document::Parse(it->second.text);
  if (!doc.ok() || !doc->root().IsArray()) return {};
  json::Value list = doc->root();
  if (list.size() < 1 || list.size() > 4) return {};
  std::vector<Question> out;
  std::set<std::string> seen;
  for (json::Value entry : list.items()) {
    if (!entry.IsObject()) return {};
    std::optional<json::Value> q = entry.Find("question");
    if (!q || !q->IsString() || Blank(q->String())) return {};
    std::optional<json::Value> options = entry.Find("options");
    if (!options || !options->IsArray() || options->size() < 2 || options->size() > 4) return {};
    Question question;
    question.question = std::string(q->String());
    if (!seen.insert(question.question).second) return {};
    if (std::optional<json::Value> h = entry.Find("header"); h && h->IsString()) {
      question.header = std::string(h->String());
    }
    if (std::optional<json::Value> m = entry.Find("multiSelect"); m && m->IsBool()) {
      question.multi_select = m->AsBool();
    }
    std::set<std::string> labels;
    for (json::Value opt : options->items()) {
      if (!opt.IsObject()) return {};
      std::optional<json::Value> label = opt.Find("label");
      if (!label || !label->IsString() || Blank(label->String())) return {};
      std::string l(label->String());
      if (RuneCount(l) > 2000 || !labels.insert(l).second) return {};
      QuestionOption option;
      option.label = std::move(l);
      if (std::optional<json::Value> d = opt.Find("description"); d && d->IsString()) {
        option.description = std::string(d->String());
      }
      if (std::optional<json::Value> p = opt.Find("preview"); p && p->IsString()) {
        option.preview = std::string(p->String());
      }
      question.options.push_back(std::move(option));
    }
    out.push_back(std::move(question));
  }
  return out;
}

std::optional<ImageMeta> StreamImage(const json::Value& block) {
  RawBlock b;
  if (json::DecodeValue(block, b) || b.type != "image" || !b.source) return std::nullopt;
  const RawSource& src = *b.source;
  static const std::set<std::string> kTypes = {"image/png", "image/jpeg", "image/gif",
                                               "image/webp"};
  if (src.type != "base64" || !kTypes.count(src.media_type)) return std::nullopt;
  if (EstimateBase64(src.data) > 26214400) return std::nullopt;
  std::optional<std::string> bytes = Base64Decode(src.data);
  if (!bytes || bytes->empty()) return std::nullopt;
  ImageMeta img;
  img.media_type = src.media_type;
  img.bytes = static_cast<int64_t>(bytes->size());
  img.source = "stream";
  img.data = std::move(*bytes);
  return img;
}

std::vector<ImageMeta> StreamImages(const json::Raw& content) {
  std::vector<ImageMeta> out;
  if (content.text.empty()) return out;
  Result<json::Document> doc = json::Document::Parse(content.text);
  if (!doc.ok() || !doc->root().IsArray()) return out;
  for (json::Value item : doc->root().items()) {
    if (std::optional<ImageMeta> img = StreamImage(item)) out.push_back(std::move(*img));
  }
  return out;
}

std::pair<std::string, bool> SkillName(std::string_view text) {
  constexpr std::string_view kMarker = "Base directory for this skill: ";
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n')) {
    text.remove_prefix(1);
  }
  if (!text.starts_with(kMarker)) return {"", false};
  std::string_view folder = text.substr(kMarker.size());
  folder = folder.substr(0, folder.find('\n'));
  folder = TrimSpace(folder);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
    folder.remove_suffix(1);
  size_t sep = folder.find_last_of("/\\");
  std::string name(sep == std::string_view::npos ? folder : folder.substr(sep + 1));
  if (name.empty()) name = "skill";
  return {name, true};
}

std::optional<Event> SkillLoaded(std::string_view text) {
  auto [name, ok] = SkillName(text);
  if (!ok) return std::nullopt;
  Event ev;
  ev.type = "skill.loaded";
  ev.name = std::move(name);
  auto [body, truncated] = CapOutput(text);
  ev.text = std::move(body);
  ev.truncated = truncated;
  return ev;
}

AccountUpdate AccountFromWindows(const std::map<std::string, Window>& windows, int64_t observed_at,
                                 std::string source) {
  AccountUpdate out;
  out.observed_at = observed_at;
  out.source = std::move(source);
  std::vector<std::string> ids;
  if (windows.count("five_hour")) ids.push_back("five_hour");
  if (windows.count("seven_day")) ids.push_back("seven_day");
  for (const auto& [id, w] : windows) {
    if (id != "five_hour" && id != "seven_day") ids.push_back(id);
  }
  for (const std::string& id : ids) {
    const Window& w = windows.at(id);
    if (id == "five_hour") out.five_hour = w;
    if (id == "seven_day") out.seven_day = w;
    AccountWindow aw;
    aw.id = id;
    aw.label = WindowLabel(id);
    aw.used_pct = w.used_pct;
    aw.resets_at = w.resets_at;
    if (id == "five_hour" || id.starts_with("five_hour_")) {
      aw.duration_mins = 300;
    } else if (id == "seven_day" || id.starts_with("seven_day_")) {
      aw.duration_mins = 10080;
    }
    out.windows.push_back(std::move(aw));
  }
  return out;
}

}  // namespace rorara::agent::claude
