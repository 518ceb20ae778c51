#include "internal/textguard/textguard.h"

#include <gtest/gtest.h>

namespace rorara::textguard {
namespace {

TEST(IsControl, ControlAndDirectionMarksOnly) {
  for (char32_t r : {U'\0', U'\t', U'\n', U'\x1b', U'\x7f', U'\u0085', U'\u009f', U'\u2028',
                     U'\u2029', U'\u202a', U'\u202e', U'\u2066', U'\u2069'}) {
    EXPECT_TRUE(IsControl(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U' ', U'a', U'\u00a0', U'\u200b', U'\u200e', U'\u200f', U'\u2027', U'\u202f',
                     U'\u2065', U'\u206a', U'\ufeff', U'\U0001F600'}) {
    EXPECT_FALSE(IsControl(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Preview, OneLineCutAtTheLimit) {
  struct Case {
    std::string text;
    int max;
    std::string want;
  } cases[] = {
      {"  a\t\tb\n", 10, "a b"},
      {"abcdef", 3, "ab…"},
      {"ab cd", 3, "ab…"},
      {"ab", 1, "…"},
      {"ab", 2, "ab"},
      {" \t\r\n\x07\x7f\u2028 ", 10, ""},
      {std::string("a\0b", 3), 10, "a b"},
      {"\x1b[31mred", 10, "[31mred"},
      {"x\u202ey\u2066z", 10, "x y z"},
      {"tab\u00a0and\u3000wide", 20, "tab and wide"},
      {"bad \xff byte", 20, "bad \uFFFD byte"},
      {"éééé", 3, "éé…"},
      {"anything", 0, ""},
      {"anything", -4, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Preview(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(CleanTitle, ControlsGoThenTwoHundredCharactersAtMost) {
  struct Case {
    std::string text, want, error;
  } cases[] = {
      {"a\x1b[1mb\u202ec", "a[1mbc", ""},
      {"bad \xff byte", "bad \xff byte", ""},  // kept as it is; the writer shows U+FFFD
      {std::string(200, '\xff'), std::string(200, '\xff'), ""},
      {std::string(199, 'x') + "\u00e9\n", std::string(199, 'x') + "\u00e9", ""},
      {std::string(201, '\xff'), "", "title must be at most 200 characters"},
      {std::string(10000, 'x'), "", "title must be at most 200 characters"},
  };
  for (const Case& c : cases) {
    auto got = CleanTitle("title", c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.text.size();
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace rorara::textguard
