#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace rorara::json {
namespace {

struct Pane {
  int64_t id = 0;
  int cols = 0;
  std::string title;
  std::optional<bool> pinned;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Pane::id), Field("cols", &Pane::cols),
                           Field("title", &Pane::title, kOmitEmpty),
                           Field("pinned", &Pane::pinned, kOmitEmpty));
  }
};

struct Tab {
  std::string id;
  std::vector<Pane> panes;
  std::map<std::string, Pane> by_name;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Tab::id), Field("panes", &Tab::panes),
                           Field("by_name", &Tab::by_name, kOmitEmpty));
  }
};

struct Kept {
  std::string name;
  int size = 0;
  Extra unknown;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Kept::name), Field("size", &Kept::size),
                           Rest(&Kept::unknown));
  }
};

template <class T>
std::string MustEncode(const T& v, const EncodeOptions& options = {}) {
  Result<std::string> r = Encode(v, options);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

TEST(JsonWrite, IndentedMapSortsKeysAndEscapesHtml) {
  std::map<std::string, std::string> m{{"b", "y"}, {"a", "<x>"}};
  EXPECT_EQ(MustEncode(m, {.indent = 2}), "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": \"y\"\n}");
  EXPECT_EQ(MustEncode(m, {.indent = 2, .trailing_newline = true}).back(), '\n');
  EXPECT_EQ(MustEncode(m, {.escape_html = false}), "{\"a\":\"<x>\",\"b\":\"y\"}");
}

TEST(JsonWrite, IndentLayoutOfNestedAndEmptyContainers) {
  Tab t;
  t.id = "t1";
  t.panes.push_back(Pane{.id = 1, .cols = 80});
  EXPECT_EQ(MustEncode(t, {.indent = 2}),
            "{\n  \"id\": \"t1\",\n  \"panes\": [\n    {\n      \"id\": 1,\n      \"cols\": 80\n"
            "    }\n  ]\n}");
  Tab empty;
  EXPECT_EQ(MustEncode(empty, {.indent = 2}), "{\n  \"id\": \"\",\n  \"panes\": []\n}");
  EXPECT_EQ(MustEncode(std::map<std::string, int>{}, {.indent = 2}), "{}");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;  // with HTML escaping on
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\b\f\x1f\x7f", 5), "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"a&b", "\"a\\u0026b\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\"\\u2028|\\u2029\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Each byte of invalid UTF-8 becomes one replacement: a lone continuation byte, a
      // truncated sequence, an overlong form, an encoded surrogate.
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.in), c.want) << c.in;
  }
  // The line separators are escaped even without HTML escaping.
  EXPECT_EQ(MustEncode(std::string("<\xe2\x80\xa8"), {.escape_html = false}), "\"<\\u2028\"");
}

TEST(JsonWrite, DoublesAsShortestText) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123456789.123, "123456789.123"},
      {1673382441.141209, "1673382441.141209"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustEncode(c.in), c.want) << c.want;
    double back = 1;
    ASSERT_TRUE(Decode(c.want, back).ok()) << c.want;
    EXPECT_EQ(back, c.in) << c.want;
  }
  EXPECT_EQ(MustEncode(1e-7f), "1e-7");
  EXPECT_EQ(MustEncode(0.1f), "0.1");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(Encode(bad).ok());
    EXPECT_FALSE(Encode(std::vector<double>{1, bad}).ok());
  }
}

