#include "internal/term/echo_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace rorara::term {
namespace {

TEST(EchoFilterTest, PendingLinesFromTypedInput) {
  struct Case {
    const char* name;
    std::string typed;
    int pending;
  };
  const Case cases[] = {
      {"short command", "ls\r", 2},
      {"100 characters", std::string(100, 'x') + "\r", 3},
      {"arrow key makes the line unknown", "\x1b[A\r", 8},
      {"alt key makes the line unknown", "\x1bx\r", 8},
      {"paste with a tab", "\x1b[200~a\tb\r\x1b[201~", 2},
      {"ctrl-u clears the unknown mark", "\x1b[A\x15ls\r", 2},
  };
  for (const Case& c : cases) {
    EchoFilter f(80);
    f.Typed(c.typed);
    EXPECT_EQ(f.PendingForTest(), c.pending) << c.name;
  }
}

TEST(EchoFilterTest, AfterPasteNextLineUnknownThenKnown) {
  EchoFilter f(80);
  f.Typed("\x1b[200~a\tb\r\x1b[201~");
  for (int i = 0; i < 2; ++i) f.DropLine("x");
  f.Typed("ls\r");
  EXPECT_EQ(f.PendingForTest(), 8);  // the closing ESC marked it
  for (int i = 0; i < 8; ++i) f.DropLine("x");
  f.Typed("ls\r");
  EXPECT_EQ(f.PendingForTest(), 2);
}

TEST(EchoFilterTest, DropsPendingThenOneMatchingLine) {
  EchoFilter f(80);
  f.Typed("make test\r");
  EXPECT_TRUE(f.DropLine("anything"));
  EXPECT_TRUE(f.DropLine("anything"));
  EXPECT_TRUE(f.DropLine("$ make test"));  // one more match, then forgotten
  EXPECT_FALSE(f.DropLine("$ make test"));
}

TEST(EchoFilterTest, TypedButNotSubmittedLine) {
  EchoFilter f(80);
  EXPECT_FALSE(f.InputOpen());
  f.Typed("echo hello world");
  EXPECT_TRUE(f.InputOpen());
  EXPECT_TRUE(f.DropLine("hello world"));
  EchoFilter g(80);
  g.Typed("echo abc");
  EXPECT_FALSE(g.DropLine("abc"));  // three characters are too short to match
}

TEST(EchoFilterTest, SecretAndCap) {
  EchoFilter f(80);
  f.Typed("make\r");
  f.Secret();
  EXPECT_EQ(f.PendingForTest(), 2 + 8);
  for (int i = 0; i < 10000; ++i) f.Typed("\x1b[A\r");
  EXPECT_EQ(f.PendingForTest(), EchoFilter::kMaxPending);
}

}  // namespace
}  // namespace rorara::term
