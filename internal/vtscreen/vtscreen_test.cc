#include "internal/vtscreen/vtscreen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rorara::vtscreen {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RenderTest, ShortTextAtFullSize) {
  Screen s = Render("abc", 80, 24);
  ASSERT_EQ(s.lines.size(), 24u);
  EXPECT_EQ(s.lines[0], "abc");
  for (size_t i = 1; i < s.lines.size(); ++i) EXPECT_EQ(s.lines[i], "") << "row " << i;
  EXPECT_EQ(s.cols, 80);
  EXPECT_EQ(s.rows, 24);
  EXPECT_EQ(s.cursor_x, 3);
  EXPECT_EQ(s.cursor_y, 0);
  EXPECT_FALSE(s.alt_screen);
}

struct RenderCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;  // every row of a 10 x 3 screen
  int cursor_x;
  int cursor_y;
  bool alt;
};

TEST(RenderTest, Cases) {
  const RenderCase cases[] = {
      {"carriage return overwrites", "abc\rxyz\n", {"xyz", "", ""}, 3, 1, false},
      {"line feed keeps the column", "ab\ncd", {"ab", "  cd", ""}, 4, 1, false},
      {"wide character written once",
       "a\xE4\xB8\x96"
       "b",
       {"a\xE4\xB8\x96"
        "b",
        "", ""},
       4,
       0,
       false},
      {"wide characters side by side",
       "\xE4\xB8\x96\xE7\x95\x8C",
       {"\xE4\xB8\x96\xE7\x95\x8C", "", ""},
       4,
       0,
       false},
      {"combining mark stays in its cell", "e\xCC\x81x", {"e\xCC\x81x", "", ""}, 2, 0, false},
      {"wrap at the right edge", "0123456789ab", {"0123456789", "ab", ""}, 2, 1, false},
      {"scrolling drops the top row", "1\r\n2\r\n3\r\n4", {"2", "3", "4"}, 1, 2, false},
      {"cursor position and erase display",
       "hello\r\nworld\x1b[2J\x1b[3;5Hx",
       {"", "", "    x"},
       5,
       2,
       false},
      {"erase to end of line", "abcdef\x1b[1;3H\x1b[K", {"ab", "", ""}, 2, 0, false},
      {"relative cursor moves", "abc\x1b[2D\x1b[1BZ\x1b[AQ", {"abQ", " Z", ""}, 3, 0, false},
      {"erase inside a line keeps the rest",
       "abcdef\x1b[1;2H\x1b[2X",
       {"a  def", "", ""},
       1,
       0,
       false},
      {"trailing spaces removed", "ab   \r\n  ", {"ab", "", ""}, 2, 1, false},
      {"queries are answered into nowhere", "\x1b[6n\x1b[c\x1b[5nok", {"ok", "", ""}, 2, 0, false},
      {"alternate screen entered", "main\x1b[?1049h\x1b[Halt", {"alt", "", ""}, 3, 0, true},
      {"alternate screen left", "main\x1b[?1049halt\x1b[?1049l", {"main", "", ""}, 4, 0, false},
      {"alternate screen via 1047", "main\x1b[?1047h\x1b[Hx", {"x", "", ""}, 1, 0, true},
      {"colour escapes leave no text",
       "\x1b[1;31mred\x1b[0m \x1b[38;5;42mg\x1b[m",
       {"red g", "", ""},
       5,
       0,
       false},
      {"title and hyperlink sequences leave no text",
       "\x1b]0;title\x07\x1b]8;;http://x\x1b\\ln\x1b]8;;\x1b\\",
       {"ln", "", ""},
       2,
       0,
       false},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = Render(c.input, 10, 3);
    EXPECT_EQ(s.lines, c.lines);
    EXPECT_EQ(s.cursor_x, c.cursor_x);
    EXPECT_EQ(s.cursor_y, c.cursor_y);
    EXPECT_EQ(s.alt_screen, c.alt);
  }
}

TEST(RenderTest, SizesAreClamped) {
  struct {
    int cols, rows, want_cols, want_rows;
  } cases[] = {
      {0, 0, 1, 1}, {-5, -1, 1, 1}, {5000, 900, 1000, 500}, {1000, 500, 1000, 500}, {7, 2, 7, 2},
  };
  for (const auto& c : cases) {
    Screen s = Render("xy", c.cols, c.rows);
    EXPECT_EQ(s.cols, c.want_cols) << c.cols << "x" << c.rows;
    EXPECT_EQ(s.rows, c.want_rows) << c.cols << "x" << c.rows;
    EXPECT_EQ(s.lines.size(), static_cast<size_t>(c.want_rows));
  }
  // At 1 x 1 the second letter wraps over the first.
  EXPECT_THAT(Render("xy", 0, 0).lines, ElementsAre("y"));
}