TEST(JsonBind, IntegersStayExact) {
  struct Ints {
    int64_t lo = 0, hi = 0;
    uint64_t u = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("lo", &Ints::lo), Field("hi", &Ints::hi), Field("u", &Ints::u));
    }
  };
  const std::string text =
      R"({"lo":-9223372036854775808,"hi":9223372036854775807,"u":18446744073709551615})";
  Ints v;
  ASSERT_TRUE(Decode(text, v).ok());
  EXPECT_EQ(v.lo, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.hi, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(v.u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(MustEncode(v), text);
}

TEST(JsonBind, NumbersThatDoNotFitAreWrongTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Into a record {int32 i; uint8 b}.
  struct Small {
    int i = 0;
    uint8_t b = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("i", &Small::i), Field("b", &Small::b));
    }
  };
  const Case cases[] = {
      {R"({"i":-2147483648,"b":255})", true},
      {R"({"i":-0,"b":0})", true},
      {R"({"b":-0})", false},
      {R"({"i":1.5})", false},
      {R"({"i":1e3})", false},
      {R"({"i":1.0})", false},
      {R"({"i":2147483648})", false},
      {R"({"b":256})", false},
      {R"({"b":-1})", false},
      {R"({"i":true})", false},
      {R"({"i":"1"})", false},
  };
  for (const Case& c : cases) {
    Small s;
    Error err = Decode(c.text, s);
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.text();
    if (!c.ok) {
      EXPECT_NE(As<TypeError>(err), nullptr) << c.text;
    }
  }
  double d = 0;
  EXPECT_NE(As<TypeError>(Decode("1e400", d)), nullptr);
  EXPECT_TRUE(Decode("1e-400", d).ok());
  EXPECT_EQ(d, 0);
}

TEST(JsonBind, KeysMatchExactlyThenRegardlessOfCase) {
  Pane p;
  ASSERT_TRUE(Decode(R"({"ID":5,"Cols":80,"TITLE":"t"})", p).ok());
  EXPECT_EQ(p.id, 5);
  EXPECT_EQ(p.cols, 80);
  EXPECT_EQ(p.title, "t");
  // Go's folding also maps U+017F (long s) to s.
  Kept k;
  ASSERT_TRUE(Decode("{\"\xc5\xbfIZE\":3}", k).ok());
  EXPECT_EQ(k.size, 3);
  EXPECT_TRUE(k.unknown.empty());
  // Later keys win, whichever way they matched.
  ASSERT_TRUE(Decode(R"({"id":1,"Id":2})", p).ok());
  EXPECT_EQ(p.id, 2);
  // Value::Find prefers the exact key.
  Result<Document> doc = Document::Parse(R"({"Id":1,"id":2,"x":3})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root().Find("id")->NumberText(), "2");
  EXPECT_EQ(doc->root().Find("X")->NumberText(), "3");
  EXPECT_FALSE(doc->root().Find("y").has_value());
}

TEST(JsonBind, UnknownKeysIgnoredRefusedOrKept) {
  const char* text = R"({"id":3,"extra":{"deep":[1]},"cols":4})";
  Pane p;
  ASSERT_TRUE(Decode(text, p).ok());
  EXPECT_EQ(p.cols, 4);

  Error err = Decode(text, p, {.strict = true});
  ASSERT_TRUE(err);
  ASSERT_NE(As<UnknownFieldError>(err), nullptr);
  EXPECT_EQ(As<UnknownFieldError>(err)->key, "extra");
  EXPECT_EQ(err.text(), "json: unknown field \"extra\"");

  // A record with an Extra keeps unknown members, in order, even in strict mode, and writes
  // them back after its own fields.
  Kept k;
  ASSERT_TRUE(
      Decode(R"({"z": [1, 2], "name":"n","a":{"x":"<"},"size":2,"z2":null})", k, {.strict = true})
          .ok());
  ASSERT_EQ(k.unknown.members.size(), 3u);
  EXPECT_EQ(k.unknown.members[0].first, "z");
  EXPECT_EQ(k.unknown.members[0].second.text, "[1, 2]");
  EXPECT_EQ(MustEncode(k), R"({"name":"n","size":2,"z":[1,2],"a":{"x":"\u003c"},"z2":null})");
  EXPECT_EQ(MustEncode(k, {.indent = 2}),
            "{\n  \"name\": \"n\",\n  \"size\": 2,\n  \"z\": [\n    1,\n    2\n  ],\n"
            "  \"a\": {\n    \"x\": \"\\u003c\"\n  },\n  \"z2\": null\n}");
}

TEST(JsonBind, WrongTypesReportDottedPaths) {
  struct Case {
    const char* text;
    const char* path;
  };
  const Case cases[] = {
      {R"({"id":"t","panes":[{"id":7,"cols":"x"}]})", "panes.0.cols"},
      {R"({"panes":[{},{},{},{"cols":[]}]})", "panes.3.cols"},
      {R"({"by_name":{"main":{"pinned":1}}})", "by_name.main.pinned"},
      {R"({"panes":{}})", "panes"},
      {R"({"id":7})", "id"},
      {R"([1])", ""},
  };
  for (const Case& c : cases) {
    Tab t;
    Error err = Decode(c.text, t);
    const TypeError* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << c.text << ": " << err.text();
    EXPECT_EQ(te->path, c.path) << c.text;
  }

  // The request-frame case: a wrong type names its field, and the rest is still decoded.
  struct Frame {
    int64_t id = 0;
    int cols = 0;
    std::string type;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("id", &Frame::id), Field("cols", &Frame::cols),
                             Field("type", &Frame::type));
    }
  };
  Frame f;
  Error err = Decode(R"({"id":7,"cols":"x","type":"pane.resize"})", f);
  ASSERT_NE(As<TypeError>(err), nullptr);
  EXPECT_EQ(As<TypeError>(err)->path, "cols");
  EXPECT_EQ(err.text(), "json: cannot decode string into field \"cols\" of type int32");
  EXPECT_EQ(f.id, 7);
  EXPECT_EQ(f.type, "pane.resize");
  // The first of several wrong types is the one reported.
  err = Decode(R"({"id":"x","cols":"y"})", f);
  EXPECT_EQ(As<TypeError>(err)->path, "id");
}

