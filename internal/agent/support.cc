#include "internal/agent/support.h"

#include <re2/re2.h>

#include <map>
#include <tuple>

#include "internal/agent/contract.h"
#include "internal/agent/event.h"
#include "internal/base/text.h"

namespace rorara::agent {
namespace {

constexpr auto kContextUsageFields = [] {
  using S = ContextUsage;
  return std::make_tuple(
      json::Field("available", &S::available), json::Field("reason", &S::reason, json::kOmitEmpty),
      json::Field("message", &S::message, json::kOmitEmpty),
      json::Field("detail", &S::detail, json::kOmitEmpty),
      json::Field("model", &S::model, json::kOmitEmpty),
      json::Field("total_tokens", &S::total_tokens), json::Field("max_tokens", &S::max_tokens),
      json::Field("percentage", &S::percentage),
      json::Field("auto_compact", &S::auto_compact, json::kOmitEmpty),
      json::Field("categories", &S::categories, json::kOmitEmpty),
      json::Field("memory_files", &S::memory_files, json::kOmitEmpty),
      json::Field("mcp_tools", &S::mcp_tools, json::kOmitEmpty),
      json::Field("mcp_servers", &S::mcp_servers, json::kOmitEmpty),
      json::Field("agents", &S::agents, json::kOmitEmpty),
      json::Field("skills", &S::skills, json::kOmitEmpty),
      json::Field("messages", &S::messages, json::kOmitEmpty),
      json::Field("api_usage", &S::api_usage, json::kOmitEmpty));
}();

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool IsInvisibleFormat(char32_t r) {
  return r == 0x00AD || r == 0x200B || r == 0x2060 || r == 0xFEFF || (r >= 0xE0000 && r <= 0xE007F);
}

bool IsLatin1Control(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Invalid UTF-8 becomes U+FFFD, Latin-1 controls become control (or go when it is 0),
// bidirectional controls go.
std::u32string StripDisplayRunes(std::string_view text, char32_t control) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = d.rune;
    if (IsLatin1Control(r)) {
      if (control != 0) out.push_back(control);
      continue;
    }
    if (IsBidiControl(r)) continue;
    out.push_back(r);
  }
  return out;
}

std::string ToUTF8(const std::u32string& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

const RE2& TerminalEscapes() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        "\\x1b\\[[0-9;?]*[ -/]*[@-~]|\\x1b[\\]PX^_][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)|"
        "\\x1b[@-Z\\\\-_]",
        opts);
  }();
  return *re;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Unicode white space at both ends.
std::string TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s.substr(start));
    if (!(d.size > 0 && IsSpace(d.rune) && !(d.rune == kRuneError && d.size == 1))) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    DecodedRune d = DecodeRune(s.substr(back, end - back));
    if (d.size != end - back || !IsSpace(d.rune)) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

