#include "internal/term/scanners.h"

#include <fmt/format.h>

#include <cstring>

namespace rorara::term {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

size_t DropLastRune(const std::string& s) {
  size_t len = s.size();
  if (len == 0) return 0;
  size_t i = len - 1;
  size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  unsigned char lead = static_cast<unsigned char>(s[i]);
  if (lead < 0xC0) return len - 1;
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return need == steps + 1 ? i : len - 1;
}

// A short line is compared byte by byte: a call to memcmp costs more than the comparison.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Cuts an incomplete UTF-8 sequence off the end of a line cut at its byte limit.
void CutPartialRune(std::string& s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0) {
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (need > back) s.resize(n - back);
    }
    return;
  }
}

}  // namespace

std::string TermModes::Reentry() const {
  std::string out;
  auto set = [&out](int mode, bool on) { out += fmt::format("\x1b[?{}{}", mode, on ? 'h' : 'l'); };
  if (alt_screen) set(1049, true);
  if (cursor_hidden) set(25, false);
  if (app_cursor) set(1, true);
  if (mouse_tracking != 0) set(mouse_tracking, true);
  if (mouse_encoding != 0) set(mouse_encoding, true);
  if (bracketed_paste) set(2004, true);
  if (focus_events) set(1004, true);
  return out;
}

void ModeScanner::Feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (state_ == EscState::kGround) {
      // Nothing but ESC leaves the ground state: skip straight to the next one.
      p = static_cast<const char*>(std::memchr(p, kEsc, static_cast<size_t>(end - p)));
      if (p == nullptr) return;
    }
    Step(static_cast<unsigned char>(*p++));
  }
}

void ModeScanner::Step(unsigned char c) {
  if (c == kCan || c == kSub) {
    state_ = EscState::kGround;
    return;
  }
  if (c == kEsc && state_ != EscState::kString) {
    state_ = EscState::kEscape;
    return;
  }
  switch (state_) {
    case EscState::kGround:
      return;
    case EscState::kEscape:
      EscapeByte(c);
      return;
    case EscState::kEscapeIntermediate:
      if (c >= 0x30 && c <= 0x7E) state_ = EscState::kGround;
      return;
    case EscState::kCsi:
      CsiByte(c);
      return;
    case EscState::kString:
      if (c == kEsc) {
        state_ = EscState::kStringEscape;
      } else if (c == kBel && string_bel_) {
        state_ = EscState::kGround;
      }
      return;
    case EscState::kStringEscape:
      if (c == '\\') {
        state_ = EscState::kGround;
      } else {
        state_ = EscState::kEscape;
        EscapeByte(c);
      }
      return;
  }
}

void ModeScanner::EscapeByte(unsigned char c) {
  if (c == '[') {
    state_ = EscState::kCsi;
    csi_private_ = 0;
    csi_ignore_ = false;
    csi_bang_ = false;
    n_params_ = 0;
  } else if (c == ']') {
    state_ = EscState::kString;
    string_bel_ = true;
  } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
    state_ = EscState::kString;
    string_bel_ = false;
  } else if (c >= 0x20 && c <= 0x2F) {
    state_ = EscState::kEscapeIntermediate;
  } else if (c == 'c') {
    modes_ = TermModes{};
    state_ = EscState::kGround;
  } else if (c >= 0x30 && c <= 0x7E) {
    state_ = EscState::kGround;
  }
  // Controls and bytes from 0x7F up leave the escape pending.
}

void ModeScanner::CsiByte(unsigned char c) {
  if (csi_bang_ && c >= 0x30 && c <= 0x3F) csi_ignore_ = true;
  if (c == '!' && n_params_ == 0 && csi_private_ == 0 && !csi_bang_) {
    csi_bang_ = true;
    return;
  }
  if (c >= '0' && c <= '9') {
    if (n_params_ == 0) params_[n_params_++] = 0;
    int& p = params_[n_params_ - 1];
    if (p <= 99999) p = p * 10 + (c - '0');
    return;
  }
  if (c == ';') {
    if (n_params_ == 0) params_[n_params_++] = 0;
    if (n_params_ == 16) {
      csi_ignore_ = true;
    } else {
      params_[n_params_++] = 0;
    }
    return;
  }
  if (c == '<' || c == '=' || c == '>' || c == '?') {
    if (n_params_ == 0 && csi_private_ == 0) {
      csi_private_ = c;
    } else {
      csi_ignore_ = true;
    }
    return;
  }
  if (c == ':' || (c >= 0x20 && c <= 0x2F)) {
    csi_ignore_ = true;
    return;
  }
  if (c >= 0x40 && c <= 0x7E) {
    state_ = EscState::kGround;
    ApplyCsi(c);
  }
}