TEST(JsonBind, NullLeavesScalarsAndEmptiesContainers) {
  Tab t;
  t.id = "keep";
  t.panes.resize(2);
  t.by_name["a"] = Pane{};
  ASSERT_TRUE(Decode(R"({"id":null,"panes":null,"by_name":null})", t).ok());
  EXPECT_EQ(t.id, "keep");
  EXPECT_TRUE(t.panes.empty());
  EXPECT_TRUE(t.by_name.empty());

  Pane p;
  p.pinned = true;
  p.cols = 9;
  ASSERT_TRUE(Decode(R"({"pinned":null,"cols":null})", p).ok());
  EXPECT_FALSE(p.pinned.has_value());
  EXPECT_EQ(p.cols, 9);
  ASSERT_TRUE(Decode(R"({"pinned":false})", p).ok());
  EXPECT_EQ(p.pinned, std::optional<bool>(false));
}

TEST(JsonBind, OmitEmptyAndAbsence) {
  struct Opt {
    bool b = false;
    int i = 0;
    double d = 0;
    std::string s;
    std::optional<bool> o;
    std::optional<int> null_o;
    std::vector<int> v;
    std::map<std::string, int> m;
    Number n;
    Raw r;
    Raw null_r;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("b", &Opt::b, kOmitEmpty), Field("i", &Opt::i, kOmitEmpty),
                             Field("d", &Opt::d, kOmitEmpty), Field("s", &Opt::s, kOmitEmpty),
                             Field("o", &Opt::o, kOmitEmpty), Field("null_o", &Opt::null_o),
                             Field("v", &Opt::v, kOmitEmpty), Field("m", &Opt::m, kOmitEmpty),
                             Field("n", &Opt::n, kOmitEmpty), Field("r", &Opt::r, kOmitEmpty),
                             Field("null_r", &Opt::null_r));
    }
  };
  Opt o;
  EXPECT_EQ(MustEncode(o), R"({"null_o":null,"null_r":null})");
  o.o = false;  // present though false
  o.d = 0.5;
  o.v = {1};
  EXPECT_EQ(MustEncode(o), R"({"d":0.5,"o":false,"null_o":null,"v":[1],"null_r":null})");
}

