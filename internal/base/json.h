// JSON reading, writing and record binding.
//
// The reader parses a whole text in one pass into a compact array of nodes over the text;
// each Value is a view that keeps its raw bytes and each number as written. Strings are
// decoded once, at parse time, into an arena owned by the document.
//
// Records declare their fields once, in encoding order. A record in a header declares only
// its entry points; its field table lives in one .cc of its folder, so the binding's
// templates are instantiated there once rather than in every file that includes the header:
//
//   // tab.h
//   struct Tab {
//     std::string id;
//     std::string name;
//     std::optional<bool> pinned;
//     std::vector<Pane> panes;
//     json::Extra unknown;  // only where a record keeps unknown keys and writes them back
//     RORARA_JSON_RECORD(Tab);
//   };
//
//   // tab_json.cc (inside namespace rorara::state, as Tab is; S names the record)
//   RORARA_JSON_FIELDS(Tab, json::Field("id", &S::id),
//                      json::Field("name", &S::name, json::kOmitEmpty),
//                      json::Field("pinned", &S::pinned, json::kOmitEmpty),
//                      json::Field("panes", &S::panes), json::Rest(&S::unknown));
//
// A record that only one .cc uses may instead carry its table inline:
//   static constexpr auto JsonFields() { return std::make_tuple(json::Field(...), ...); }
//
// Members may be bool, any integer type (64-bit exact; a fraction or an out-of-range number
// is a wrong type), float and double, std::string, Number, Raw, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, nested records, and any type with a Codec<T>
// specialisation.
//
// Encoding: fields in declared order, map keys sorted, "<" ">" "&" escaped as \u003c \u003e
// \u0026 when escape_html is on, U+2028 and U+2029 always escaped, invalid UTF-8 written as
// \ufffd per bad byte, doubles as the shortest text that reads back the same (exponent form
// only outside 1e-6 <= |x| < 1e21). kOmitEmpty leaves out false, 0, "", nullopt, empty
// vectors and maps, an empty Number and an empty Raw; records are never empty. Without it a
// nullopt is written as null, an empty Raw as null, an empty vector as [] and an empty map
// as {}.
//
// Decoding: keys match exactly first, then regardless of letter case; unknown keys are
// ignored, refused (strict) or kept in the record's Extra member. null leaves a scalar or a
// record as it was and makes an optional absent and a vector or map empty. A value of the
// wrong type is reported as a TypeError whose path is dotted ("panes.3.cols"); like Go's
// decoder, decoding goes on past it and the first such error is returned at the end.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace rorara::json {

// ---------------------------------------------------------------------------------------
// Reading.

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The name of a kind as Go's errors print it: "null", "bool", "number", "string", "array",
// "object".
std::string_view KindName(Kind kind);

struct ParseOptions {
  int max_depth = 10000;               // deeper nesting is refused
  bool reject_duplicate_keys = false;  // an object naming a key twice is refused
};

// A syntax error of a text: the byte offset where it was found.
struct SyntaxError {
  size_t offset = 0;
};

// The first wrong-type value found while decoding: its dotted path ("panes.3.cols", empty
// at the top level), the kind it had ("string", "number 1.5") and the type asked for.
struct TypeError {
  std::string path;
  std::string value;
  std::string type;
};

// An unknown key refused in strict mode.
struct UnknownFieldError {
  std::string key;
};

namespace detail {
struct Node {
  uint32_t start;  // raw span [start, end) in the text
  uint32_t end;
  uint32_t aux;    // containers: index after the subtree; escaped strings: arena offset
  uint32_t count;  // containers: members or items; escaped strings: decoded length
  Kind kind;
  uint8_t flags;
};
inline constexpr uint8_t kFlagDecoded = 1;  // a string whose decoded text is in the arena
inline constexpr uint8_t kFlagTrue = 2;     // a bool that is true

struct DocData {
  std::string owned;      // the text, when the document owns it
  std::string_view text;  // what the nodes point into
  std::string arena;      // decoded strings that differ from their raw text
  std::vector<Node> nodes;
};

// Parses text into data (text must outlive data when it is not data.owned).
Error ParseInto(std::string_view text, const ParseOptions& options, DocData& data);
}  // namespace detail

