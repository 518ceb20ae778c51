// The JSON reader: one pass over the text into a preorder array of nodes.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "internal/base/json.h"
#include "internal/base/json_utf8.h"

namespace rorara::json {
namespace {

using detail::DocData;
using detail::Node;

// Bytes that end the plain run of a string: the quote, the backslash, control characters
// and every non-ASCII byte (checked separately as UTF-8).
constexpr std::array<bool, 256> MakeStringStops() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}
constexpr std::array<bool, 256> kStringStops = MakeStringStops();

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as Go's syntax errors quote it.
std::string QuoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return fmt::format("'\\x{:02x}'", u);
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, DocData& data)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        d_(data) {}

  Error Run() {
    d_.nodes.reserve(size_t(end_ - begin_) / 24 + 4);
    SkipSpace();
    for (;;) {
      // A value is expected at p_.
      if (p_ == end_) return Eof();
      bool closed_empty = false;
      switch (*p_) {
        case '{':
        case '[': {
          bool object = *p_ == '{';
          if (stack_.size() >= size_t(options_.max_depth)) {
            return Fail("exceeded max depth");
          }
          uint32_t idx = Add(object ? Kind::kObject : Kind::kArray);
          stack_.push_back(idx);
          ++p_;
          SkipSpace();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            RETURN_IF_ERROR(Close());
            closed_empty = true;
            break;
          }
          if (object) RETURN_IF_ERROR(ObjectKey());
          continue;
        }
        case '"':
          RETURN_IF_ERROR(String());
          break;
        case 't':
          RETURN_IF_ERROR(Literal("true", Kind::kBool, detail::kFlagTrue));
          break;
        case 'f':
          RETURN_IF_ERROR(Literal("false", Kind::kBool, 0));
          break;
        case 'n':
          RETURN_IF_ERROR(Literal("null", Kind::kNull, 0));
          break;
        default:
          if (*p_ == '-' || IsDigit(*p_)) {
            RETURN_IF_ERROR(NumberLit());
            break;
          }
          return Fail("invalid character " + QuoteChar(*p_) + " looking for beginning of value");
      }
      (void)closed_empty;
      // A value is complete: close containers or move to the next item.
      for (;;) {
        SkipSpace();
        if (stack_.empty()) {
          if (p_ != end_) {
            return Fail("invalid character " + QuoteChar(*p_) + " after top-level value");
          }
          return {};
        }
        Node& top = d_.nodes[stack_.back()];
        ++top.count;
        bool object = top.kind == Kind::kObject;
        if (p_ == end_) return Eof();
        if (*p_ == ',') {
          ++p_;
          SkipSpace();
          if (object) RETURN_IF_ERROR(ObjectKey());
          break;
        }
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          RETURN_IF_ERROR(Close());
          continue;
        }
        return Fail("invalid character " + QuoteChar(*p_) +
                    (object ? " after object key:value pair" : " after array element"));
      }
    }
  }

 private:
  size_t Offset() const { return size_t(p_ - begin_); }

  Error Fail(std::string text) const { return Typed(SyntaxError{Offset()}, std::move(text)); }
  Error Eof() const { return Typed(SyntaxError{Offset()}, "unexpected end of JSON input"); }

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }

  uint32_t Add(Kind kind) {
    uint32_t idx = uint32_t(d_.nodes.size());
    d_.nodes.push_back(Node{uint32_t(Offset()), 0, 0, 0, kind, 0});
    return idx;
  }

  Error Close() {
    uint32_t idx = stack_.back();
    stack_.pop_back();
    Node& n = d_.nodes[idx];
    n.end = uint32_t(Offset());
    n.aux = uint32_t(d_.nodes.size());
    if (options_.reject_duplicate_keys && n.kind == Kind::kObject && n.count > 1) {
      return CheckDuplicates(idx);
    }
    return {};
  }

  Error CheckDuplicates(uint32_t idx) {
    std::vector<std::pair<std::string_view, uint32_t>> keys;
    const Node& n = d_.nodes[idx];
    keys.reserve(n.count);
    uint32_t i = idx + 1;
    while (i < n.aux) {
      const Node& k = d_.nodes[i];
      std::string_view key = (k.flags & detail::kFlagDecoded)
                                 ? std::string_view(d_.arena).substr(k.aux, k.count)
                                 : d_.text.substr(k.start + 1, k.end - k.start - 2);
      keys.emplace_back(key, k.start);
      const Node& v = d_.nodes[i + 1];
      i = (v.kind == Kind::kArray || v.kind == Kind::kObject) ? v.aux : i + 2;
    }
    auto dup = [&](std::string_view key, uint32_t at) {
      return Typed(SyntaxError{at}, fmt::format("duplicate key \"{}\"", key));
    };
    if (keys.size() <= 16) {
      for (size_t a = 1; a < keys.size(); ++a) {
        for (size_t b = 0; b < a; ++b) {
          if (keys[a].first == keys[b].first) return dup(keys[a].first, keys[a].second);
        }
      }
      return {};
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(keys.size());
    for (const auto& [key, at] : keys) {
      if (!seen.insert(key).second) return dup(key, at);
    }
    return {};
  }

  Error ObjectKey() {
    if (p_ == end_) return Eof();
    if (*p_ != '"') {
      return Fail("invalid character " + QuoteChar(*p_) +
                  " looking for beginning of object key string");
    }
    RETURN_IF_ERROR(String());
    SkipSpace();
    if (p_ == end_) return Eof();
    if (*p_ != ':') return Fail("invalid character " + QuoteChar(*p_) + " after object key");
    ++p_;
    SkipSpace();
    return {};
  }

  Error Literal(std::string_view word, Kind kind, uint8_t flags) {
    uint32_t idx = Add(kind);
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return Eof();
      if (*p_ != word[i]) {
        return Fail(fmt::format("invalid character {} in literal {} (expecting '{}')",
                                QuoteChar(*p_), word, word[i]));
      }
    }
    Node& n = d_.nodes[idx];
    n.end = uint32_t(Offset());
    n.flags = flags;
    return {};
  }

  Error NumberLit() {
    uint32_t idx = Add(Kind::kNumber);
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) return Fail("invalid character " + QuoteChar(*p_) + " in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) {
        return Fail("invalid character " + QuoteChar(*p_) +
                    " after decimal point in numeric literal");
      }
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (!IsDigit(*p_)) {
        return Fail("invalid character " + QuoteChar(*p_) + " in exponent of numeric literal");
      }
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    d_.nodes[idx].end = uint32_t(Offset());
    return {};
  }

  Error String() {
    uint32_t idx = Add(Kind::kString);
    ++p_;  // the opening quote
    const char* s = p_;
    // The usual string: plain ASCII and well-formed UTF-8, kept as a view of the text.
    for (;;) {
      while (p_ < end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return Eof();
      if (static_cast<unsigned char>(*p_) >= 0x80) {
        int len = utf8::SequenceLength(p_, end_);
        if (len == 0) break;
        p_ += len;
        continue;
      }
      break;
    }
    if (*p_ == '"') {
      ++p_;
      d_.nodes[idx].end = uint32_t(Offset());
      return {};
    }
    // Escapes, control characters or bad UTF-8: decode into the arena.
    std::string& a = d_.arena;
    size_t arena_start = a.size();
    a.append(s, size_t(p_ - s));
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
      a.append(run, size_t(p_ - run));
      if (p_ == end_) return Eof();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        break;
      }
      if (c >= 0x80) {
        int len = utf8::SequenceLength(p_, end_);
        if (len == 0) {
          a.append(utf8::kReplacement);
          ++p_;
        } else {
          a.append(p_, size_t(len));
          p_ += len;
        }
        continue;
      }
      if (c < 0x20) return Fail("invalid character " + QuoteChar(*p_) + " in string literal");
      // A backslash.
      ++p_;
      if (p_ == end_) return Eof();
      char e = *p_++;
      switch (e) {
        case '"':
          a.push_back('"');
          break;
        case '\\':
          a.push_back('\\');
          break;
        case '/':
          a.push_back('/');
          break;
        case 'b':
          a.push_back('\b');
          break;
        case 'f':
          a.push_back('\f');
          break;
        case 'n':
          a.push_back('\n');
          break;
        case 'r':
          a.push_back('\r');
          break;
        case 't':
          a.push_back('\t');
          break;
        case 'u': {
          int32_t r = 0;
          RETURN_IF_ERROR(Hex4(r));
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate counts only as the first half of a pair; anything else is U+FFFD.
            int32_t r2 = -1;
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              int32_t low = 0;
              if (Hex4(low).ok() && low >= 0xDC00 && low < 0xE000) {
                r2 = low;
              } else {
                p_ = save;
              }
            }
            r = r2 < 0 ? 0xFFFD : 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
          }
          utf8::Append(a, uint32_t(r));
          break;
        }
        default:
          --p_;
          return Fail("invalid character " + QuoteChar(e) + " in string escape code");
      }
    }
    Node& n = d_.nodes[idx];
    n.end = uint32_t(Offset());
    n.aux = uint32_t(arena_start);
    n.count = uint32_t(a.size() - arena_start);
    n.flags = detail::kFlagDecoded;
    return {};
  }

  Error Hex4(int32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return Eof();
      int h = HexValue(*p_);
      if (h < 0) {
        return Fail("invalid character " + QuoteChar(*p_) + " in \\u hexadecimal character escape");
      }
      r = r * 16 + h;
      ++p_;
    }
    return {};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ParseOptions& options_;
  DocData& d_;
  std::vector<uint32_t> stack_;  // open containers
};

}  // namespace

