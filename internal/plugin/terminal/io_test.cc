// The pure pieces of terminal_open, terminal_read and terminal_send: argument checks, key
// bytes, the output filter and matcher, rendering and the wait.
#include <gtest/gtest.h>

#include <thread>

#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/keys.h"
#include "internal/plugin/terminal/open.h"
#include "internal/plugin/terminal/read.h"
#include "internal/plugin/terminal/send.h"
#include "internal/plugin/terminal/strip.h"
#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal {
namespace {

using namespace std::chrono_literals;

TEST(TerminalKeys, NamesAndControlKeys) {
  struct Row {
    const char* name;
    std::string bytes;  // empty: refused
  };
  const Row rows[] = {
      {"Enter", "\r"},
      {"Tab", "\t"},
      {"Escape", "\x1b"},
      {"Backspace", "\x7f"},
      {"Up", "\x1b[A"},
      {"End", "\x1b[F"},
      {"PageDown", "\x1b[6~"},
      {"F1", "\x1bOP"},
      {"F12", "\x1b[24~"},
      {"C-c", "\x03"},
      {"c-C", "\x03"},
      {"C-C", "\x03"},
      {"C-a", "\x01"},
      {"c-z", "\x1a"},
      {"C-1", ""},
      {"enter", ""},
      {"F13", ""},
      {"C-", ""},
      {"C-ab", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    auto got = keyBytes(r.name);
    if (r.bytes.empty()) {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_TRUE(Is(got.error(), ErrBadInput));
      EXPECT_NE(got.error().text().find("(use Enter, Tab, Escape, Backspace, Up, Down, Left, "
                                        "Right, Home, End, PageUp, PageDown, C-a to C-z or F1 "
                                        "to F12)"),
                std::string::npos)
          << got.error().text();
    } else {
      ASSERT_TRUE(got.ok()) << r.name;
      EXPECT_EQ(*got, r.bytes) << r.name;
    }
  }
  EXPECT_EQ(keyBytes("F13").error().text(),
            "unknown key \"F13\" (use Enter, Tab, Escape, Backspace, Up, Down, Left, Right, "
            "Home, End, PageUp, PageDown, C-a to C-z or F1 to F12): bad request");
}

TEST(TerminalSendArgs, InputAndLimits) {
  struct Row {
    std::string args;
    std::string input;  // when it parses
    std::string error;  // when it does not
  };
  std::string keys200 = "[";
  for (int i = 0; i < 200; ++i) keys200 += std::string(i ? "," : "") + "\"Tab\"";
  std::string keys201 = keys200 + ",\"Tab\"]";
  keys200 += "]";
  const std::string text4096(4096, 'a');
  const Row rows[] = {
      {R"({"pane_id":"p","text":"ls"})", "ls\r", ""},
      {R"({"pane_id":"p","text":"ls","enter":false})", "ls", ""},
      {R"({"pane_id":"p","keys":["Up","Enter"]})", "\x1b[A\r", ""},
      {R"({"pane_id":"p","keys":["Up"]})", "\x1b[A", ""},
      {R"({"pane_id":"p","keys":["C-c"],"enter":true})", "\x03\r", ""},
      {R"({"pane_id":"p","text":"a\nb\n"})", "a\rb\r\r", ""},
      {R"({"pane_id":"p","text":"x","keys":["Tab"]})", "x\t\r", ""},
      {R"({"pane_id":"p","keys":)" + keys200 + "}", std::string(200, '\t'), ""},
      {R"({"pane_id":"p","text":")" + text4096 + R"(","enter":false})", text4096, ""},
      {R"({"pane_id":"p","keys":)" + keys201 + "}", "",
       "keys has more than 200 entries: bad request"},
      {R"({"pane_id":"p","text":")" + text4096 + R"(a"})", "",
       "text is longer than 4096 bytes: bad request"},
      {R"({"pane_id":"p","text":"a\u0000b"})", "", "text contains a NUL byte: bad request"},
      {R"({"text":"ls"})", "", "pane_id is required: bad request"},
      {R"({"pane_id":"p"})", "", "give text, keys or both: bad request"},
      {R"({"pane_id":"p","enter":true})", "", "give text, keys or both: bad request"},
      {R"({"pane_id":"p","text":"x","idle_ms":99})", "",
       "idle_ms must be 100 to 10000: bad request"},
      {R"({"pane_id":"p","text":"x","idle_ms":10001})", "",
       "idle_ms must be 100 to 10000: bad request"},
      {R"({"pane_id":"p","text":"x","timeout_s":0})", "",
       "timeout_s must be 1 to 120: bad request"},
      {R"({"pane_id":"p","text":"x","timeout_s":121})", "",
       "timeout_s must be 1 to 120: bad request"},
      {R"({"pane_id":"p","keys":["Tab","F13"]})", "", "unknown key"},
      {R"({"pane_id":"p","text":5})", "",
       "the arguments are not the documented shape: bad request"},
      {"  ", "", "pane_id is required: bad request"},
  };
  for (const Row& r : rows) {
    auto got = parseSendArgs(r.args);
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok()) << r.args << ": " << got.error().text();
      EXPECT_EQ(got->input, r.input) << r.args;
    } else {
      ASSERT_FALSE(got.ok()) << r.args;
      EXPECT_EQ(got.error().text().substr(0, r.error.size()), r.error) << r.args;
      EXPECT_TRUE(Is(got.error(), ErrBadInput)) << r.args;
    }
  }
  auto limits = parseSendArgs(R"({"pane_id":"p","text":"x","idle_ms":100,"timeout_s":120})");
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->idle, 100ms);
  EXPECT_EQ(limits->timeout, 120s);
  auto defaults = parseSendArgs(R"({"pane_id":"p","text":"x"})");
  EXPECT_EQ(defaults->idle, 700ms);
  EXPECT_EQ(defaults->timeout, 10s);
}

