#include "internal/term/status.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "internal/term/scanners.h"

namespace rorara::term {
namespace {

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsNameChar(char c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }
bool IsValueChar(char c) {
  return IsAlnum(c) || c == '_' || c == '.' || c == ',' || c == '+' || c == '/' || c == '=' ||
         c == '-';
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidName(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), IsNameChar);
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  int segments = 0;
  while (true) {
    size_t slash = id.find('/');
    if (++segments > 8 || !ValidName(id.substr(0, slash), 32)) return false;
    if (slash == std::string_view::npos) return true;
    id.remove_prefix(slash + 1);
  }
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet without padding; trailing bits must be zero, as a strict decoder wants.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Valid UTF-8 holding no control, separator, bidirectional control or format character.
bool DisplaySafe(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if ((c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
    if (u_charType(c) == U_FORMAT_CHAR) return false;
  }
  return true;
}

// The decoded text of a base64 field, or nullopt when it is bad.
std::optional<std::string> DecodeText(std::string_view value, size_t max_encoded,
                                      size_t max_decoded) {
  if (value.empty()) return std::string();
  if (value.size() > max_encoded) return std::nullopt;
  while (!value.empty() && value.back() == '=') value.remove_suffix(1);
  auto decoded = DecodeBase64(value);
  if (!decoded || decoded->size() > max_decoded || !DisplaySafe(*decoded)) return std::nullopt;
  return decoded;
}

bool ValidState(std::string_view s) {
  return s == "idle" || s == "working" || s == "done" || s == "error" || s == "blocked";
}

}  // namespace

std::optional<StatusReport> ParseStatusReport(std::string_view payload) {
  constexpr int kMaxFields = 32;
  std::map<std::string_view, std::string_view> fields;
  int count = 0;
  while (true) {
    size_t colon = payload.find(':');
    std::string_view field = payload.substr(0, colon);
    if (++count > kMaxFields) return std::nullopt;
    size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = TrimSpace(field.substr(0, eq));
      std::string_view value = TrimSpace(field.substr(eq + 1));
      if (key.size() > 16) return std::nullopt;
      bool key_ok = !key.empty() && std::all_of(key.begin(), key.end(), IsLowerAlpha);
      if (key_ok) {
        bool value_ok = std::all_of(value.begin(), value.end(), IsValueChar);
        if (value_ok) {
          fields[key] = value;
        } else if (key == "id") {
          return std::nullopt;
        }
      }
    }
    if (colon == std::string_view::npos) break;
    payload.remove_prefix(colon + 1);
  }
  StatusReport report;
  if (auto it = fields.find("id"); it != fields.end()) {
    if (!ValidID(it->second)) return std::nullopt;
    report.status.id = std::string(it->second);
  }
  auto state = fields.find("state");
  if (state == fields.end()) return std::nullopt;
  if (state->second == "clear") {
    report.clear = true;
    return report;
  }
  if (!ValidState(state->second)) return std::nullopt;
  ProgramStatus& st = report.status;
  st.state = std::string(state->second);
  auto get = [&fields](std::string_view key) -> std::optional<std::string_view> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  if (st.state == "blocked") {
    if (auto kind = get("kind");
        kind && (*kind == "question" || *kind == "permission" || *kind == "auth")) {
      st.kind = std::string(*kind);
    }
  }
  if (st.state == "working" || st.state == "blocked") {
    if (auto p = get("progress")) st.progress = ParseBoundedInt(*p, 4, 0, 100).value_or(-1);
  }
  if (auto app = get("app"); app && ValidName(*app, 32)) st.app = std::string(*app);
  if (auto title = get("title")) {
    auto text = DecodeText(*title, 256, 192);
    if (!text) return std::nullopt;
    st.title = std::move(*text);
  }
  if (auto msg = get("msg")) {
    auto text = DecodeText(*msg, 2732, 2048);
    if (!text) return std::nullopt;
    st.msg = std::move(*text);
  }
  return report;
}

int StatusUrgency(std::string_view state) {
  if (state == "blocked") return 5;
  if (state == "error") return 4;
  if (state == "done") return 3;
  if (state == "working") return 2;
  if (state == "idle") return 1;
  return 0;
}

StatusScanner::Result StatusScanner::Feed(std::string_view chunk) {
  Result result;
  if (chunk.empty()) return result;
  std::string joined;
  std::string_view data = chunk;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(chunk);
    data = joined;
  }
  carry_.clear();
  size_t pos = 0;
  while (true) {
    size_t esc = data.find('\x1b', pos);
    if (esc == std::string_view::npos) break;
    if (esc + 1 == data.size()) {
      carry_.assign(1, '\x1b');
      break;
    }
    char next = data[esc + 1];
    if (next == 'c') {
      result.reports.push_back(StatusReport{.clear = true});
      pos = esc + 2;
      continue;
    }
    if (next != ']') {
      pos = esc + 1;
      continue;
    }
    size_t body_start = esc + 2;
    size_t term = data.find_first_of("\x07\x1b", body_start);
    if (term == std::string_view::npos || (data[term] == '\x1b' && term + 1 == data.size())) {
      if (data.size() - esc <= kMaxSequence) carry_.assign(data.substr(esc));
      break;
    }
    size_t end;  // one past the terminator
    if (data[term] == '\x07') {
      end = term + 1;
    } else if (data[term + 1] == '\\') {
      end = term + 2;
    } else {
      pos = term;  // cut by another sequence: not read
      continue;
    }
    pos = end;
    if (end - esc > kMaxSequence) continue;
    std::string_view body = data.substr(body_start, term - body_start);
    if (auto mark = ParseMark(body)) {
      if (mark->kind == MarkKind::kPrompt || mark->kind == MarkKind::kCommandEnd) {
        result.reports.push_back(StatusReport{.command_ended = true});
      }
      continue;
    }
    if (body == "7501;?") {
      ++result.queries;
      continue;
    }
    if (body.substr(0, 5) == "7501;") {
      if (auto report = ParseStatusReport(body.substr(5))) result.reports.push_back(*report);
    }
  }
  return result;
}