TEST(JsonBind, NumberKeepsItsLiteral) {
  struct Rec {
    Number n;
    std::vector<Number> list;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("n", &Rec::n), Field("list", &Rec::list));
    }
  };
  Rec r;
  ASSERT_TRUE(Decode(R"({"n":1.50,"list":[1e3,-0,12345678901234567890123]})", r).ok());
  EXPECT_EQ(r.n.text, "1.50");
  ASSERT_EQ(r.list.size(), 3u);
  EXPECT_EQ(r.list[0].text, "1e3");
  EXPECT_EQ(MustEncode(r), R"({"n":1.50,"list":[1e3,-0,12345678901234567890123]})");
  // A string holding a number is taken; one that does not is refused.
  ASSERT_TRUE(Decode(R"({"n":"2.50"})", r).ok());
  EXPECT_EQ(r.n.text, "2.50");
  Error err = Decode(R"({"n":"2.5x"})", r);
  EXPECT_TRUE(err);
  EXPECT_EQ(r.n.text, "2.50");
  EXPECT_NE(As<TypeError>(Decode(R"({"n":true})", r)), nullptr);
  EXPECT_EQ(MustEncode(Number{}), "0");
  EXPECT_FALSE(Encode(Number{"1.2.3"}).ok());
  EXPECT_FALSE(Encode(Number{"NaN"}).ok());
}

TEST(JsonBind, RawIsKeptAndReindented) {
  struct Rec {
    std::string type;
    Raw data;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("type", &Rec::type), Field("data", &Rec::data, kOmitEmpty));
    }
  };
  Rec r;
  ASSERT_TRUE(Decode(R"({"type":"x","data":{ "a" : [1, {"b":"<\u0041>"}], "e":{} }})", r).ok());
  EXPECT_EQ(r.data.text, R"({ "a" : [1, {"b":"<\u0041>"}], "e":{} })");
  EXPECT_EQ(MustEncode(r), R"({"type":"x","data":{"a":[1,{"b":"\u003c\u0041\u003e"}],"e":{}}})");
  EXPECT_EQ(MustEncode(r, {.indent = 2, .escape_html = false}),
            "{\n  \"type\": \"x\",\n  \"data\": {\n    \"a\": [\n      1,\n      {\n"
            "        \"b\": \"<\\u0041>\"\n      }\n    ],\n    \"e\": {}\n  }\n}");
  r.data.text = "{bad";
  EXPECT_FALSE(Encode(r).ok());
  r.data.text.clear();
  EXPECT_EQ(MustEncode(r), R"({"type":"x"})");
  // null is kept as a raw value, unlike a scalar.
  ASSERT_TRUE(Decode(R"({"data":null})", r).ok());
  EXPECT_EQ(r.data.text, "null");
}

enum class Color { kRed, kBlue };

}  // namespace

template <>
struct Codec<Color> {
  static Error Encode(Writer& w, const Color& c) {
    w.String(c == Color::kRed ? "red" : "blue");
    return {};
  }
  static Error Decode(const Value& v, Color& out, DecodeState& st) {
    if (v.String() == "red") {
      out = Color::kRed;
    } else if (v.String() == "blue") {
      out = Color::kBlue;
    } else {
      st.WrongType(v, "color");
    }
    return {};
  }
  static bool IsEmpty(const Color& c) { return c == Color::kRed; }
};

namespace {

TEST(JsonBind, CodecSpecialisation) {
  struct Rec {
    Color a = Color::kRed;
    Color b = Color::kRed;
    std::vector<Color> all;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("a", &Rec::a, kOmitEmpty), Field("b", &Rec::b),
                             Field("all", &Rec::all));
    }
  };
  Rec r;
  ASSERT_TRUE(Decode(R"({"b":"blue","all":["red","blue"]})", r).ok());
  EXPECT_EQ(r.b, Color::kBlue);
  EXPECT_EQ(MustEncode(r), R"({"b":"blue","all":["red","blue"]})");
  Error err = Decode(R"({"all":["red","green"]})", r);
  ASSERT_NE(As<TypeError>(err), nullptr);
  EXPECT_EQ(As<TypeError>(err)->path, "all.1");
}