TEST(TerminalReadArgs, WhatAndLines) {
  struct Row {
    const char* args;
    const char* what;
    int64_t lines;
    const char* error;
  };
  const Row rows[] = {
      {R"({"pane_id":"p"})", "screen", 50, nullptr},
      {R"({"pane_id":"p","what":"lines","lines":5})", "lines", 5, nullptr},
      {R"({"pane_id":"p","what":"lines","lines":1000})", "lines", 500, nullptr},
      {R"({"pane_id":"p","what":"screen","lines":3})", "screen", 3, nullptr},
      {R"({"pane_id":"p","what":"LINES"})", nullptr, 0,
       "what must be \"screen\" or \"lines\": bad request"},
      {R"({"pane_id":"p","lines":0})", nullptr, 0, "lines must be at least 1: bad request"},
      {R"({"pane_id":"p","what":"screen","lines":0})", nullptr, 0,
       "lines must be at least 1: bad request"},
      {"null", nullptr, 0, "pane_id is required: bad request"},
      {R"({"pane_id":"p","lines":"5"})", nullptr, 0,
       "the arguments are not the documented shape: bad request"},
  };
  for (const Row& r : rows) {
    auto got = parseReadArgs(r.args);
    if (!r.error) {
      ASSERT_TRUE(got.ok()) << r.args << ": " << got.error().text();
      EXPECT_EQ(got->what, r.what);
      EXPECT_EQ(got->lines, r.lines);
    } else {
      ASSERT_FALSE(got.ok()) << r.args;
      EXPECT_EQ(got.error().text(), r.error);
    }
  }
}