bool StatusRecords::Apply(const StatusReport& report) {
  if (report.command_ended) return DropTransient();
  if (report.clear) {
    const std::string& id = report.status.id;
    if (id.empty()) return Clear();
    bool changed = false;
    for (auto it = recs_.begin(); it != recs_.end();) {
      const std::string& key = it->first;
      bool match = key == id || (key.size() > id.size() && key.compare(0, id.size(), id) == 0 &&
                                 key[id.size()] == '/');
      if (match) {
        it = recs_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    return changed;
  }
  ++tick_;
  const ProgramStatus& st = report.status;
  auto it = recs_.find(st.id);
  if (it == recs_.end()) {
    if (recs_.size() >= kMaxEntries) {
      auto oldest = std::min_element(recs_.begin(), recs_.end(), [](const auto& a, const auto& b) {
        return a.second.updated < b.second.updated;
      });
      recs_.erase(oldest);
    }
    recs_.emplace(st.id, Entry{st, tick_});
    return true;
  }
  bool changed = !(it->second.status == st);
  it->second.status = st;
  it->second.updated = tick_;
  return changed;
}

std::vector<ProgramStatus> StatusRecords::Snap() const {
  std::vector<ProgramStatus> out;
  out.reserve(recs_.size());
  for (const auto& [id, entry] : recs_) {
    ProgramStatus st = entry.status;
    if (st.app.empty() && !id.empty()) {
      std::string_view parent = id;
      while (true) {
        size_t slash = parent.rfind('/');
        parent = slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash);
        auto it = recs_.find(std::string(parent));
        if (it != recs_.end() && !it->second.status.app.empty()) {
          st.app = it->second.status.app;
          break;
        }
        if (parent.empty()) break;
      }
    }
    out.push_back(std::move(st));
  }
  return out;  // std::map keeps byte order of ids
}

bool StatusRecords::DropTransient() {
  bool changed = false;
  for (auto it = recs_.begin(); it != recs_.end();) {
    const std::string& s = it->second.status.state;
    if (s != "done" && s != "error") {
      it = recs_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

bool StatusRecords::Clear() {
  bool changed = !recs_.empty();
  recs_.clear();
  return changed;
}

bool ReplyBudget::Grant(std::chrono::steady_clock::time_point now) {
  if (sent_ >= kMaxAnswers) return false;
  if (!last_) {
    tokens_ = 2;
  } else {
    double secs = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(2.0, tokens_ + std::max(0.0, secs) / 5);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  ++sent_;
  return true;
}

}  // namespace rorara::term