class Value;

// A member of an object: its decoded key and its value.
struct Member;

// A view of one value of a Document; valid while the document lives.
class Value {
 public:
  Value() = default;

  Kind kind() const { return node().kind; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // The value's bytes exactly as written in the text.
  std::string_view raw() const {
    if (!doc_) return "null";
    const detail::Node& n = node();
    return doc_->text.substr(n.start, n.end - n.start);
  }
  // True for the literal true; false for anything else.
  bool AsBool() const { return kind() == Kind::kBool && (node().flags & detail::kFlagTrue); }
  // A number's literal text ("1.50", "1e3"); empty for other kinds.
  std::string_view NumberText() const { return IsNumber() ? raw() : std::string_view(); }
  // A string's decoded text (escapes resolved, invalid UTF-8 replaced by U+FFFD); empty for
  // other kinds.
  std::string_view String() const;

  // Items of an array or members of an object; 0 for other kinds.
  size_t size() const {
    const detail::Node& n = node();
    return (n.kind == Kind::kArray || n.kind == Kind::kObject) ? n.count : 0;
  }

  class ItemIterator;
  class MemberIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // The items of an array, in order (empty for other kinds).
  Range<ItemIterator> items() const;
  // The members of an object in document order (empty for other kinds).
  Range<MemberIterator> members() const;

  // The member of an object named key: an exact match first, then the first that differs
  // only in letter case. nullopt when there is none or this is not an object.
  std::optional<Value> Find(std::string_view key) const;

  // Whole-number readers for hand-written codecs: the literal read exactly, or a wrong
  // type (a fraction, an exponent, out of range, not a number).
  std::optional<int64_t> Int() const;
  std::optional<uint64_t> Uint() const;
  std::optional<double> Double() const;

  // Internal: the root of parsed data.
  static Value RootOf(const detail::DocData* data) { return Value(data, 0); }

 private:
  friend class Document;
  friend class ItemIterator;
  friend class MemberIterator;
  Value(const detail::DocData* doc, uint32_t index) : doc_(doc), index_(index) {}
  // A default-constructed Value reads as null.
  const detail::Node& node() const { return doc_ ? doc_->nodes[index_] : kNullNode; }
  static constexpr detail::Node kNullNode{0, 0, 0, 0, Kind::kNull, 0};
  uint32_t next_index() const {
    const detail::Node& n = node();
    return (n.kind == Kind::kArray || n.kind == Kind::kObject) ? n.aux : index_ + 1;
  }

  const detail::DocData* doc_ = nullptr;
  uint32_t index_ = 0;
};

struct Member {
  std::string_view key;  // decoded
  Value value;
};

class Value::ItemIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = Value;
  ItemIterator() = default;
  Value operator*() const { return Value(doc_, index_); }
  ItemIterator& operator++() {
    index_ = Value(doc_, index_).next_index();
    return *this;
  }
  ItemIterator operator++(int) {
    ItemIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ItemIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  ItemIterator(const detail::DocData* doc, uint32_t index) : doc_(doc), index_(index) {}
  const detail::DocData* doc_ = nullptr;
  uint32_t index_ = 0;
};

class Value::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = const Member*;
  using reference = Member;
  MemberIterator() = default;
  Member operator*() const { return Member{Value(doc_, index_).String(), Value(doc_, index_ + 1)}; }
  MemberIterator& operator++() {
    index_ = Value(doc_, index_ + 1).next_index();
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  MemberIterator(const detail::DocData* doc, uint32_t index) : doc_(doc), index_(index) {}
  const detail::DocData* doc_ = nullptr;
  uint32_t index_ = 0;
};

// A parsed document. It owns a copy of its text; moving it keeps every Value valid.
class Document {
 public:
  static Result<Document> Parse(std::string_view text, const ParseOptions& options = {});
  // Takes the text over without a copy (only an rvalue std::string binds here).
  template <class S>
  requires std::same_as<S, std::string>
  static Result<Document> Parse(S&& text, const ParseOptions& options = {}) {
    return ParseOwned(std::move(text), options);
  }

