#include "internal/plugin/callguard/callguard.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "internal/base/text.h"

namespace rorara::plugin::callguard {
namespace {

std::string R(char32_t r) { return EncodeRune(r); }

TEST(UnsafeRuneTest, CodePointTable) {
  struct Case {
    int32_t rune;
    bool unsafe;
  };
  for (const Case& c : std::initializer_list<Case>{
           {-1, true},        {0x00, true},    {0x09, true},    {0x0A, true},    {0x1F, true},
           {0x20, false},     {'a', false},    {0x7E, false},   {0x7F, true},    {0x85, true},
           {0x9F, true},      {0xA0, false},   {0xAD, true},    {0x034F, true},  {0x0301, false},
           {0x061C, true},    {0x115F, true},  {0x1160, true},  {0x17B4, true},  {0x17B5, true},
           {0x180B, true},    {0x180D, true},  {0x180E, true},  {0x180F, true},  {0x200B, true},
           {0x200D, true},    {0x2027, false}, {0x2028, true},  {0x2029, true},  {0x202A, true},
           {0x202E, true},    {0x202F, false}, {0x2060, true},  {0x2066, true},  {0x2069, true},
           {0x206A, true},    {0x2800, true},  {0x2801, false}, {0x3164, true},  {0xFE00, true},
           {0xFE0F, true},    {0xFE10, false}, {0xFEFF, true},  {0xFFA0, true},  {0xFFFD, false},
           {0xE000, false},   {0xE0001, true}, {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false},
           {0x10FFFF, false},
       }) {
    EXPECT_EQ(UnsafeRune(c.rune), c.unsafe) << std::hex << c.rune;
  }
}

TEST(DisplaySafeTest, Table) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ab", "ab"},
           {"a" + R(0x200B) + "b", "ab"},
           {"pay " + R(0x202E) + "gpj.exe", "pay gpj.exe"},
           {"x\xFFy", "x" + R(0xFFFD) + "y"},
           {R(0xFFFD), R(0xFFFD)},
           {"tab\there\nline", "tabhereline"},
           {"e" + R(0x0301), "e" + R(0x0301)},  // a combining accent is shown
           {R(0x2066) + "iso" + R(0x2069), "iso"},
           {R(0xFE0F) + R(0x3164) + R(0x2800) + R(0xE0100), ""},
           {"\xE2\x80", R(0xFFFD) + R(0xFFFD)},  // truncated sequence: one per byte
       }) {
    EXPECT_EQ(DisplaySafe(c.in), c.out) << c.in;
  }
}

TEST(OneLineTest, Table) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  one\n\ttwo " + R(0x2029) + " three  ", "one two three"},
           {"a\nb", "a b"},
           {"a" + R(0x85) + "b", "a b"},
           {"a" + R(0x2028) + "b", "a b"},
           {"a" + R(0x3000) + R(0xA0) + "b", "a b"},
           {"a " + R(0x200B) + " b", "a b"},
           {"a" + R(0x200B) + "b", "ab"},
           {"\x01\x02 \r\n" + R(0x202E), ""},
           {"", ""},
       }) {
    EXPECT_EQ(OneLine(c.in), c.out) << c.in;
  }
}

TEST(ClipAndEchoTest, Limits) {
  const std::string r40(40, 'x');
  EXPECT_EQ(ClipRunes(r40, 40), r40);
  EXPECT_EQ(ClipRunes(r40 + "y", 40), std::string(39, 'x') + "\u2026");
  EXPECT_EQ(RuneCount(ClipRunes(r40 + "y", 40)), 40u);
  const std::string accents = "\u00e9\u00e9\u00e9";
  EXPECT_EQ(ClipRunes(accents, 2), "\u00e9\u2026");
  EXPECT_EQ(ClipRunes("ab", 1), "\u2026");

  const std::string r65(65, 'q');
  EXPECT_EQ(Echo(r65), std::string(64, 'q'));
  EXPECT_EQ(Echo("a" + R(0x202E) + "b"), "ab");
}

TEST(MachineIDTest, Table) {
  const std::string hex32(32, 'a');
  EXPECT_TRUE(IsMachineID("m_" + hex32));
  EXPECT_TRUE(IsMachineID("m_0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsMachineID("m_" + std::string(32, 'A')));
  EXPECT_FALSE(IsMachineID("m_" + std::string(31, 'a')));
  EXPECT_FALSE(IsMachineID("m_" + std::string(33, 'a')));
  EXPECT_FALSE(IsMachineID(" m_" + hex32));
  EXPECT_FALSE(IsMachineID("m_" + hex32 + " "));
  EXPECT_FALSE(IsMachineID("f_" + hex32));
}

TEST(ScopeRefusalTest, TextAndSentinel) {
  Error err = ScopeRefusal("session_spawn", "agent");
  EXPECT_EQ(err.text(),
            "session_spawn needs the agent scope, which the device that opened this pane does "
            "not hold: bad request");
  EXPECT_TRUE(Is(err, ErrBadInput));
  EXPECT_EQ(ScopeRefusalText("t", "machine", "this peer"),
            "t needs the machine scope, which this peer does not hold");
}

struct Args {
  std::string host;
  int64_t count = 7;
  bool sudo = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  std::optional<double> ratio;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("host", &Args::host), json::Field("count", &Args::count),
                           json::Field("sudo", &Args::sudo), json::Field("tags", &Args::tags),
                           json::Field("env", &Args::env), json::Field("ratio", &Args::ratio));
  }
};

