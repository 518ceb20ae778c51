// The JSON writer, the decode state and the record binding helpers.
#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "internal/base/json.h"
#include "internal/base/json_utf8.h"

namespace rorara::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy; 1: escape (control characters, quote, backslash); 2: escape when escaping HTML.
constexpr std::array<uint8_t, 128> MakeEscapes() {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  return t;
}
constexpr std::array<uint8_t, 128> kEscapes = MakeEscapes();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(e, 6);
    }
  }
}

inline bool IsLineOrParagraphSeparator(const char* p, const char* end) {
  return end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 &&
         static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

}  // namespace

namespace detail {
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}
}  // namespace detail

namespace {

// Go's float text: shortest round trip, fixed form in the ordinary range, else the exponent
// form with a negative exponent's leading zero dropped (1e-7, 1e+21).
template <class F>
void AppendFloat(std::string& out, F v) {
  char buf[64];
  F abs = std::fabs(v);
  bool exp = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = size_t(ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, bool escape_html) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  const uint8_t level = escape_html ? 2 : 1;
  while (p < end) {
    // The common run of plain ASCII first.
    while (p < end && static_cast<unsigned char>(*p) < 0x80 &&
           (kEscapes[static_cast<unsigned char>(*p)] == 0 ||
            kEscapes[static_cast<unsigned char>(*p)] > level)) {
      ++p;
    }
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      uint8_t e = kEscapes[c];
      if (e == 0 || e > level) {
        ++p;
        continue;
      }
      out.append(run, size_t(p - run));
      AppendEscape(out, c);
      run = ++p;
      continue;
    }
    int len = utf8::SequenceLength(p, end);
    if (len == 0) {
      out.append(run, size_t(p - run));
      out.append("\\ufffd");
      run = ++p;
      continue;
    }
    if (len == 3 && IsLineOrParagraphSeparator(p, end)) {
      out.append(run, size_t(p - run));
      out.append((static_cast<unsigned char>(p[2]) == 0xA8) ? "\\u2028" : "\\u2029");
      p += 3;
      run = p;
      continue;
    }
    p += len;
  }
  out.append(run, size_t(p - run));
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------
// Writer.

void Writer::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * size_t(options_.indent), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = 1;
  if (options_.indent > 0) NewLine(has_items_.size());
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(0);
}

void Writer::EndObject() {
  bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (had && options_.indent > 0) NewLine(has_items_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(0);
}

void Writer::EndArray() {
  bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (had && options_.indent > 0) NewLine(has_items_.size());
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key, options_.escape_html);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text, options_.escape_html);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, size_t(ptr - buf));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, size_t(ptr - buf));
}

Error Writer::Double(double v) {
  if (!std::isfinite(v)) {
    return NewError(fmt::format("json: unsupported value: {}", v));
  }
  BeforeValue();
  AppendFloat(out_, v);
  return {};
}