  Value root() const { return Value(data_.get(), 0); }
  std::string_view text() const { return data_->text; }

 private:
  static Result<Document> ParseOwned(std::string text, const ParseOptions& options);
  explicit Document(std::unique_ptr<detail::DocData> data) : data_(std::move(data)) {}
  std::unique_ptr<detail::DocData> data_;
};

// Whether text is one well-formed JSON value (whitespace around it allowed).
bool Valid(std::string_view text);
// The value of text with all insignificant whitespace removed.
Result<std::string> Compact(std::string_view text);
// The value of text laid out with indent spaces per level, as the writer lays values out.
Result<std::string> Indent(std::string_view text, int indent);

// ---------------------------------------------------------------------------------------
// Values kept as written.

// A number's literal text, kept exactly (1.50 stays 1.50). Empty: absent (written as 0).
// Decoding also takes a string that holds a number literal ("1.5"), as Go's decoder does.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// Any JSON value's raw text, kept as written on decoding and compacted or re-indented to
// fit the output on encoding. Empty: absent (written as null).
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// The unknown members of an object, in document order, kept to be written back.
struct Extra {
  std::vector<std::pair<std::string, Raw>> members;
  bool empty() const { return members.empty(); }
  friend bool operator==(const Extra&, const Extra&) = default;
};

// ---------------------------------------------------------------------------------------
// Writing.

struct EncodeOptions {
  int indent = 0;                 // spaces per level; 0 writes compact text
  bool escape_html = true;        // "<", ">", "&" as \u003c \u003e \u0026
  bool trailing_newline = false;  // end the text with a line feed
};

// A streaming writer that appends into one string. Separators and indentation are placed by
// the writer: call Key before each member's value inside an object.
class Writer {
 public:
  explicit Writer(const EncodeOptions& options = {}) : options_(options) {}

  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();

  void String(std::string_view text);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails on NaN and infinities, which JSON cannot hold.
  Error Double(double v);
  Error Float(float v);
  void Bool(bool v);
  void Null();
  // A number given as its literal text; fails when it is not a JSON number. Empty: 0.
  Error NumberLiteral(std::string_view text);
  // Any JSON value as raw text: checked, then compacted or re-indented to the current level
  // with this writer's escaping. Empty: null.
  Error RawValue(std::string_view text);

  const EncodeOptions& options() const { return options_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  EncodeOptions options_;
  std::string out_;
  // One entry per open container: whether it has had an element yet.
  std::vector<uint8_t> has_items_;
  bool after_key_ = false;
};

// Appends text as a JSON string (quotes included) with Go's escaping.
void AppendQuoted(std::string& out, std::string_view text, bool escape_html);

// ---------------------------------------------------------------------------------------
// Record binding.

inline constexpr uint32_t kOmitEmpty = 1;

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  uint32_t flags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member, uint32_t flags = 0) {
  return FieldDef<C, M>{key, member, flags};
}

template <class C>
struct RestDef {
  Extra C::*member;
};

template <class C>
constexpr RestDef<C> Rest(Extra C::*member) {
  return RestDef<C>{member};
}

struct DecodeOptions {
  bool strict = false;  // unknown keys are refused (records with an Extra still keep them)
  ParseOptions parse;
};

// What a decoding pass carries: its options, the path to the value being decoded and the
// first wrong-type error.
class DecodeState {
 public:
  explicit DecodeState(const DecodeOptions& options) : options_(options) {}

  const DecodeOptions& options() const { return options_; }

