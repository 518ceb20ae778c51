// The transcript reader: the CLI's saved conversation file replayed into the events a live
// session yields, bounded to its newest 20000 events and 8 MiB of source lines, so that a
// pane can show a conversation the daemon did not watch live.
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/agent/claude/adapter.h"
#include "internal/agent/claude/parser.h"
#include "internal/agent/claude/raw.h"
#include "internal/agent/claude/transcript.h"
#include "internal/agent/event.h"
#include "internal/agent/mcp_watch.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/time.h"

namespace rorara::agent::claude {

const Error ErrTranscriptNotFound = Errorf("claude: transcript not found");

namespace {

namespace fs = std::filesystem;

struct TranscriptAttachment {
  std::string type;
  json::Raw prompt;
  std::string commandMode;
  static constexpr auto JsonFields() {
    using S = TranscriptAttachment;
    return std::make_tuple(json::Field("type", &S::type), json::Field("prompt", &S::prompt),
                           json::Field("commandMode", &S::commandMode));
  }
};

struct TranscriptMessage {
  std::string role;
  std::string model;
  json::Raw content;
  static constexpr auto JsonFields() {
    using S = TranscriptMessage;
    return std::make_tuple(json::Field("role", &S::role), json::Field("model", &S::model),
                           json::Field("content", &S::content));
  }
};

struct TranscriptEntry {
  std::string type;
  std::string uuid;
  bool isSidechain = false;
  bool isMeta = false;
  std::string timestamp;
  std::string version;
  std::optional<RawOrigin> origin;
  std::optional<TranscriptAttachment> attachment;
  std::optional<TranscriptMessage> message;
  static constexpr auto JsonFields() {
    using S = TranscriptEntry;
    return std::make_tuple(
        json::Field("type", &S::type), json::Field("uuid", &S::uuid),
        json::Field("isSidechain", &S::isSidechain), json::Field("isMeta", &S::isMeta),
        json::Field("timestamp", &S::timestamp), json::Field("version", &S::version),
        json::Field("origin", &S::origin), json::Field("attachment", &S::attachment),
        json::Field("message", &S::message));
  }
};

// A slash command stored as command tags reads as its name and arguments.
std::optional<std::string> TypedText(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  if (t.empty() || IsLocalCommandEcho(t)) return std::nullopt;
  if (t.starts_with("<command-name>") || t.starts_with("<command-message>")) {
    static const RE2* const name_re = new RE2("(?s)<command-name>(.*?)</command-name>");
    static const RE2* const args_re = new RE2("(?s)<command-args>(.*?)</command-args>");
    std::string name, args;
    if (RE2::PartialMatch(t, *name_re, &name) && !TrimSpace(name).empty()) {
      std::string out(TrimSpace(name));
      if (RE2::PartialMatch(t, *args_re, &args) && !TrimSpace(args).empty()) {
        out += " " + std::string(TrimSpace(args));
      }
      return out;
    }
  }
  return std::string(raw);
}

class TranscriptReader {
 public:
  std::string session_id;
  std::string cwd;
  bool rewind = false;
  DebugFunc debugf;
  size_t max_events = kTranscriptMaxEvents;
  int64_t max_bytes = kTranscriptMaxBytes;
  int64_t until = 0;