TEST(RenderTest, WideCharacterAtTheLastColumnWraps) {
  // One column is left on the row: the wide character moves to the next row whole.
  Screen s = Render("abcd\xE4\xB8\x96", 5, 2);
  EXPECT_THAT(s.lines, ElementsAre("abcd", "\xE4\xB8\x96"));
}

std::string NumberedLines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

TEST(LinesTest, ShortText) {
  Screen s = Lines("abc", 80, 24, 10);
  EXPECT_THAT(s.lines, ElementsAre("abc"));
  EXPECT_EQ(s.cursor_x, 3);
  EXPECT_EQ(s.cursor_y, 0);
  EXPECT_FALSE(s.alt_screen);
}

TEST(LinesTest, CountsAndTrailingLines) {
  const std::string ten = NumberedLines(1, 10);
  struct {
    const char* name;
    std::string input;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"last three, empty cursor line dropped first", ten, 3, {"line 8", "line 9", "line 10"}},
      {"zero lines", ten, 0, {}},
      {"negative counts as zero", ten, -4, {}},
      {"more than there are",
       ten,
       9999,
       {"line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9",
        "line 10"}},
      {"empty lines above the cursor stay", "a\r\n\r\n\r\nb", 10, {"a", "", "", "b"}},
      {"empty cursor line below blank lines", "a\r\n\r\n", 10, {"a", ""}},
      {"text below the cursor is kept", "a\r\nb\r\nc\x1b[1;1H", 10, {"a", "b", "c"}},
      {"empty cursor line above text", "\r\n\r\nz\x1b[H", 10, {"", "", "z"}},
      {"nothing at all", "", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.input, 80, 5, c.n).lines, c.want);
  }
}

TEST(LinesTest, AtMostFiveHundred) {
  Screen s = Lines(NumberedLines(1, 700), 80, 5, 9999);
  ASSERT_EQ(s.lines.size(), 500u);
  EXPECT_EQ(s.lines.front(), "line 201");
  EXPECT_EQ(s.lines.back(), "line 700");
}

TEST(LinesTest, ScrollbackKeepsWideCharactersAndTrims) {
  // Each row wraps: the wide characters scroll off the top into the scrollback.
  std::string in;
  for (int i = 0; i < 4; ++i) in += "\xE4\xB8\x96\xE7\x95\x8C" + std::to_string(i) + "   \r\n";
  Screen s = Lines(in, 8, 2, 10);
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.push_back("\xE4\xB8\x96\xE7\x95\x8C" + std::to_string(i));
  EXPECT_EQ(s.lines, want);
}

TEST(LinesTest, AlternateScreenIsTheWholeScreenWithoutScrollback) {
  std::string in = NumberedLines(1, 20) + "\x1b[?1049h\x1b[H" + "top\r\nnext";
  Screen s = Lines(in, 20, 4, 1);
  EXPECT_TRUE(s.alt_screen);
  EXPECT_THAT(s.lines, ElementsAre("top", "next", "", ""));
  EXPECT_EQ(s.cursor_y, 1);
}

TEST(LinesTest, AlternateScreenScrollingAddsNoScrollback) {
  // Scrolling on the alternate screen must not leak into the main screen's scrollback.
  std::string in = "main\r\n\x1b[?1049h" + NumberedLines(1, 30) + "\x1b[?1049l";
  Screen s = Lines(in, 20, 4, 100);
  EXPECT_FALSE(s.alt_screen);
  EXPECT_THAT(s.lines, ElementsAre("main"));
}

TEST(LinesTest, ScrollbackAndScreenJoinInOrder) {
  Screen s = Lines(NumberedLines(1, 6) + "tail", 80, 3, 100);
  EXPECT_THAT(s.lines,
              ElementsAre("line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "tail"));
  EXPECT_EQ(s.cursor_y, 2);
}

TEST(LinesTest, FullScreenRedrawsDoNotDuplicateLines) {
  // Redrawing in place (clear and home) does not scroll, so only the last frame shows.
  std::string in;
  for (int i = 0; i < 5; ++i) in += "\x1b[H\x1b[2Jframe " + std::to_string(i) + "\r\nbody";
  EXPECT_THAT(Lines(in, 20, 4, 100).lines, ElementsAre("frame 4", "body"));
}

TEST(LinesTest, EmptyInputGivesNothing) { EXPECT_THAT(Lines("", 80, 24, 100).lines, IsEmpty()); }

}  // namespace
}  // namespace rorara::vtscreen