TEST(JsonRead, StringDecoding) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                  // lone high surrogate
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},  // low before high
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                           // high then not a low
      {"\"a\xff\xfe\"", "a\xef\xbf\xbd\xef\xbf\xbd"},  // invalid UTF-8, per byte
      {"\"\xe2\x82\xac\"", "\xe2\x82\xac"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    Result<Document> doc = Document::Parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().text();
    EXPECT_EQ(doc->root().String(), c.want) << c.text;
    EXPECT_EQ(doc->root().raw(), c.text);
  }
}

TEST(JsonRead, SyntaxErrors) {
  const char* bad[] = {
      "",        " ",     "{",       "[1,]",        "{\"a\"}",   "{\"a\":1,}", "01",
      "1.",      "-",     ".5",      "1e",          "tru",       "nul",        "1 2",
      "[1 2]",   "{a:1}", "\"\\x\"", "\"\\u12g4\"", "\"a\x01\"", "\"open",     "[",
      "{\"a\":", "+1",    "[1]]",    "NaN",         "'a'",
  };
  for (const char* text : bad) {
    Result<Document> doc = Document::Parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_NE(As<SyntaxError>(doc.error()), nullptr) << text;
    EXPECT_FALSE(Valid(text)) << text;
  }
  EXPECT_EQ(Document::Parse("[1,").error().text(), "unexpected end of JSON input");
  Result<Document> doc = Document::Parse("{\"a\":1 x");
  EXPECT_EQ(doc.error().text(), "invalid character 'x' after object key:value pair");
  EXPECT_EQ(As<SyntaxError>(doc.error())->offset, 7u);
  EXPECT_TRUE(Valid(" \t\r\n{\"a\":[1,-0.5e+3,true,false,null,\"\"]} \n"));
}

TEST(JsonRead, DuplicateKeysAndDepth) {
  ParseOptions dup{.reject_duplicate_keys = true};
  EXPECT_TRUE(Document::Parse(R"({"a":1,"a":2})").ok());
  EXPECT_FALSE(Document::Parse(R"({"a":1,"b":{"a":2},"a":3})", dup).ok());
  EXPECT_FALSE(Document::Parse(R"({"x":{"k":1,"\u006b":2}})", dup).ok());  // same once decoded
  EXPECT_TRUE(Document::Parse(R"({"a":1,"b":{"a":2},"A":3})", dup).ok());
  // Large objects use another path; check a duplicate far apart.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(Document::Parse(big + "\"z\":0}", dup).ok());
  EXPECT_FALSE(Document::Parse(big + "\"k5\":0}", dup).ok());
  Pane p;
  EXPECT_FALSE(Decode(R"({"id":1,"id":2})", p, {.parse = dup}).ok());

  ParseOptions shallow{.max_depth = 3};
  EXPECT_TRUE(Document::Parse("[[{}]]", shallow).ok());
  EXPECT_FALSE(Document::Parse("[[[[1]]]]", shallow).ok());
  EXPECT_FALSE(Document::Parse(R"({"a":{"b":{"c":{}}}})", shallow).ok());
  // The default limit is deep, and reaching it does not exhaust the stack.
  const int deep = 10000;
  EXPECT_TRUE(Document::Parse(std::string(deep, '[') + std::string(deep, ']')).ok());
  EXPECT_FALSE(Document::Parse(std::string(deep + 1, '[') + std::string(deep + 1, ']')).ok());
  Result<std::string> re = Compact(std::string(deep, '[') + " " + std::string(deep, ']'));
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->size(), size_t(2 * deep));
}

