#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace rorara {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b", 2), R"("\x00\x1b")"},
      {"\x7f", R"("\x7f")"},
      // Bytes of invalid UTF-8, one escape per byte: stray, truncated, overlong, surrogate.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u00ad", R"("\u00ad")"},          // soft hyphen, Cf
      {"\u00a0", R"("\u00a0")"},          // no-break space, Zs
      {"\u0085", R"("\u0085")"},          // C1 control
      {"\u2028", R"("\u2028")"},          // line separator
      {"\ufeff", R"("\ufeff")"},          // byte order mark, Cf
      {"\ue000", R"("\ue000")"},          // private use
      {"\U000e0001", R"("\U000e0001")"},  // language tag, Cf, above the BMP
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"\U0001f600", "\"\U0001f600\""},   // emoji: printable
      {"\U0001fae8", "\"\U0001fae8\""},   // assigned in Unicode 15
      {"e\u0301", "\"e\u0301\""},         // combining mark: printable
      {"\ufffd", "\"\ufffd\""},           // a real replacement character stays
      {"日本語", "\"日本語\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1000001ns, "1.000001ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {5012ms, "5.012s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3725s, "1h2m5s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatTest, HexAndList) {
  EXPECT_EQ(Hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(Hex(""), "");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", "d"}), "[a b c d]");
}

}  // namespace
}  // namespace rorara
