#include "internal/fsutil/paths.h"

#include <gtest/gtest.h>

namespace rorara::fsutil {
namespace {

TEST(PathRulesTest, WindowsRulesOnlyForWindows) {
  EXPECT_TRUE(WindowsRulesFor("windows"));
  for (const char* os : {"linux", "darwin", "Windows", "", "windows "}) {
    EXPECT_FALSE(WindowsRulesFor(os)) << os;
  }
  EXPECT_FALSE(windowsRules);
}

TEST(PathRulesTest, SameName) {
  struct Case {
    const char* a;
    const char* b;
    bool windows;  // expected under Windows rules
    bool exact;    // expected otherwise
  };
  const Case cases[] = {
      {"/home/me/src", "/home/me/src", true, true},
      {"C:\\Users\\Me", "c:\\users\\ME", true, false},
      {"/tmp/Straße", "/tmp/STRASSE", false, false},  // simple folding only: ß stays ß
      {"/tmp/ÄÖÜ", "/tmp/äöü", true, false},
      {"/tmp/ǅ", "/tmp/ǆ", true, false},  // title case folds like the others
      {"/a", "/a/", false, false},
      {"", "", true, true},
      {"abc", "ab", false, false},
      {"a\xff", "a\xff", true, true},  // ill-formed bytes compare as themselves
      {"a\xff", "a\xfe", false, false},
      {"a\xff", "a\xef\xbf\xbd", false, false},  // not equal to U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameName(true, c.a, c.b), c.windows) << c.a << " vs " << c.b;
    EXPECT_EQ(SameName(true, c.b, c.a), c.windows) << c.b << " vs " << c.a;
    EXPECT_EQ(SameName(false, c.a, c.b), c.exact) << c.a << " vs " << c.b;
    EXPECT_EQ(SameName(c.a, c.b), c.exact) << c.a << " vs " << c.b;
  }
}

TEST(PathRulesTest, IsSeparator) {
  EXPECT_TRUE(IsSeparator(true, '/'));
  EXPECT_TRUE(IsSeparator(true, '\\'));
  EXPECT_TRUE(IsSeparator(false, '/'));
  EXPECT_FALSE(IsSeparator(false, '\\'));
  EXPECT_TRUE(IsSeparator('/'));
  EXPECT_FALSE(IsSeparator('\\'));
  for (char c : {':', 'a', '.', '\0'}) {
    EXPECT_FALSE(IsSeparator(true, c));
    EXPECT_FALSE(IsSeparator(false, c));
  }
}

}  // namespace
}  // namespace rorara::fsutil

namespace rorara::fsutil {
namespace {

TEST(PathRulesTest, CleanPathAndParent) {
  struct Case {
    std::string_view in, clean, parent;
  } cases[] = {
      {"", ".", "."},           {"/", "/", "/"},         {"//a//b/", "/a/b", "/a"},
      {"/a/./b/../c", "/a/c", "/a"}, {"/..", "/", "/"},  {"a/../../b", "../b", ".."},
      {"/x", "/x", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(ParentPath(CleanPath(c.in)), c.parent) << c.in;
  }
}

}  // namespace
}  // namespace rorara::fsutil