// Writes v with object keys sorted and numbers as the shortest double, the way a decode
// into generic values and a re-encode would.
Error WriteCanonical(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      w.Null();
      return {};
    case json::Kind::kBool:
      w.Bool(v.AsBool());
      return {};
    case json::Kind::kNumber: {
      std::optional<double> d = v.Double();
      if (!d) return NewError("number out of range");
      return w.Double(*d);
    }
    case json::Kind::kString:
      w.String(v.String());
      return {};
    case json::Kind::kArray:
      w.BeginArray();
      for (json::Value item : v.items()) RETURN_IF_ERROR(WriteCanonical(w, item));
      w.EndArray();
      return {};
    case json::Kind::kObject: {
      std::map<std::string, json::Value> members;
      for (json::Member m : v.members()) members.insert_or_assign(std::string(m.key), m.value);
      w.BeginObject();
      for (const auto& [key, value] : members) {
        w.Key(key);
        RETURN_IF_ERROR(WriteCanonical(w, value));
      }
      w.EndObject();
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> CanonicalJSON(const json::Value& v) {
  json::Writer w;
  RETURN_IF_ERROR(WriteCanonical(w, v));
  return w.Take();
}

std::optional<std::optional<AccountCredits>> ClearedCredits() {
  return std::optional<std::optional<AccountCredits>>(std::in_place, std::nullopt);
}

ContextUsage ContextUnavailable(std::string reason, std::string message) {
  ContextUsage out;
  out.available = false;
  out.reason = std::move(reason);
  out.message = std::move(message);
  return out;
}

void IncompleteSessionListing(SessionListingCoverage* coverage) {
  if (coverage != nullptr) coverage->MarkIncomplete();
}

Error CapacityRefusalError(std::string reason) {
  std::string text = "capacity continue refused: " + reason;
  return Typed(CapacityRefusal{std::move(reason)}, std::move(text));
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  if (id.front() == '-' || id.front() == '_') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string DisplayLine(std::string_view text, int max) {
  std::u32string runes = StripDisplayRunes(text, U' ');
  std::u32string joined;
  joined.reserve(runes.size());
  bool pending_space = false;
  for (char32_t r : runes) {
    if (IsInvisibleFormat(r)) continue;
    if (IsSpace(r)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(r);
  }
  if (max > 0 && joined.size() > static_cast<size_t>(max)) joined.resize(static_cast<size_t>(max));
  return ToUTF8(joined);
}

std::pair<std::string, bool> DisplayBlock(std::string_view text, int max) {
  std::u32string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.size);
    char32_t r = d.rune;
    if (r == U'\t') {
      out.push_back(U' ');
      continue;
    }
    if (r == U'\n') {
      out.push_back(r);
      continue;
    }
    if (IsLatin1Control(r) || IsBidiControl(r) || IsInvisibleFormat(r)) continue;
    out.push_back(r);
  }
  if (max > 0 && out.size() > static_cast<size_t>(max)) {
    out.resize(static_cast<size_t>(max));
    return {ToUTF8(out), false};
  }
  return {ToUTF8(out), true};
}

std::string SessionTitle(std::string_view text) { return DisplayLine(text, 120); }

std::string StripTerminalEscapes(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, TerminalEscapes(), "");
  return out;
}

bool IsKevroServer(std::string_view name) { return name == "kevro"; }

bool IsKevroTool(std::string_view name) {
  return name.starts_with("mcp__kevro__") || name.starts_with("kevro/");
}

std::pair<std::string, bool> SanitizeFolder(std::string_view path) {
  std::u32string runes = StripDisplayRunes(path, 0);
  if (runes.size() > 4096) return {"", false};
  return {ToUTF8(runes), true};
}

std::string SanitizeTerminalText(std::string_view text, int max) {
  std::string stripped = StripTerminalEscapes(text);
  std::string out;
  out.reserve(stripped.size());
  std::string_view rest = stripped;
  while (!rest.empty()) {
    DecodedRune d = DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (!IsPrint(d.rune)) continue;
    std::string bytes = EncodeRune(d.rune);
    if (max > 0 && out.size() + bytes.size() > static_cast<size_t>(max)) break;
    out += bytes;
  }
  return TrimUnicodeSpace(out);
}

std::pair<std::vector<std::string>, json::Raw> SplitOutcome(bool daemon_tool,
                                                            std::vector<std::string> texts) {
  if (!daemon_tool || texts.size() < 2) return {std::move(texts), {}};
  Result<json::Document> doc = json::Document::Parse(TrimSpace(texts.back()));
  if (!doc.ok()) return {std::move(texts), {}};
  json::Value root = doc->root();
  if (!root.IsObject() || root.size() != 1) return {std::move(texts), {}};
  json::Member only = *root.members().begin();
  if (only.key != "outcome" || !only.value.IsObject()) return {std::move(texts), {}};
  json::Raw outcome{std::string(only.value.raw())};
  texts.pop_back();
  return {std::move(texts), std::move(outcome)};
}

std::pair<std::string, bool> CapOutput(std::string_view text) {
  if (text.size() <= kMaxOutputBytes) return {std::string(text), false};
  return {std::string(ClipBytes(text, kMaxOutputBytes)), true};
}

Error ValidateAnswers(const std::vector<Question>& questions,
                      const std::vector<std::vector<std::string>>& answers) {
  if (answers.size() != questions.size()) {
    return Errorf("{}: {} answers for {} questions", ErrBadAnswers, answers.size(),
                  questions.size());
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    const std::vector<std::string>& given = answers[i];
    const size_t n = i + 1;
    if (given.empty()) return Errorf("{}: question {} has no answer", ErrBadAnswers, n);
    if (!q.multi_select && given.size() != 1) {
      return Errorf("{}: question {} takes one answer, got {}", ErrBadAnswers, n, given.size());
    }
    if (given.size() > q.options.size() + 1) {
      return Errorf("{}: question {} has {} answers for {} options", ErrBadAnswers, n, given.size(),
                    q.options.size());
    }
    for (const std::string& answer : given) {
      if (TrimUnicodeSpace(answer).empty()) {
        return Errorf("{}: question {} has an empty answer", ErrBadAnswers, n);
      }
      if (RuneCount(answer) > 2000) {
        return Errorf("{}: question {} has an answer longer than {} characters", ErrBadAnswers, n,
                      2000);
      }
      if (!q.options.empty() && q.other.has_value() && !*q.other) {
        bool listed = false;
        for (const QuestionOption& opt : q.options) listed = listed || opt.label == answer;
        if (!listed) return Errorf("{}: question {} requires a listed option", ErrBadAnswers, n);
      }
    }
  }
  return {};
}

RORARA_JSON_FIELDS(CatalogEntry, json::Field("value", &S::value), json::Field("label", &S::label),
                   json::Field("description", &S::description),
                   json::Field("speeds", &S::speeds, json::kOmitEmpty));

RORARA_JSON_FIELDS(PermissionModeEntry, json::Field("value", &S::value),
                   json::Field("label", &S::label), json::Field("description", &S::description),
                   json::Field("dangerous", &S::dangerous, json::kOmitEmpty));

RORARA_JSON_FIELDS(Catalog, json::Field("models", &S::models),
                   json::Field("permission_modes", &S::permission_modes));

RORARA_JSON_FIELDS(AccountCredits, json::Field("has_credits", &S::has_credits),
                   json::Field("unlimited", &S::unlimited), json::Field("balance", &S::balance),
                   json::Field("observed_at", &S::observed_at));

RORARA_JSON_FIELDS(Window, json::Field("used_pct", &S::used_pct),
                   json::Field("resets_at", &S::resets_at));

RORARA_JSON_FIELDS(AccountWindow, json::Field("id", &S::id), json::Field("label", &S::label),
                   json::Field("used_pct", &S::used_pct), json::Field("resets_at", &S::resets_at),
                   json::Field("duration_mins", &S::duration_mins, json::kOmitEmpty));

RORARA_JSON_FIELDS(AccountUpdate, json::Field("credits", &S::credits, json::kOmitEmpty),
                   json::Field("five_hour", &S::five_hour, json::kOmitEmpty),
                   json::Field("seven_day", &S::seven_day, json::kOmitEmpty),
                   json::Field("windows", &S::windows, json::kOmitEmpty),
                   json::Field("plan", &S::plan, json::kOmitEmpty),
                   json::Field("observed_at", &S::observed_at), json::Field("source", &S::source));

RORARA_JSON_FIELDS(ContextAutoCompact, json::Field("enabled", &S::enabled),
                   json::Field("threshold", &S::threshold, json::kOmitEmpty));

RORARA_JSON_FIELDS(ContextCategory, json::Field("name", &S::name),
                   json::Field("tokens", &S::tokens), json::Field("kind", &S::kind));

RORARA_JSON_FIELDS(ContextItem, json::Field("name", &S::name),
                   json::Field("detail", &S::detail, json::kOmitEmpty),
                   json::Field("tokens", &S::tokens),
                   json::Field("loaded", &S::loaded, json::kOmitEmpty));

RORARA_JSON_FIELDS(ContextItemRest, json::Field("count", &S::count),
                   json::Field("tokens", &S::tokens));

RORARA_JSON_FIELDS(ContextItemList, json::Field("items", &S::items),
                   json::Field("more", &S::more, json::kOmitEmpty));

RORARA_JSON_FIELDS(ContextMCPServer, json::Field("name", &S::name), json::Field("tools", &S::tools),
                   json::Field("loaded", &S::loaded), json::Field("tokens", &S::tokens));

RORARA_JSON_FIELDS(ContextMessages, json::Field("user", &S::user, json::kOmitEmpty),
                   json::Field("assistant", &S::assistant, json::kOmitEmpty),
                   json::Field("tool_calls", &S::tool_calls, json::kOmitEmpty),
                   json::Field("tool_results", &S::tool_results, json::kOmitEmpty),
                   json::Field("attachments", &S::attachments, json::kOmitEmpty),
                   json::Field("other", &S::other, json::kOmitEmpty));

RORARA_JSON_FIELDS(ContextAPIUsage, json::Field("input", &S::input, json::kOmitEmpty),
                   json::Field("output", &S::output, json::kOmitEmpty),
                   json::Field("cache_write", &S::cache_write, json::kOmitEmpty),
                   json::Field("cache_read", &S::cache_read, json::kOmitEmpty));

RORARA_JSON_FIELDS(SessionSummary, json::Field("session_id", &S::session_id),
                   json::Field("title", &S::title, json::kOmitEmpty),
                   json::Field("updated_at", &S::updated_at),
                   json::Field("turns", &S::turns, json::kOmitEmpty),
                   json::Field("pane_id", &S::pane_id, json::kOmitEmpty),
                   json::Field("tokens", &S::tokens, json::kOmitEmpty),
                   json::Field("cost_usd", &S::cost_usd, json::kOmitEmpty),
                   json::Field("profile_id", &S::profile_id, json::kOmitEmpty),
                   json::Field("worktree_branch", &S::worktree_branch, json::kOmitEmpty),
                   json::Field("capabilities", &S::capabilities, json::kOmitEmpty));

RORARA_JSON_FIELDS(SavedCodexConversation, json::Field("session_id", &S::session_id),
                   json::Field("title", &S::title, json::kOmitEmpty),
                   json::Field("folder", &S::folder, json::kOmitEmpty),
                   json::Field("updated_at", &S::updated_at), json::Field("tracked", &S::tracked),
                   json::Field("live_elsewhere", &S::live_elsewhere));

RORARA_JSON_FIELDS(ConversationInventory, json::Field("conversations", &S::conversations),
                   json::Field("truncated", &S::truncated),
                   json::Field("incomplete", &S::incomplete), json::Field("source", &S::source));

RORARA_JSON_FIELDS(ProcessOutput, json::Field("text", &S::text),
                   json::Field("truncated", &S::truncated), json::Field("size", &S::size),
                   json::Field("ended", &S::ended));

// A report that is not available carries only why.
Error JsonEncode(json::Writer& w, const ContextUsage& v, json::RecordTag<ContextUsage>) {
  if (v.available) return json::detail::EncodeRecord<ContextUsage, kContextUsageFields>(w, v);
  w.BeginObject();
  w.Key("available");
  w.Bool(false);
  if (!v.reason.empty()) {
    w.Key("reason");
    w.String(v.reason);
  }
  if (!v.message.empty()) {
    w.Key("message");
    w.String(v.message);
  }
  w.EndObject();
  return {};
}

Error JsonDecode(const json::Value& v, ContextUsage& out, json::DecodeState& st,
                 json::RecordTag<ContextUsage>) {
  return json::detail::DecodeRecord<ContextUsage, kContextUsageFields>(v, out, st);
}

}  // namespace rorara::agent