void ModeScanner::ApplyCsi(unsigned char final_byte) {
  if (csi_ignore_) return;
  if (csi_bang_) {
    if (final_byte == 'p') {
      modes_.cursor_hidden = false;
      modes_.app_cursor = false;
      modes_.bracketed_paste = false;
      modes_.focus_events = false;
    }
    return;
  }
  if (csi_private_ != '?' || (final_byte != 'h' && final_byte != 'l')) return;
  bool on = final_byte == 'h';
  for (int i = 0; i < n_params_; ++i) {
    int p = params_[i];
    switch (p) {
      case 1:
        modes_.app_cursor = on;
        break;
      case 9:
      case 1000:
      case 1002:
      case 1003:
        modes_.mouse_tracking = on ? p : 0;
        break;
      case 25:
        modes_.cursor_hidden = !on;
        break;
      case 47:
      case 1047:
      case 1049:
        modes_.alt_screen = on;
        break;
      case 1004:
        modes_.focus_events = on;
        break;
      case 1005:
      case 1006:
      case 1015:
      case 1016:
        modes_.mouse_encoding = on ? p : 0;
        break;
      case 2004:
        modes_.bracketed_paste = on;
        break;
      default:
        break;
    }
  }
}

std::optional<int> ParseBoundedInt(std::string_view s, size_t max_digits, int lo, int hi) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<ShellMark> ParseMark(std::string_view body) {
  if (body.size() < 5 || body.substr(0, 4) != "133;") return std::nullopt;
  char letter = body[4];
  std::string_view payload;
  if (body.size() > 5) {
    if (body[5] != ';') return std::nullopt;
    payload = body.substr(6);
  }
  switch (letter) {
    case 'A':
      return ShellMark{MarkKind::kPrompt, 0};
    case 'C':
      return ShellMark{MarkKind::kCommandStart, 0};
    case 'D': {
      std::optional<int> value = ParseBoundedInt(payload, 6, 0, 255);
      if (!value) return std::nullopt;
      return ShellMark{MarkKind::kCommandEnd, *value};
    }
    default:
      return std::nullopt;
  }
}

std::vector<ShellMark> MarkScanner::Feed(std::string_view chunk) {
  std::vector<ShellMark> marks;
  if (chunk.empty()) return marks;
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
    size_t start = data.find("\x1b]", pos);
    if (start == std::string_view::npos) {
      if (!data.empty() && static_cast<unsigned char>(data.back()) == kEsc &&
          data.size() - 1 >= pos) {
        carry_.assign(1, static_cast<char>(kEsc));
      }
      break;
    }
    size_t body_start = start + 2;
    size_t term = data.find_first_of("\x07\x1b", body_start);
    if (term == std::string_view::npos || (data[term] == kEsc && term + 1 == data.size())) {
      if (data.size() - start <= kMaxCarry) carry_.assign(data.substr(start));
      break;
    }
    std::string_view body = data.substr(body_start, term - body_start);
    if (data[term] == kBel) {
      pos = term + 1;
    } else if (data[term + 1] == '\\') {
      pos = term + 2;
    } else {
      pos = term;  // this ESC starts the next sequence
    }
    if (auto mark = ParseMark(body)) marks.push_back(*mark);
  }
  return marks;
}

void LineTracker::ResetLine() {
  cur_.clear();
  over_ = false;
  cr_ = false;
  unreliable_ = false;
}

void LineTracker::Append(unsigned char c) {
  if (cr_) ResetLine();
  if (cur_.size() >= kMaxLine) {
    over_ = true;
  } else {
    cur_.push_back(static_cast<char>(c));
  }
}

void LineTracker::MaybeUnreliable() {
  if (echo_ && !alt_ && echo_->InputOpen()) unreliable_ = true;
}

namespace {

bool Printable(unsigned char c) { return (c >= 0x20 && c != 0x7F); }

}  // namespace