  Result<HistoryRead> Read(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() + 1 > kTranscriptMaxLine) {
        return Errorf("claude: read transcript: a line is longer than {} bytes",
                      kTranscriptMaxLine);
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string_view trimmed = TrimSpace(line);
      if (trimmed.empty()) continue;
      TranscriptEntry e;
      if (Error err = json::Decode(trimmed, e)) {
        Debug("claude: unparseable transcript line: {}", err.text());
        continue;
      }
      if (e.isSidechain) continue;
      if (version_.empty() && !e.version.empty()) version_ = e.version;
      int64_t at = At(e.timestamp);
      if (until > 0 && !e.timestamp.empty() && at > until) continue;
      std::vector<Event> got;
      got.reserve(4);
      if (e.type == "assistant") {
        Assistant(at, e, got);
      } else if (e.type == "attachment") {
        Attachment(at, e, got);
      } else if (e.type == "user" && e.isMeta) {
        SkillBody(at, e, got);
      } else if (e.type == "user") {
        User(at, e, got);
      }
      for (Event& ev : got) {
        out_.push_back(std::move(ev));
        sizes_.push_back(static_cast<int64_t>(trimmed.size()));
        bytes_ += static_cast<int64_t>(trimmed.size());
      }
      while (out_.size() > 1 && (out_.size() > max_events || bytes_ > max_bytes)) {
        out_.pop_front();
        bytes_ -= sizes_.front();
        sizes_.pop_front();
        truncated_ = true;
      }
    }
    if (in.bad()) return Errorf("claude: read transcript: {}", "read error");
    HistoryRead r;
    Event head;
    head.type = "session.started";
    head.at = first_at_;
    head.session_id = session_id;
    head.model = model_;
    head.cwd = cwd;
    head.cli_version = version_;
    head.capabilities = {"subagents",     "usage",
                         "limits",        "resume",
                         "context",       "context_exact_count",
                         "plugin_calls",  "restart",
                         "steer",         "continue_other_vendor",
                         "fresh_restart", rewind ? "rewind" : "fork"};
    r.events.reserve(out_.size() + 3);
    r.events.push_back(std::move(head));
    std::set<std::pair<std::string, std::string>> have;
    for (Event& ev : out_) {
      if (ev.type == "mcp.auth" || ev.type == "mcp.connection") have.insert({ev.type, ev.mcp_server});
      r.events.push_back(std::move(ev));
    }
    for (const MCPStandingWatch* w : {static_cast<MCPStandingWatch*>(&auth_),
                                      static_cast<MCPStandingWatch*>(&conn_)}) {
      for (Event& ev : w->Current()) {
        if (!have.count({ev.type, ev.mcp_server})) r.events.push_back(std::move(ev));
      }
    }
    r.truncated = truncated_;
    return r;
  }

 private:
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) {
    if (debugf) debugf(fmt::format(f, std::forward<Args>(args)...));
  }

  int64_t At(const std::string& ts) {
    if (ts.empty()) return first_at_;
    auto t = ParseRFC3339(ts);
    if (!t.ok()) {
      Debug("claude: unparseable transcript timestamp {}", Quote(ts));
      return first_at_;
    }
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    if (!have_first_) {
      have_first_ = true;
      first_at_ = ms;
    }
    return ms;
  }

  void Assistant(int64_t at, const TranscriptEntry& e, std::vector<Event>& out) {
    if (!e.message || TrimSpace(e.message->content.text).empty()) return;
    if (model_.empty() && !e.message->model.empty()) model_ = e.message->model;
    auto doc = json::Document::Parse(e.message->content.text);
    if (!doc.ok() || !doc->root().IsArray()) {
      Debug("claude: unparseable assistant content: {}",
            doc.ok() ? std::string("not a list") : doc.error().text());
      return;
    }
    Event msg;
    msg.type = "message.assistant";
    msg.at = at;
    msg.streaming = false;
    msg.message_id = e.uuid;
    std::vector<Event> calls;
    for (json::Value item : doc->root().items()) {
      RawBlock b;
      (void)json::DecodeValue(item, b);
      if (b.type == "text") {
        if (!TrimSpace(b.text).empty()) msg.blocks.push_back(Block{"text", b.text, 0});
      } else if (b.type == "thinking") {
        msg.blocks.push_back(Block{"thinking", b.thinking, 0});
      } else if (b.type == "image") {
        if (auto img = StreamImage(item)) msg.images.push_back(std::move(*img));
      } else if (b.type == "tool_use") {
        auth_.Call(b.id, b.name);
        conn_.Call(b.id, b.name);
        if (b.name.starts_with("mcp__kevro__") || b.name.starts_with("kevro/")) {
          kevro_calls_.insert(b.id);
        }
        Event call;
        call.type = "tool.call";
        call.at = at;
        call.call_id = b.id;
        call.name = b.name;
        call.summary = ToolSummary(b.name, b.input ? &*b.input : nullptr);
        if (b.input) call.input = *b.input;
        calls.push_back(std::move(call));
      }
    }
    if (!msg.blocks.empty() || !msg.images.empty()) out.push_back(std::move(msg));
    for (Event& c : calls) out.push_back(std::move(c));
  }