TEST(TerminalOpenArgs, RefusalsCarryTheirNextStep) {
  auto blank = parseOpenArgs(R"({"command":"  ","title":"  "})");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->command, "");
  EXPECT_EQ(blank->title, "");

  auto rel = parseOpenArgs(R"({"command":"ls","cwd":"src"})");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().text(), "cwd must be an absolute path: bad request");
  auto ex = ExecutionOf(rel.error());
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->phase, "refused");
  EXPECT_EQ(ex->started, "no");
  EXPECT_EQ(ex->ended, "no");
  EXPECT_EQ(ex->next,
            "give cwd as an absolute path on this machine, or leave it out to open in your own "
            "working directory");

  // The NUL byte is refused before the folder is looked at.
  auto nul = parseOpenArgs(R"({"command":"a\u0000b","cwd":"src"})");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "command contains a NUL byte: bad request");
  EXPECT_EQ(ExecutionOf(nul.error())->next, "remove the NUL byte from command");

  // A NUL in cwd would open the pane in the folder before it; a title is held to the
  // length of a pane title. Both refuse before anything opens.
  struct Refusal {
    std::string args, text, next;
  } refusals[] = {
      {R"({"cwd":"/tmp\u0000/elsewhere"})", "cwd must not contain a NUL byte: bad request",
       "remove the NUL byte from cwd"},
      {R"({"cwd":"src\u0000"})", "cwd must not contain a NUL byte: bad request",
       "remove the NUL byte from cwd"},
      {R"({"title":")" + std::string(201, 't') + R"("})",
       "title must be at most 200 characters: bad request",
       "give a title of at most 200 characters, or leave it out"},
      {R"({"title":")" + std::string(10000, 't') + R"("})",
       "title must be at most 200 characters: bad request",
       "give a title of at most 200 characters, or leave it out"},
  };
  for (const Refusal& r : refusals) {
    auto got = parseOpenArgs(r.args);
    ASSERT_FALSE(got.ok()) << r.args.substr(0, 40);
    EXPECT_EQ(got.error().text(), r.text);
    EXPECT_TRUE(IsRefusal(got.error()));
    EXPECT_EQ(ExecutionOf(got.error())->next, r.next);
  }
  // The limit counts characters as a pane title does: after control characters go.
  std::string longest = R"({"title":" )" + std::string(200, 't') + R"(\u0007 "})";
  ASSERT_TRUE(parseOpenArgs(longest).ok());
  EXPECT_EQ(parseOpenArgs(longest)->title.size(), 201u);

  OpenArgs multi{.command = "make\n\tmake test"};
  EXPECT_FALSE(checkOpenRequest("linux", multi, {}));
  Error on_windows = checkOpenRequest("windows", multi, {});
  ASSERT_TRUE(on_windows);
  EXPECT_TRUE(Is(on_windows, errCommandText()));
  EXPECT_EQ(ExecutionOf(on_windows)->next, "send the command as one line of plain text");
  for (const char* bad : {"echo \xE2\x80\xAE"
                          "evil",
                          "ls\x1b[31m",
                          "a\xE2\x80\x8B"
                          "b"}) {
    EXPECT_TRUE(Is(checkCommand("linux", bad), ErrBadInput)) << bad;
  }

  OpenArgs gone{.command = "ls", .cwd = "/nowhere"};
  auto answers = [](bool is_gone, bool known) {
    return [=](const std::string&) { return std::make_pair(is_gone, known); };
  };
  Error refused = checkOpenRequest("linux", gone, answers(true, true));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(), "terminal_open: cwd is not a folder on this machine: bad request");
  EXPECT_FALSE(checkOpenRequest("linux", gone, answers(true, false)));  // no answer in time
  EXPECT_FALSE(checkOpenRequest("linux", gone, answers(false, true)));
}

// The filtered text of a whole output.
std::string Filtered(std::string_view out) {
  FilterState st = FilterState::kGround;
  std::string kept;
  for (char c : out) {
    if (step(st, static_cast<unsigned char>(c))) kept.push_back(c);
  }
  return kept;
}

TEST(TerminalFilter, DropsSequencesAndControls) {
  EXPECT_EQ(Filtered("\x1b[1;31mred\x1b[0m\r\n"), "red\n");
  EXPECT_EQ(Filtered("\x1b]0;title\x07x"), "x");
  EXPECT_EQ(Filtered("\x1b]0;title\x1b\\y"), "y");
  EXPECT_EQ(Filtered("\x1bPdata\x1b\\z\x1b(B!"), "z!");
  EXPECT_EQ(Filtered("\x1bOPa\x1b"
                     "7b\x7f\x01"),
            "ab");
  EXPECT_EQ(Filtered("caf\xC3\xA9\t1"), "caf\xC3\xA9\t1");
}

TEST(TerminalMatcher, FindsTextAcrossChunksAndEscapes) {
  Matcher split("42");
  EXPECT_FALSE(split.feed("echo 4"));
  EXPECT_FALSE(split.feed("\r\n4"));
  EXPECT_TRUE(split.feed("2\r\n"));

  Matcher coloured("done ok");
  EXPECT_FALSE(coloured.feed("done \x1b[3"));
  EXPECT_TRUE(coloured.feed("2mok\x1b[0m"));

  Matcher cr("a\rb");
  EXPECT_FALSE(cr.feed("a\rb a\rb"));

  Matcher empty("");
  EXPECT_FALSE(empty.feed("anything"));
}

TEST(TerminalRender, OutputAsATerminalShowsIt) {
  EXPECT_EQ(RenderOutput("hello\r\nworld\r\n\r\n   \r\n", 80), "hello\nworld");
  EXPECT_EQ(RenderOutput("\r\n\r\n", 80), "");
  EXPECT_EQ(RenderOutput("abc\rX\x1b[1mY\x1b[0m\r\n", 80), "XYc");

  // Many lines of two-byte characters: at most 16 KiB, starting on a whole character.
  std::string big;
  for (int i = 0; i < 199; ++i) big += std::string(60, 'a') + "\xC3\xA9\xC3\xA9\r\n";
  std::string out = RenderOutput(big, 200);
  EXPECT_LE(out.size(), 16384u);
  EXPECT_NE(static_cast<unsigned char>(out[0]) & 0xC0, 0x80);
  EXPECT_EQ(out.substr(out.size() - 4), "\xC3\xA9\xC3\xA9");
}