bool LineTracker::Feed(std::string_view chunk) {
  bool changed = false;
  const size_t n = chunk.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(chunk[i]);
    if (state_ == EscState::kGround && Printable(c)) {
      // A run of printable bytes is appended at once.
      size_t j = i + 1;
      while (j < n && Printable(static_cast<unsigned char>(chunk[j]))) ++j;
      if (!alt_) {
        if (cr_) ResetLine();
        size_t room = kMaxLine - cur_.size();
        size_t run = j - i;
        cur_.append(chunk.data() + i, std::min(room, run));
        if (run > room) over_ = true;
      }
      i = j - 1;
      continue;
    }
    switch (state_) {
      case EscState::kGround:
        if (c == '\n') {
          changed |= CompleteLine();
        } else {
          Ground(c);
        }
        break;
      case EscState::kEscape:
        Escape(c);
        break;
      case EscState::kEscapeIntermediate:
        if (c < 0x20 || c >= 0x30) state_ = EscState::kGround;
        break;
      case EscState::kCsi:
        if (c == kCan || c == kSub) {
          state_ = EscState::kGround;
        } else if (c == kEsc) {
          state_ = EscState::kEscape;
        } else if (c >= 0x30 && c <= 0x3F) {
          if (params_.size() < 16) params_.push_back(static_cast<char>(c));
        } else if (c >= 0x40 && c <= 0x7E) {
          state_ = EscState::kGround;
          ApplyCsi(c);
        }
        break;
      case EscState::kString:
        if (c == kBel) {
          state_ = EscState::kGround;
          EndString();
        } else if (c == kCan || c == kSub) {
          state_ = EscState::kGround;
        } else if (c == kEsc) {
          state_ = EscState::kStringEscape;
        } else if (in_osc_ && osc_len_ < sizeof(osc_)) {
          osc_[osc_len_++] = static_cast<char>(c);
        }
        break;
      case EscState::kStringEscape:
        if (c == '\\') {
          state_ = EscState::kGround;
          EndString();
        } else {
          state_ = EscState::kEscape;
          Escape(c);
        }
        break;
    }
  }
  return changed;
}

void LineTracker::Ground(unsigned char c) {
  switch (c) {
    case 0x08:
      if (!alt_ && !over_ && !cr_) cur_.resize(DropLastRune(cur_));
      return;
    case '\t':
      if (!alt_) Append(' ');
      return;
    case '\r':
      cr_ = true;
      return;
    case kEsc:
      state_ = EscState::kEscape;
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return;
  if (!alt_) Append(c);
}

void LineTracker::Escape(unsigned char c) {
  if (c == kCan || c == kSub) {
    state_ = EscState::kGround;
  } else if (c == kEsc) {
    // stays in escape
  } else if (c >= 0x20 && c <= 0x2F) {
    state_ = EscState::kEscapeIntermediate;
  } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
    state_ = EscState::kString;
    in_osc_ = false;
  } else if (c == '[') {
    state_ = EscState::kCsi;
    params_.clear();
  } else if (c == ']') {
    state_ = EscState::kString;
    in_osc_ = true;
    osc_len_ = 0;
  } else {
    state_ = EscState::kGround;
  }
}

void LineTracker::ApplyCsi(unsigned char final_byte) {
  switch (final_byte) {
    case '@':
    case 'D':
    case 'G':
    case 'K':
    case 'P':
    case 'X':
      MaybeUnreliable();
      return;
    case 'C':
      if (alt_) return;
      Append(' ');
      MaybeUnreliable();
      return;
    case 'h':
    case 'l': {
      std::string_view p = params_;
      if (p.empty() || p[0] != '?') return;
      p.remove_prefix(1);
      while (true) {
        size_t semi = p.find(';');
        std::string_view value = p.substr(0, semi);
        if (value == "47" || value == "1047" || value == "1049") {
          alt_ = final_byte == 'h';
          ResetLine();
          return;
        }
        if (semi == std::string_view::npos) return;
        p.remove_prefix(semi + 1);
      }
    }
    default:
      return;
  }
}

void LineTracker::EndString() {
  if (!in_osc_) return;
  std::string_view osc(osc_, osc_len_);
  if (osc.size() < 5 || osc.substr(0, 4) != "133;") return;
  if (osc.size() == 6 && osc[5] != ';') return;
  switch (osc[4]) {
    case 'A':
      phase_ = Phase::kPrompt;
      ResetLine();
      break;
    case 'B':
      phase_ = Phase::kInput;
      break;
    case 'C':
      phase_ = Phase::kOutput;
      ResetLine();
      break;
    case 'D':
      phase_ = Phase::kOutput;
      break;
    default:
      break;
  }
}

bool LineTracker::CompleteLine() {
  // Judged in place: busy output completes a line every few bytes.
  bool changed = false;
  if (!alt_) {
    if (over_) CutPartialRune(cur_);
    if (!IsBlank(cur_)) {
      bool echo = echo_ && echo_->DropLine(cur_);
      if (!echo && !unreliable_ && phase_ == Phase::kOutput && !SameText(cur_, last_)) {
        last_ = cur_;
        changed = true;
      }
    }
  }
  ResetLine();
  return changed;
}