Error Writer::Float(float v) {
  if (!std::isfinite(v)) {
    return NewError(fmt::format("json: unsupported value: {}", v));
  }
  BeforeValue();
  AppendFloat(out_, v);
  return {};
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

Error Writer::NumberLiteral(std::string_view text) {
  if (text.empty()) text = "0";
  if (!detail::IsNumberLiteral(text)) {
    std::string quoted;
    AppendQuoted(quoted, text, false);
    return NewError("json: invalid number literal " + quoted);
  }
  BeforeValue();
  out_.append(text);
  return {};
}

Error Writer::RawValue(std::string_view text) {
  if (text.empty()) {
    Null();
    return {};
  }
  detail::DocData data;
  if (Error err = detail::ParseInto(text, ParseOptions{}, data)) {
    return Errorf("json: raw value: {}", err);
  }
  // Re-emit the value through this writer so it takes this writer's layout. Strings keep
  // their raw escapes; HTML characters and line separators are escaped when escaping HTML.
  auto raw_string = [&](const detail::Node& n) {
    const char* p = text.data() + n.start;
    const char* end = text.data() + n.end;
    if (!options_.escape_html) {
      out_.append(p, size_t(end - p));
      return;
    }
    const char* run = p;
    while (p < end) {
      char c = *p;
      if (c == '<' || c == '>' || c == '&') {
        out_.append(run, size_t(p - run));
        char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(e, 6);
        run = ++p;
      } else if (IsLineOrParagraphSeparator(p, end)) {
        out_.append(run, size_t(p - run));
        out_.append((static_cast<unsigned char>(p[2]) == 0xA8) ? "\\u2028" : "\\u2029");
        p += 3;
        run = p;
      } else {
        ++p;
      }
    }
    out_.append(run, size_t(p - run));
  };
  struct Open {
    uint32_t end;
    bool object;
  };
  std::vector<Open> open;
  const auto& nodes = data.nodes;
  uint32_t i = 0;
  const uint32_t n = uint32_t(nodes.size());
  for (;;) {
    while (!open.empty() && i == open.back().end) {
      if (open.back().object) {
        EndObject();
      } else {
        EndArray();
      }
      open.pop_back();
    }
    if (i >= n) break;
    if (!open.empty() && open.back().object) {
      BeforeValue();
      raw_string(nodes[i]);
      out_.push_back(':');
      if (options_.indent > 0) out_.push_back(' ');
      after_key_ = true;
      ++i;
    }
    const detail::Node& node = nodes[i];
    switch (node.kind) {
      case Kind::kObject:
        BeginObject();
        open.push_back({node.aux, true});
        break;
      case Kind::kArray:
        BeginArray();
        open.push_back({node.aux, false});
        break;
      case Kind::kString:
        BeforeValue();
        raw_string(node);
        break;
      default:
        BeforeValue();
        out_.append(text.data() + node.start, node.end - node.start);
        break;
    }
    ++i;
  }
  return {};
}

Result<std::string> Compact(std::string_view text) {
  Writer w(EncodeOptions{.indent = 0, .escape_html = false});
  RETURN_IF_ERROR(w.RawValue(text.empty() ? std::string_view(" ") : text));
  return w.Take();
}

Result<std::string> Indent(std::string_view text, int indent) {
  Writer w(EncodeOptions{.indent = indent, .escape_html = false});
  RETURN_IF_ERROR(w.RawValue(text.empty() ? std::string_view(" ") : text));
  return w.Take();
}

// ---------------------------------------------------------------------------------------
// Decode state and binding helpers.

std::string DecodeState::Path() const {
  std::string out;
  for (const Step& s : path_) {
    if (!out.empty()) out.push_back('.');
    if (s.is_index) {
      out.append(std::to_string(s.index));
    } else {
      out.append(s.key);
    }
  }
  return out;
}

void DecodeState::WrongType(const Value& v, std::string_view type_name) {
  if (type_error_) return;
  std::string what(KindName(v.kind()));
  if (v.IsNumber()) {
    what.push_back(' ');
    what.append(v.NumberText());
  }
  WrongTypeText(std::move(what), type_name);
}

void DecodeState::WrongTypeText(std::string value_text, std::string_view type_name) {
  if (type_error_) return;
  TypeError te{Path(), std::move(value_text), std::string(type_name)};
  std::string text;
  if (te.path.empty()) {
    text = fmt::format("json: cannot decode {} into a value of type {}", te.value, te.type);
  } else {
    std::string quoted;
    AppendQuoted(quoted, te.path, false);
    text =
        fmt::format("json: cannot decode {} into field {} of type {}", te.value, quoted, te.type);
  }
  type_error_ = Typed(std::move(te), std::move(text));
}

namespace detail {

void SetExtra(Extra& extra, std::string_view key, std::string_view raw) {
  for (auto& [k, v] : extra.members) {
    if (k == key) {
      v.text.assign(raw);
      return;
    }
  }
  extra.members.emplace_back(std::string(key), Raw{std::string(raw)});
}

Error InvalidNumberString(std::string_view text) {
  std::string quoted;
  AppendQuoted(quoted, text, false);
  return NewError("json: invalid number literal, trying to decode " + quoted + " into Number");
}

Error UnknownField(std::string_view key) {
  std::string quoted;
  AppendQuoted(quoted, key, false);
  return Typed(UnknownFieldError{std::string(key)}, "json: unknown field " + quoted);
}

}  // namespace detail
}  // namespace rorara::json