  void User(int64_t at, const TranscriptEntry& e, std::vector<Event>& out) {
    if (!e.message || TrimSpace(e.message->content.text).empty()) return;
    auto doc = json::Document::Parse(e.message->content.text);
    if (doc.ok() && doc->root().IsString()) {
      std::string text(doc->root().String());
      if (NotificationOf(e.origin, text)) return;  // background task notices are not replayed
      if (auto typed = TypedText(text)) {
        Event msg;
        msg.type = "message.user";
        msg.at = at;
        msg.text = std::move(*typed);
        msg.message_id = e.uuid;
        out.push_back(std::move(msg));
      }
      return;
    }
    if (!doc.ok() || !doc->root().IsArray()) {
      Debug("claude: unparseable user content: {}",
            doc.ok() ? std::string("not a list") : doc.error().text());
      return;
    }
    bool have_user = false;
    for (json::Value item : doc->root().items()) {
      RawBlock b;
      (void)json::DecodeValue(item, b);
      if (b.type == "text") {
        if (NotificationOf(e.origin, b.text)) continue;
        if (auto typed = TypedText(b.text)) {
          Event msg;
          msg.type = "message.user";
          msg.at = at;
          msg.text = std::move(*typed);
          if (!have_user) msg.message_id = e.uuid;
          have_user = true;
          out.push_back(std::move(msg));
        }
      } else if (b.type == "tool_result") {
        const bool daemon_tool = kevro_calls_.erase(b.tool_use_id) > 0;
        auto [kept, outcome] = SplitOutcome(daemon_tool, ContentTexts(b.content));
        std::string joined = JoinLines(kept);
        Event res;
        res.type = "tool.result";
        res.at = at;
        res.call_id = b.tool_use_id;
        res.ok = !b.is_error;
        res.truncated = joined.size() > kTranscriptMaxOutput;
        res.output = res.truncated ? Cut(joined, kTranscriptMaxOutput) : std::move(joined);
        res.tool_outcome = std::move(outcome);
        res.images = StreamImages(b.content);
        out.push_back(std::move(res));
        std::string whole = ContentToString(b.content);
        if (auto ev = auth_.Result(b.tool_use_id, b.is_error, whole, at)) out.push_back(*ev);
        if (auto ev = conn_.Result(b.tool_use_id, b.is_error, whole, at)) out.push_back(*ev);
      }
    }
  }

  void Attachment(int64_t at, const TranscriptEntry& e, std::vector<Event>& out) {
    if (!e.attachment || e.attachment->type != "queued_command" ||
        e.attachment->commandMode != "prompt") {
      return;
    }
    std::string text;
    std::vector<ImageMeta> images;
    auto doc = json::Document::Parse(e.attachment->prompt.text.empty()
                                         ? std::string_view("null")
                                         : std::string_view(e.attachment->prompt.text));
    if (doc.ok() && doc->root().IsString()) {
      text = std::string(doc->root().String());
    } else if (doc.ok() && doc->root().IsArray()) {
      std::vector<std::string> texts;
      for (json::Value item : doc->root().items()) {
        RawBlock b;
        (void)json::DecodeValue(item, b);
        if (b.type == "text") {
          texts.push_back(b.text);
        } else if (b.type == "image") {
          ImageMeta img;
          img.media_type =
              b.source && !b.source->media_type.empty() ? b.source->media_type : "image/png";
          img.bytes = b.source ? EstimateBase64(b.source->data) : 0;
          images.push_back(std::move(img));
        }
      }
      text = JoinLines(texts);
    } else {
      Debug("claude: unparseable queued command prompt: {}",
            doc.ok() ? std::string("not a text or a list") : doc.error().text());
      return;
    }
    if (TrimSpace(text).empty() && images.empty()) return;
    Event msg;
    msg.type = "message.user";
    msg.at = at;
    msg.text = std::move(text);
    msg.images = std::move(images);
    msg.steered = true;
    out.push_back(std::move(msg));
  }