  // Records that v does not fit a type_name at the current path. Decoding goes on; the
  // first record is returned when decoding ends.
  void WrongType(const Value& v, std::string_view type_name);
  // Same, with the value described in words ("number 1.5").
  void WrongTypeText(std::string value_text, std::string_view type_name);
  // The current dotted path.
  std::string Path() const;

  // Path steps around the decoding of a member or an item (keys must outlive the step).
  void PushKey(std::string_view key) { path_.push_back(Step{key, 0, false}); }
  void PushIndex(size_t index) { path_.push_back(Step{{}, index, true}); }
  void Pop() { path_.pop_back(); }

  Error first_type_error() const { return type_error_; }

 private:
  struct Step {
    std::string_view key;
    size_t index;
    bool is_index;
  };
  const DecodeOptions& options_;
  std::vector<Step> path_;
  Error type_error_;
};

// Specialise for a type with its own JSON form:
//   template <> struct Codec<Kind> {
//     static Error Encode(Writer& w, const Kind& v);
//     static Error Decode(const Value& v, Kind& out, DecodeState& st);
//     static bool IsEmpty(const Kind& v);  // optional: for kOmitEmpty
//   };
template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasCodec = requires {
  &Codec<T>::Encode;
};

// A record with an inline JsonFields() table.
template <class T>
concept Record = requires {
  T::JsonFields();
};

// The last argument of a record's entry points: a derived record does not find its base's,
// since argument-dependent lookup also looks in base classes.
template <class T>
struct RecordTag {};

// A record declared with RORARA_JSON_RECORD: its entry points are found by argument-dependent
// lookup and defined by RORARA_JSON_FIELDS.
template <class T>
concept BoundRecord = requires(Writer& w, const T& v) {
  JsonEncode(w, v, RecordTag<T>{});
};

template <class T>
Error EncodeInto(Writer& w, const T& v);
template <class T>
Error DecodeInto(const Value& v, T& out, DecodeState& st);

template <class T>
Result<std::string> Encode(const T& v, const EncodeOptions& options = {});
template <class T>
Error DecodeValue(const Value& v, T& out, const DecodeOptions& options = {});
template <class T>
Error Decode(std::string_view text, T& out, const DecodeOptions& options = {});

}  // namespace rorara::json

// Declares a record's JSON entry points inside its struct (as hidden friends, so only the
// record's own calls find them).
#define RORARA_JSON_RECORD(T)                                               \
  friend ::rorara::Error JsonEncode(::rorara::json::Writer& w, const T& v,  \
                                    ::rorara::json::RecordTag<T>);          \
  friend ::rorara::Error JsonDecode(const ::rorara::json::Value& v, T& out, \
                                    ::rorara::json::DecodeState& st, ::rorara::json::RecordTag<T>)

// Defines the entry points of a record from its field table, in the record's namespace in
// a .cc that includes the record's header. Inside the table S names the record. The table's
// name takes a number of __COUNTER__, unique in the whole unit even when several .cc files are
// compiled as one.
#define RORARA_JSON_FIELDS(T, ...) RORARA_JSON_FIELDS_NAMED(T, RORARA_CONCAT(kJsonFields, __COUNTER__), __VA_ARGS__)
#define RORARA_JSON_FIELDS_NAMED(T, table, ...)                                              \
  static constexpr auto table = [] {                                                         \
    using S [[maybe_unused]] = T;                                                            \
    return std::make_tuple(__VA_ARGS__);                                                     \
  }();                                                                                       \
  ::rorara::Error JsonEncode(::rorara::json::Writer& w, const T& v,                          \
                             ::rorara::json::RecordTag<T>) {                                 \
    return ::rorara::json::detail::EncodeRecord<T, table>(w, v);                             \
  }                                                                                          \
  ::rorara::Error JsonDecode(const ::rorara::json::Value& v, T& out,                         \
                             ::rorara::json::DecodeState& st, ::rorara::json::RecordTag<T>) { \
    return ::rorara::json::detail::DecodeRecord<T, table>(v, out, st);                       \
  }                                                                                          \
  static_assert(true)

#include "internal/base/json_bind.h"