TEST(DecodeArgsTest, Table) {
  struct Case {
    std::string raw;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", true},
           {"null", true},
           {" null", true},
           {"{}", true},
           {"[]", false},
           {"{}{}", false},
           {"{\"count\":\"x\"}", false},
           {"{\"count\":", false},
           {"{\"other\":1}", true},
       }) {
    Args a;
    Error err = DecodeArgs(c.raw, a);
    EXPECT_EQ(!err, c.ok) << c.raw << ": " << err.text();
    if (c.ok) {
      EXPECT_EQ(a.count, 7) << c.raw;
    } else {
      EXPECT_TRUE(Is(err, ErrBadInput)) << c.raw;
      EXPECT_TRUE(err.text().starts_with("arguments are not valid: ")) << err.text();
      EXPECT_TRUE(err.text().ends_with(": bad request")) << err.text();
    }
  }
  Args a;
  ASSERT_FALSE(DecodeArgs(R"({"HOST":"web","count":3,"sudo":true,"tags":["a"]})", a));
  EXPECT_EQ(a.host, "web");
  EXPECT_EQ(a.count, 3);
  EXPECT_TRUE(a.sudo);
}

TEST(ReasonTest, WithReasonArgumentAddsAndIsIdempotent) {
  const std::string added = withReasonArgument(R"({"type":"object"})");
  EXPECT_EQ(added, R"({"properties":{"reason":)" + agentReasonProperty() +
                       R"(},"required":["reason"],"type":"object"})");
  EXPECT_EQ(withReasonArgument(added), added);

  const std::string with_props = withReasonArgument(
      R"({"type":"object","required":["host"],"properties":{"host":{"type":"string"}}})");
  EXPECT_EQ(with_props, R"({"properties":{"host":{"type":"string"},"reason":)" +
                            agentReasonProperty() +
                            R"(},"required":["host","reason"],"type":"object"})");
  EXPECT_EQ(withReasonArgument(with_props), with_props);

  // The tool's own string reason keeps its description; only "required" grows.
  EXPECT_EQ(withReasonArgument(R"({"properties":{"reason":{"type":"string","maxLength":9}}})"),
            R"({"properties":{"reason":{"type":"string","maxLength":9}},"required":["reason"]})");
  // Unchanged: a reason of another type, null properties, unreadable schemas.
  for (std::string_view same :
       {R"({"properties":{"reason":{"type":"integer"}}})", R"({"properties":null})", "null", "[1]",
        "{", "", R"({"required":"reason"})"}) {
    EXPECT_EQ(withReasonArgument(same), same);
  }
  EXPECT_EQ(agentReasonProperty(),
            R"({"description":"One or two short sentences for the person who may have to )"
            R"(approve this call: what it will do and why you need it. Shown on the approval )"
            R"(card above the command when the call asks. Required on every call.",)"
            R"("maxLength":300,"type":"string"})");
}

TEST(ReasonTest, CheckAgentReason) {
  const std::string schema = R"({"type":"object"})";
  const auto args = [](const std::string& reason_json) {
    return "{\"reason\":" + reason_json + ",\"host\":\"web\"}";
  };
  const std::string r300(300, 'r');
  struct Case {
    std::string args;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"host":"web"})", false},
           {args(R"("   ")"), false},
           {args("\"\\u200b\\u202e\""), false},
           {args("42"), false},
           {args("\"" + r300 + "\""), true},
           {args("\"" + r300 + "r\""), false},
           {args("\"  " + r300 + "\\n\""), true},  // counted after OneLine
           {R"({"Reason":"check the disk"})", true},
           {"not json", false},
           {"null", false},
       }) {
    EXPECT_EQ(checkAgentReason(schema, c.args), c.ok) << c.args;
  }
  EXPECT_TRUE(checkAgentReason(R"({"properties":{"reason":{"type":"integer"}}})", "{}"));
}