TEST(JsonRead, ValueViews) {
  Result<Document> doc = Document::Parse(R"( {"b": [1, "two", {"c": null}], "a": true, "e": []} )");
  ASSERT_TRUE(doc.ok());
  Document moved = std::move(*doc);  // values stay valid across a move
  Value root = moved.root();
  ASSERT_TRUE(root.IsObject());
  EXPECT_EQ(root.size(), 3u);
  std::vector<std::string> keys;
  for (Member m : root.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "e"}));
  Value b = *root.Find("b");
  EXPECT_EQ(b.raw(), R"([1, "two", {"c": null}])");
  std::vector<Kind> kinds;
  for (Value v : b.items()) kinds.push_back(v.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNumber, Kind::kString, Kind::kObject}));
  EXPECT_TRUE(root.Find("a")->AsBool());
  EXPECT_EQ(root.Find("e")->size(), 0u);
  EXPECT_EQ(root.Find("e")->items().begin(), root.Find("e")->items().end());
  Value none;
  EXPECT_TRUE(none.IsNull());
  EXPECT_EQ(none.size(), 0u);
}

TEST(JsonRead, MutatedInputsNeverBreakTheReader) {
  // Byte flips, cuts and insertions of a document that touches every token: the reader
  // either refuses with a syntax error or reads a document that compacts and indents to the
  // same value.
  const std::string base =
      R"({"a":[1,-2.5e+3,true,false,null],"s":"x\n\u00e9\ud83d\ude00<>","o":{"k":{}},"e":[]})";
  const char pool[] = "{}[]:,\"\\u0123456789eE+-.tfnl \x80\xc3\xe2\xf0";
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = base;
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      char c = pool[rng() % (sizeof(pool) - 1)];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.erase(at, 1 + rng() % 4);
          break;
        default:
          text.insert(at, 1, c);
          break;
      }
    }
    Result<Document> doc = Document::Parse(text);
    ASSERT_EQ(doc.ok(), Valid(text)) << text;
    if (!doc.ok()) {
      ASSERT_NE(As<SyntaxError>(doc.error()), nullptr) << text;
      ASSERT_LE(As<SyntaxError>(doc.error())->offset, text.size()) << text;
      continue;
    }
    Result<std::string> compact = Compact(text);
    ASSERT_TRUE(compact.ok()) << text;
    Result<std::string> indented = Indent(text, 2);
    ASSERT_TRUE(indented.ok()) << text;
    EXPECT_EQ(*Compact(*indented), *compact) << text;
  }
}

TEST(JsonRead, CompactAndIndent) {
  const char* text = " { \"a\" : [ 1 , { } , [ ] , \"x < y\" ] , \"b\":{\"c\":null} } ";
  EXPECT_EQ(*Compact(text), R"({"a":[1,{},[],"x < y"],"b":{"c":null}})");
  EXPECT_EQ(*Indent(text, 2),
            "{\n  \"a\": [\n    1,\n    {},\n    [],\n    \"x < y\"\n  ],\n  \"b\": {\n"
            "    \"c\": null\n  }\n}");
  EXPECT_FALSE(Compact("{").ok());
  EXPECT_FALSE(Compact("").ok());
  EXPECT_EQ(*Compact("7"), "7");
}

TEST(JsonBind, RoundTripThroughRecords) {
  Tab t;
  t.id = "tab\xe2\x80\xa8<1>";
  t.panes = {Pane{.id = 1, .cols = 80, .title = "caf\xc3\xa9", .pinned = false},
             Pane{.id = -2, .cols = 0}};
  t.by_name["z"] = Pane{.id = 3};
  t.by_name["a"] = Pane{.id = 4};
  for (int indent : {0, 2}) {
    std::string text = MustEncode(t, {.indent = indent});
    Tab back;
    ASSERT_TRUE(Decode(text, back).ok()) << text;
    EXPECT_EQ(MustEncode(back, {.indent = indent}), text);
    EXPECT_EQ(back.id, t.id);
    EXPECT_EQ(back.panes[0].pinned, std::optional<bool>(false));
    EXPECT_EQ(back.by_name.begin()->first, "a");
  }
}

}  // namespace
}  // namespace rorara::json