TEST(TerminalRender, ScreenAndLines) {
  std::string data;
  for (int i = 1; i <= 30; ++i) data += "line " + std::to_string(i) + "\r\n";
  ReadArgs lines{.pane_id = "p", .what = "lines", .lines = 3};
  ReadResult r = render(data, 40, 10, lines);
  EXPECT_EQ(r.text, "line 28\nline 29\nline 30");
  EXPECT_EQ(r.cols, 40);
  EXPECT_EQ(r.rows, 10);
  EXPECT_FALSE(r.alt_screen);

  ReadArgs screen{.pane_id = "p", .what = "screen"};
  r = render(data, 40, 10, screen);
  EXPECT_EQ(r.cursor.y, 9);
  EXPECT_EQ(r.text.substr(0, 7), "line 22");

  // A full-screen program on the alternate screen reads back as its screen.
  r = render("shell\r\n\x1b[?1049h\x1b[H\x1b[2JTOP  load 0.1\r\nPID USER", 40, 5, lines);
  EXPECT_TRUE(r.alt_screen);
  EXPECT_EQ(r.text.substr(0, 13), "TOP  load 0.1");
  EXPECT_EQ(json::Encode(ReadResult{.text = "t", .cols = 2, .rows = 1}).value(),
            R"({"text":"t","cols":2,"rows":1,"cursor":{"x":0,"y":0},"alt_screen":false,)"
            R"("exited":false,"exit_code":null})");
}

class TerminalWait : public ::testing::Test {
 protected:
  SendArgs Args(std::string wait_for, std::chrono::milliseconds idle = 200ms,
                std::chrono::milliseconds timeout = 5000ms) {
    SendArgs a;
    a.wait_for = std::move(wait_for);
    a.idle = idle;
    a.timeout = timeout;
    return a;
  }
  Chan<std::string> stream_{8};
};

TEST_F(TerminalWait, EndsOnMatchQuietExitTimeoutOrHandsChanging) {
  ASSERT_TRUE(stream_.Send("echo 4"));
  ASSERT_TRUE(stream_.Send("2\r\n"));
  WaitOutcome m = waitForOutput(Context::Background(), stream_, Args("42"), {});
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.bytes, "echo 42\r\n");

  WaitOutcome quiet = waitForOutput(Context::Background(), stream_, Args(""), {});
  EXPECT_FALSE(quiet.matched || quiet.timed_out || quiet.exited || quiet.cancelled);
  EXPECT_EQ(quiet.bytes, "");

  // With a text to wait for, quiet output does not end the wait.
  WaitOutcome late =
      waitForOutput(Context::Background(), stream_, Args("never", 100ms, 1000ms), {});
  EXPECT_TRUE(late.timed_out);

  // Another agent takes the pane on the third look at its driver.
  int looks = 0;
  WaitOutcome taken =
      waitForOutput(Context::Background(), stream_, Args("never"), [&] { return ++looks < 3; });
  EXPECT_TRUE(taken.cancelled);
  EXPECT_EQ(looks, 3);

  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(waitForOutput(ctx, stream_, Args("never"), {}).cancelled);

  ASSERT_TRUE(stream_.Send("bye"));
  stream_.Close();
  WaitOutcome exited = waitForOutput(Context::Background(), stream_, Args("never"), {});
  EXPECT_TRUE(exited.exited);
  EXPECT_EQ(exited.bytes, "bye");
}

TEST_F(TerminalWait, KeepsAtMostTwoMebibytes) {
  Chan<std::string> big(4);
  std::thread feed([&] {
    std::string chunk(512 * 1024, 'x');
    for (int i = 0; i < 5; ++i) big.Send(chunk);
    big.Close();
  });
  WaitOutcome out = waitForOutput(Context::Background(), big, Args("never"), {});
  feed.join();
  EXPECT_TRUE(out.exited);
  EXPECT_LE(out.bytes.size(), kWaitKeepMax);
  EXPECT_GE(out.bytes.size(), kWaitKeep);
}

}  // namespace
}  // namespace rorara::plugin::terminal