TEST(ReasonTest, SplitAgentReason) {
  const std::string schema = R"({"type":"object"})";
  SplitReason s =
      splitAgentReason(schema, R"({"reason":"line one\nline two","REASON":"x","b":"<&>","a":1})");
  EXPECT_EQ(s.args, R"({"a":1,"b":"<&>"})");
  EXPECT_EQ(s.reason, "line one line two");

  // A tool that declares its own string reason keeps the argument.
  const std::string own = R"({"properties":{"reason":{"type":"string"}}})";
  s = splitAgentReason(own, R"({"reason":"mine"})");
  EXPECT_EQ(s.args, R"({"reason":"mine"})");
  EXPECT_EQ(s.reason, "mine");

  s = splitAgentReason(schema, R"({"reason":5,"x":true})");
  EXPECT_EQ(s.args, R"({"x":true})");
  EXPECT_EQ(s.reason, "");

  s = splitAgentReason(schema, R"({"x":true})");
  EXPECT_EQ(s.args, R"({"x":true})");

  EXPECT_EQ(cleanAgentReason(std::string(301, 'z')), std::string(299, 'z') + "\u2026");
  EXPECT_EQ(reasonKeys({{"b", {}}, {"REASON", {}}, {"reason", {}}, {"Reason", {}}}),
            (std::vector<std::string>{"reason", "REASON", "Reason"}));
}

// Random texts built from pieces that stress the guards: bad and truncated UTF-8, the
// unsafe runes, white space, JSON punctuation and escapes.
std::string RandomText(std::mt19937_64& rng) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   " ",
                                                   "\t",
                                                   "\n",
                                                   "\r",
                                                   "\"",
                                                   "\\",
                                                   "{",
                                                   "}",
                                                   "[",
                                                   "]",
                                                   ":",
                                                   ",",
                                                   "0",
                                                   "-1.5e9",
                                                   "true",
                                                   "null",
                                                   "\"reason\"",
                                                   "\"host\"",
                                                   "\"count\"",
                                                   "\\u0000",
                                                   "\\ud800",
                                                   "\\u202e",
                                                   "\xFF",
                                                   "\xC3",
                                                   "\xE2\x80",
                                                   "\xF0\x9F",
                                                   "\xED\xA0\x80",
                                                   "\xC0\xAF",
                                                   R(0x202E),
                                                   R(0x200B),
                                                   R(0x2028),
                                                   R(0x85),
                                                   R(0xFEFF),
                                                   R(0x1F600),
                                                   R(0xE0100),
                                                   R(0x3000),
                                                   R(0xFFFD),
                                                   R(0x0301),
                                                   "\u00e9",
                                                   "\x7F",
                                                   "\x01"};
  std::uniform_int_distribution<size_t> len(0, 24);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  for (size_t n = len(rng); n > 0; --n) {
    if (rng() % 5 == 0) {
      out.push_back(char(byte(rng)));
    } else {
      out += kPieces[pick(rng)];
    }
  }
  return out;
}

TEST(GuardFuzzTest, NeverCrashesNorReturnsInvalidUtf8) {
  std::mt19937_64 rng(20260314);
  for (int i = 0; i < 100000; ++i) {
    const std::string text = RandomText(rng);
    const std::string safe = DisplaySafe(text);
    ASSERT_TRUE(ValidUTF8(safe)) << i;
    for (size_t at = 0; at < safe.size();) {
      DecodedRune d = DecodeRune(std::string_view(safe).substr(at));
      ASSERT_FALSE(UnsafeRune(int32_t(d.rune))) << i;
      at += d.size;
    }
    const std::string line = OneLine(text);
    ASSERT_TRUE(ValidUTF8(line)) << i;
    ASSERT_EQ(line.find("  "), std::string::npos) << i;
    ASSERT_TRUE(line.empty() || (line.front() != ' ' && line.back() != ' ')) << i;
    ASSERT_EQ(line.find('\n'), std::string::npos) << i;
    ASSERT_TRUE(ValidUTF8(Echo(text))) << i;
    ASSERT_LE(RuneCount(Echo(text)), kMaxEchoRunes);
    const std::string clipped = ClipRunes(text, 1 + rng() % 8);
    ASSERT_TRUE(ValidUTF8(clipped)) << i;
    ASSERT_TRUE(ValidUTF8(cleanAgentReason(text))) << i;

    Args a;
    Error err = DecodeArgs(text, a);
    if (err) {
      ASSERT_TRUE(Is(err, ErrBadInput)) << i;
    } else {
      ASSERT_TRUE(ValidUTF8(a.host)) << i;
      for (const std::string& tag : a.tags) ASSERT_TRUE(ValidUTF8(tag)) << i;
      for (const auto& [k, v] : a.env) ASSERT_TRUE(ValidUTF8(k) && ValidUTF8(v)) << i;
    }
    // The reason functions take the same hostile input as schemas and arguments.
    (void)checkAgentReason(text, text);
    SplitReason split = splitAgentReason("{}", text);
    ASSERT_TRUE(ValidUTF8(split.reason)) << i;
    (void)withReasonArgument(text);
  }
}

}  // namespace
}  // namespace rorara::plugin::callguard