  void SkillBody(int64_t at, const TranscriptEntry& e, std::vector<Event>& out) {
    if (!e.message) return;
    auto doc = json::Document::Parse(e.message->content.text.empty()
                                         ? std::string_view("null")
                                         : std::string_view(e.message->content.text));
    if (!doc.ok()) return;
    std::string text;
    if (doc->root().IsString()) {
      text = std::string(doc->root().String());
    } else if (doc->root().IsArray()) {
      std::vector<std::string> texts;
      for (json::Value item : doc->root().items()) {
        RawBlock b;
        (void)json::DecodeValue(item, b);
        if (b.type != "text") return;
        texts.push_back(b.text);
      }
      text = JoinLines(texts);
    } else {
      return;
    }
    if (auto ev = SkillLoaded(text)) {
      ev->at = at;
      out.push_back(std::move(*ev));
    }
  }

  std::set<std::string> kevro_calls_;
  std::string version_;
  std::string model_;
  int64_t first_at_ = 0;
  bool have_first_ = false;
  MCPAuthWatch auth_;
  MCPConnectionWatch conn_;
  std::deque<Event> out_;
  std::deque<int64_t> sizes_;
  int64_t bytes_ = 0;
  bool truncated_ = false;
};

}  // namespace

std::string DefaultProjectsRoot() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) {
    return (fs::path(dir) / "projects").string();
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return (fs::path(home) / ".claude" / "projects").string();
  }
  return (fs::path(".claude") / "projects").string();
}

std::string ProjectDirName(std::string_view cwd) {
  std::string out;
  for (size_t i = 0; i < cwd.size();) {
    unsigned char c = static_cast<unsigned char>(cwd[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? static_cast<char>(c) : '-');
    i += std::min(len, cwd.size() - i);
  }
  return out;
}

std::string Adapter::ProjectsRoot() const {
  return projects_root.empty() ? DefaultProjectsRoot() : projects_root;
}

Result<std::string> Adapter::transcriptPathOf(const std::string& cwd,
                                              const std::string& session_id) const {
  fs::path project = fs::path(ProjectsRoot()) / ProjectDirName(cwd);
  fs::path joined = project / (session_id + ".jsonl");
  if (joined.parent_path().lexically_normal() != project.lexically_normal()) {
    return Errorf("{}: {}/{} escapes the projects root", ErrTranscriptNotFound, cwd, session_id);
  }
  return joined.string();
}

Result<std::string> Adapter::TranscriptPath(const std::string& cwd,
                                            const std::string& session_id) {
  if (cwd.empty() || !fs::path(cwd).is_absolute() || !ValidSessionID(session_id)) {
    return Errorf("{}: an absolute cwd and a session id are required", ErrTranscriptNotFound);
  }
  ASSIGN_OR_RETURN(std::string path, transcriptPathOf(cwd, session_id));
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

Result<HistoryRead> Adapter::readHistory(const std::string& cwd, const std::string& session_id,
                                         int64_t until) {
  if (cwd.empty() || !fs::path(cwd).is_absolute()) {
    return Errorf("{}: an absolute cwd is required", ErrTranscriptNotFound);
  }
  if (!ValidSessionID(session_id)) {
    return Errorf("{}: {} is not a session id", ErrTranscriptNotFound, Quote(session_id));
  }
  ASSIGN_OR_RETURN(std::string path, transcriptPathOf(cwd, session_id));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return Errorf("{}: {}", ErrTranscriptNotFound, path);
    return Errorf("claude: open transcript: {}", std::strerror(errno));
  }
  TranscriptReader r;
  r.session_id = session_id;
  r.cwd = cwd;
  r.debugf = debugf;
  r.until = until;
  r.rewind = CachedResumeAt();
  return r.Read(in);
}

Result<std::vector<Event>> Adapter::ReadHistory(const std::string& cwd,
                                                const std::string& session_id) {
  ASSIGN_OR_RETURN(HistoryRead r, readHistory(cwd, session_id, 0));
  return std::move(r.events);
}

Result<HistoryRead> Adapter::ReadHistoryBounded(const std::string& cwd,
                                                const std::string& session_id) {
  return readHistory(cwd, session_id, 0);
}

Result<HistoryRead> Adapter::ReadHistoryUntil(const std::string& cwd,
                                              const std::string& session_id, int64_t until) {
  return readHistory(cwd, session_id, until);
}

}  // namespace rorara::agent::claude
