#include "internal/term/scanners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rorara::term {
namespace {

TEST(ModeScannerTest, Modes) {
  struct Case {
    const char* name;
    std::string input;
    std::string reentry;
  };
  const Case cases[] = {
      {"alternate screen", "\x1b[?1049h", "\x1b[?1049h"},
      {"two modes in one", "\x1b[?1049;2004h", "\x1b[?1049h\x1b[?2004h"},
      {"soft reset keeps screen and mouse",
       "\x1b[?1049h\x1b[?25l\x1b[?1h\x1b[?1000h\x1b[?2004h\x1b[?1004h\x1b[!p",
       "\x1b[?1049h\x1b[?1000h"},
      {"resetting any tracking clears it", "\x1b[?1000h\x1b[?1002l", ""},
      {"full reset",
       "\x1b[?1049h\x1b[?2004h\x1b"
       "c",
       ""},
      {"order of re-entry", "\x1b[?2004h\x1b[?1006h\x1b[?1002h\x1b[?1049h",
       "\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?2004h"},
      {"split across feeds is one sequence", "\x1b[?10|49h", "\x1b[?1049h"},
      {"private marker later is ignored", "\x1b[1?1049h", ""},
      {"an OSC title is not a mode", "\x1b]0;?1049h\x07", ""},
  };
  for (const Case& c : cases) {
    ModeScanner m;
    std::string input = c.input;
    size_t bar = input.find('|');
    if (bar != std::string::npos) {
      m.Feed(input.substr(0, bar));
      m.Feed(input.substr(bar + 1));
    } else {
      m.Feed(input);
    }
    EXPECT_EQ(m.modes().Reentry(), c.reentry) << c.name;
  }
}

TEST(MarkScannerTest, MarksAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<ShellMark> want;
  };
  const Case cases[] = {
      {"split command end", {"\x1b]13", "3;D;0\x07"}, {{MarkKind::kCommandEnd, 0}}},
      {"no status", {"\x1b]133;D\x07"}, {}},
      {"status out of range", {"\x1b]133;D;256\x07"}, {}},
      {"prompt with payload", {"\x1b]133;A;x\x07"}, {{MarkKind::kPrompt, 0}}},
      {"ended by the next sequence", {"\x1b]133;C\x1b[0m"}, {{MarkKind::kCommandStart, 0}}},
      {"lone ESC carried", {"out\x1b", "]133;C\x07"}, {{MarkKind::kCommandStart, 0}}},
      {"long unterminated OSC dropped", {"\x1b]133;C" + std::string(57, 'x'), "\x07"}, {}},
      {"B is no mark", {"\x1b]133;B\x07\x1b]133;D;-0\x1b\\"}, {{MarkKind::kCommandEnd, 0}}},
  };
  for (const Case& c : cases) {
    MarkScanner s;
    std::vector<ShellMark> got;
    for (const std::string& chunk : c.chunks) {
      for (const ShellMark& m : s.Feed(chunk)) got.push_back(m);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LineTrackerTest, LastLine) {
  struct Case {
    const char* name;
    std::string output;
    std::string last;
  };
  const std::string long_line = std::string(511, 'a') + "\xc3\xa9" + "zzz";
  const Case cases[] = {
      {"plain", "hello\r\n", "hello"},
      {"carriage return", "abc\rxyz\n", "xyz"},
      {"backspace", "ab\bc\n", "ac"},
      {"cut at 512 bytes without a partial character", long_line + "\n", std::string(511, 'a')},
      {"prompt and command line are not output",
       "\x1b]133;A\x07$ \x1b]133;B\x07ls\r\n\x1b]133;C\x07"
       "file\r\n\x1b]133;D;0\x07",
       "file"},
      {"typed line at the prompt", "out\n\x1b]133;A\x07$ ls\n", "out"},
      {"after the command end",
       "\x1b]133;C\x07x\n\x1b]133;D;0\x07"
       "after\n",
       "after"},
      {"alternate screen hides output", "keep\n\x1b[?1049hhidden\n\x1b[?1049l", "keep"},
      {"leaving the alternate screen starts a fresh line", "\x1b[?1049hhid\x1b[?1049lnew\n", "new"},
      {"colours do not count", "\x1b[31mred\x1b[0m\n", "red"},
  };
  for (const Case& c : cases) {
    LineTracker t;
    t.Feed(c.output);
    EXPECT_EQ(t.last(), c.last) << c.name;
  }
  LineTracker t;
  EXPECT_TRUE(t.Feed("same\n"));
  EXPECT_FALSE(t.Feed("same\n"));
}

TEST(LineTrackerTest, EditedInPlaceWhileTypingIsUnreliable) {
  auto echo = std::make_shared<EchoFilter>(80);
  LineTracker t(echo);
  t.Feed("done\n");
  echo->Typed("l");
  EXPECT_FALSE(t.Feed("\x1b[Kredrawn\n"));
  EXPECT_EQ(t.last(), "done");
}

TEST(PendingLineTest, Cases) {
  struct Case {
    std::string tail;
    std::string want;
  };
  const Case cases[] = {
      {"out\nPS C:\\> ", "PS C:\\> "},   {"Password:\r\n", "Password:"},     {"a\rb", "b"},
      {"\x1b[1;32mword\x1b[0m", "word"}, {"\x1b(Bx\x1b]0;title\x07y", "xy"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PendingLine(c.tail), c.want) << c.tail;
}

TEST(PromptTest, LooksLikeShellPrompt) {
  for (const char* yes :
       {"user@host:~$ ", "C:\\>", "root# ", "% ", "\u276f", "dir \u279c\u00a0 "}) {
    EXPECT_TRUE(LooksLikeShellPrompt(yes)) << yes;
  }
  for (const char* no : {"Password:", "", "   ", "$ ls"})
    EXPECT_FALSE(LooksLikeShellPrompt(no)) << no;
}

TEST(TerminalReplyTest, Classifies) {
  for (const char* yes :
       {"\x1b[12;40R", "\x1b[?1;2c", "\x1b[<0;10;5M\x1b[I", "\x1b]11;rgb:0000/0000/0000\x1b\\",
        "\x1bP1$r0m\x1b\\", "\x1b[?2004;1$y", "\x1b[M !!"}) {
    EXPECT_TRUE(IsTerminalReply(yes)) << yes + 1;
  }
  const std::string long_csi = "\x1b[" + std::string(29, '1') + ";1R";
  for (std::string no : {std::string("\x1b[A"), std::string("ls\r"), long_csi,
                         std::string("\x1b[12;40"), std::string("")}) {
    EXPECT_FALSE(IsTerminalReply(no)) << no;
  }
}

}  // namespace
}  // namespace rorara::term