namespace detail {

Error ParseInto(std::string_view text, const ParseOptions& options, DocData& data) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return NewError("json: document too large");
  }
  data.text = text;
  data.nodes.clear();
  data.arena.clear();
  return Parser(text, options, data).Run();
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.find_first_of(".eE") != std::string_view::npos) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseUint64(std::string_view s, uint64_t& out) {
  // No sign at all, as Go reads unsigned numbers: even "-0" is refused.
  if (s.empty() || s[0] == '-' || s.find_first_of(".eE") != std::string_view::npos) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc()) return ptr == s.data() + s.size();
  if (ec != std::errc::result_out_of_range) return false;
  // Too small reads as zero or a subnormal, as Go reads it; too large is refused.
  std::string copy(s);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

bool EqualFoldKey(std::string_view a, std::string_view b) {
  // Go folds keys by upper-casing each rune; for the ASCII keys of our records this is
  // ASCII case folding plus the two non-ASCII letters whose upper case is ASCII.
  size_t i = 0, j = 0;
  auto next = [](std::string_view s, size_t& k) -> int32_t {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < 0x80) {
      ++k;
      return (c >= 'a' && c <= 'z') ? c - 32 : c;
    }
    if (k + 1 < s.size()) {
      unsigned char c2 = static_cast<unsigned char>(s[k + 1]);
      if (c == 0xC5 && c2 == 0xBF) {  // U+017F long s
        k += 2;
        return 'S';
      }
      if (c == 0xC4 && c2 == 0xB1) {  // U+0131 dotless i
        k += 2;
        return 'I';
      }
    }
    ++k;
    return 0x100 + c;  // other bytes compare as themselves
  };
  while (i < a.size() && j < b.size()) {
    if (next(a, i) != next(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace detail

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

std::string_view Value::String() const {
  const detail::Node& n = node();
  if (n.kind != Kind::kString) return {};
  if (n.flags & detail::kFlagDecoded) return std::string_view(doc_->arena).substr(n.aux, n.count);
  return doc_->text.substr(n.start + 1, n.end - n.start - 2);
}

Value::Range<Value::ItemIterator> Value::items() const {
  if (kind() != Kind::kArray) return {ItemIterator(doc_, 0), ItemIterator(doc_, 0)};
  return {ItemIterator(doc_, index_ + 1), ItemIterator(doc_, node().aux)};
}

Value::Range<Value::MemberIterator> Value::members() const {
  if (kind() != Kind::kObject) return {MemberIterator(doc_, 0), MemberIterator(doc_, 0)};
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, node().aux)};
}

std::optional<Value> Value::Find(std::string_view key) const {
  for (Member m : members()) {
    if (m.key == key) return m.value;
  }
  for (Member m : members()) {
    if (detail::EqualFoldKey(m.key, key)) return m.value;
  }
  return std::nullopt;
}

std::optional<int64_t> Value::Int() const {
  int64_t v;
  if (IsNumber() && detail::ParseInt64(raw(), v)) return v;
  return std::nullopt;
}

std::optional<uint64_t> Value::Uint() const {
  uint64_t v;
  if (IsNumber() && detail::ParseUint64(raw(), v)) return v;
  return std::nullopt;
}

std::optional<double> Value::Double() const {
  double v;
  if (IsNumber() && detail::ParseDouble(raw(), v)) return v;
  return std::nullopt;
}

Result<Document> Document::Parse(std::string_view text, const ParseOptions& options) {
  return ParseOwned(std::string(text), options);
}

Result<Document> Document::ParseOwned(std::string text, const ParseOptions& options) {
  auto data = std::make_unique<detail::DocData>();
  data->owned = std::move(text);
  RETURN_IF_ERROR(detail::ParseInto(data->owned, options, *data));
  return Document(std::move(data));
}

bool Valid(std::string_view text) {
  detail::DocData data;
  return detail::ParseInto(text, ParseOptions{}, data).ok();
}

}  // namespace rorara::json