namespace {

// Index of the last byte of the escape sequence that starts at data[i] (an ESC).
size_t EscapeEnd(std::string_view data, size_t i) {
  size_t n = data.size();
  if (i + 1 >= n) return n - 1;
  unsigned char next = static_cast<unsigned char>(data[i + 1]);
  if (next == '(' || next == ')' || next == '*' || next == '+') return std::min(i + 2, n - 1);
  if (next == '[') {
    for (size_t j = i + 2; j < n; ++j) {
      unsigned char c = static_cast<unsigned char>(data[j]);
      if (c >= 0x40 && c <= 0x7E) return j;
    }
    return n - 1;
  }
  if (next == ']') {
    for (size_t j = i + 2; j < n; ++j) {
      if (data[j] == '\x07') return j;
      if (data[j] == '\x1b' && j + 1 < n && data[j + 1] == '\\') return j + 1;
    }
    return n - 1;
  }
  return i + 1;
}

}  // namespace

std::string PendingLine(std::string_view tail) {
  std::string cur;
  std::string last;
  for (size_t i = 0; i < tail.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(tail[i]);
    if (c == kEsc) {
      i = EscapeEnd(tail, i);
    } else if (c == '\n') {
      if (!IsBlank(cur)) last = cur;
      cur.clear();
    } else if (c == '\r') {
      if (i + 1 < tail.size() && tail[i + 1] == '\n') continue;
      cur.clear();
    } else if (c == '\t') {
      cur.push_back('\t');
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  return IsBlank(cur) ? last : cur;
}

namespace {

// Length of a trailing run of white space (RE2's \s and the space separators).
size_t TrailingSpace(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000"};
  size_t end = s.size();
  while (end > 0) {
    char c = s[end - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      --end;
      continue;
    }
    bool matched = false;
    for (std::string_view m : kMulti) {
      if (end >= m.size() && s.substr(end - m.size(), m.size()) == m) {
        end -= m.size();
        matched = true;
        break;
      }
    }
    if (!matched) break;
  }
  return s.size() - end;
}

}  // namespace

bool LooksLikeShellPrompt(std::string_view line) {
  if (line.empty()) return false;
  std::string_view s = line.substr(0, line.size() - TrailingSpace(line));
  if (s.empty()) return false;
  char last = s.back();
  if (last == '$' || last == '#' || last == '%' || last == '>') return true;
  for (std::string_view glyph : {std::string_view("\u276f"), std::string_view("\u279c")}) {
    if (s.size() >= glyph.size() && s.substr(s.size() - glyph.size()) == glyph) return true;
  }
  return false;
}

namespace {

// Length of the one reply at the start of s, or 0 when s does not start with a reply.
size_t ReplyLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '\x1b') return 0;
  auto printable = [](unsigned char c) { return c >= 0x20 && c != 0x7F; };
  if (s[1] == 'P' || s[1] == ']') {
    bool osc = s[1] == ']';
    for (size_t i = 2; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (osc && c == 0x07) return i + 1;
      if (c == 0x1B) return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : 0;
      if (!printable(c)) return 0;
    }
    return 0;
  }
  if (s[1] != '[') return 0;
  constexpr size_t kMaxCsi = 32;
  std::string_view csi = s.substr(0, std::min(s.size(), kMaxCsi));
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // SGR mouse report.
  if (csi.size() > 2 && csi[2] == '<') {
    size_t i = 3;
    for (int group = 0; group < 3; ++group) {
      size_t start = i;
      while (i < csi.size() && digit(csi[i]) && i - start < 6) ++i;
      if (i == start || i - start > 5) return 0;
      if (group < 2) {
        if (i >= csi.size() || csi[i] != ';') return 0;
        ++i;
      }
    }
    if (i < csi.size() && (csi[i] == 'M' || csi[i] == 'm')) return i + 1;
    return 0;
  }
  if (csi.size() > 2 && (csi[2] == 'I' || csi[2] == 'O')) return 3;
  if (csi.size() > 2 && csi[2] == 'M') {
    if (csi.size() < 6) return 0;
    for (size_t i = 3; i < 6; ++i) {
      if (static_cast<unsigned char>(csi[i]) < 0x20) return 0;
    }
    return 6;
  }
  size_t i = 2;
  if (i < csi.size() && (csi[i] == '=' || csi[i] == '>' || csi[i] == '?')) ++i;
  while (true) {
    size_t start = i;
    while (i < csi.size() && digit(csi[i])) ++i;
    if (i - start > 5) return 0;
    if (i < csi.size() && csi[i] == ';') {
      ++i;
      continue;
    }
    break;
  }
  if (i < csi.size() && csi[i] == '$') ++i;
  if (i < csi.size()) {
    char f = csi[i];
    if (f == 'R' || f == 'c' || f == 'n' || f == 't' || f == 'y') return i + 1;
  }
  return 0;
}

}  // namespace

bool IsTerminalReply(std::string_view input) {
  if (input.empty()) return false;
  while (!input.empty()) {
    size_t n = ReplyLength(input);
    if (n == 0) return false;
    input.remove_prefix(n);
  }
  return true;
}

}  // namespace rorara::term
