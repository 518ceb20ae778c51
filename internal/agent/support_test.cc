#include "internal/agent/support.h"

#include <gtest/gtest.h>

#include "internal/agent/contract.h"
#include "internal/agent/mcp_watch.h"
#include "internal/base/ids.h"

namespace rorara::agent {
namespace {

TEST(Text, ValidSessionID) {
  EXPECT_TRUE(ValidSessionID("a-b_C9"));
  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "-a", "_a", "a/b", "a.b", std::string(129, 'a')}) {
    EXPECT_FALSE(ValidSessionID(bad)) << bad;
  }
  EXPECT_TRUE(ValidSessionID(std::string(128, 'a')));
}

TEST(Text, DisplayForms) {
  const std::string text = "  a\tb\r\n c\u202E d ";
  EXPECT_EQ(DisplayLine(text, 0), "a b c d");
  EXPECT_EQ(DisplayLine(text, 3), "a b");
  EXPECT_EQ(DisplayLine("x\u200By\xff", 0), "xy\uFFFD");
  auto [block, whole] = DisplayBlock("a\tb\r\nc\u200B", 0);
  EXPECT_EQ(block, "a b\nc");
  EXPECT_TRUE(whole);
  EXPECT_FALSE(DisplayBlock("abcdef", 3).second);
  EXPECT_TRUE(SanitizeFolder(std::string(4096, 'a')).second);
  EXPECT_FALSE(SanitizeFolder(std::string(4097, 'a')).second);
  EXPECT_EQ(SanitizeFolder("/a\x01/b\u202A").first, "/a/b");
  EXPECT_EQ(SanitizeTerminalText("\x1b[31mred\x1b[0m ok\n", 0), "red ok");
  EXPECT_EQ(SanitizeTerminalText("\x1b[31mred\x1b[0m ok\n", 5), "red o");
  EXPECT_EQ(SanitizeTerminalText("\x1b]0;title\x07x", 0), "x");
  EXPECT_TRUE(IsKevroTool("mcp__kevro__spawn"));
  EXPECT_TRUE(IsKevroTool("kevro/spawn"));
  EXPECT_FALSE(IsKevroTool("mcp__kevrox__a"));
}

TEST(Text, SplitOutcomeAndCapOutput) {
  std::vector<std::string> texts = {"Sent.", R"( {"outcome":{"status":"ok"}} )"};
  auto [kept, outcome] = SplitOutcome(true, texts);
  EXPECT_EQ(kept, std::vector<std::string>{"Sent."});
  EXPECT_EQ(outcome.text, R"({"status":"ok"})");
  EXPECT_EQ(SplitOutcome(false, texts).first, texts);
  EXPECT_EQ(SplitOutcome(true, {"a", R"({"outcome":{},"x":1})"}).first.size(), 2u);
  EXPECT_EQ(SplitOutcome(true, {"a", R"({"outcome":null})"}).first.size(), 2u);

  auto [cut, truncated] = CapOutput(std::string(65537, 'a'));
  EXPECT_EQ(cut.size(), 65536u);
  EXPECT_TRUE(truncated);
  std::string multi = std::string(65535, 'a') + "\u00e9";  // the cut falls inside é
  EXPECT_EQ(CapOutput(multi).first.size(), 65535u);
  EXPECT_FALSE(CapOutput("short").second);
}

TEST(Text, ValidateAnswers) {
  Question multi;
  multi.question = "Which?";
  multi.multi_select = true;
  multi.options = {QuestionOption{"A", "", ""}};
  EXPECT_FALSE(ValidateAnswers({multi}, {{"A", "free text"}}));
  Question strict = multi;
  strict.multi_select = false;
  strict.other = false;
  struct Case {
    std::vector<std::vector<std::string>> answers;
    const char* want;
  } cases[] = {
      {{}, "answers do not fit the questions: 0 answers for 1 questions"},
      {{{}}, "answers do not fit the questions: question 1 has no answer"},
      {{{"A", "A"}}, "answers do not fit the questions: question 1 takes one answer, got 2"},
      {{{" "}}, "answers do not fit the questions: question 1 has an empty answer"},
      {{{"B"}}, "answers do not fit the questions: question 1 requires a listed option"},
      {{{std::string(2001, 'x')}},
       "answers do not fit the questions: question 1 has an answer longer than 2000 characters"},
  };
  for (const Case& c : cases) {
    Error err = ValidateAnswers({strict}, c.answers);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(Is(err, ErrBadAnswers));
  }
  EXPECT_EQ(ValidateAnswers({multi}, {{"A", "b", "c"}}).text(),
            "answers do not fit the questions: question 1 has 3 answers for 1 options");
}

TEST(Support, ContextUsageUnavailableAndCredits) {
  Result<std::string> out = json::Encode(ContextUnavailable("unsupported_vendor", ""));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"available":false,"reason":"unsupported_vendor"})");
  AccountUpdate u;
  u.observed_at = 5;
  u.source = "stream";
  EXPECT_EQ(*json::Encode(u), R"({"observed_at":5,"source":"stream"})");
  u.credits = ClearedCredits();
  EXPECT_EQ(*json::Encode(u), R"({"credits":null,"observed_at":5,"source":"stream"})");
  EXPECT_EQ(CapacityRefusalError("busy").text(), "capacity continue refused: busy");
}

TEST(MCPWatch, ToolNamesAndSegments) {
  EXPECT_EQ(MCPServerOfTool("mcp__github__create_issue"), "github");
  for (const char* none : {"mcp__github__authenticate", "mcp__x", "Read", "mcp____a"}) {
    EXPECT_EQ(MCPServerOfTool(none), "") << none;
  }
  EXPECT_EQ(MCPToolSegment("my server!"), "my_server_");
  EXPECT_EQ(MCPToolSegment("claude.ai Google Drive"), "claude_ai_Google_Drive");
  auto names = MCPSegmentNames({"a b", "a!b", "c"});
  EXPECT_EQ(names["a_b"], "");
  EXPECT_EQ(names["c"], "c");
}

TEST(MCPWatch, FailureTexts) {
  EXPECT_TRUE(MCPAuthFailure("Error: 401 Unauthorized").second);
  EXPECT_FALSE(MCPAuthFailure("429 Too Many Requests: unauthorized").second);
  EXPECT_FALSE(MCPAuthFailure(std::string(600, ' ') + "unauthorized").second);
  auto [phrase, closed] = MCPConnectionFailure("MCP error -32000: Connection closed");
  EXPECT_TRUE(closed);
  EXPECT_EQ(phrase, "Connection closed");
  EXPECT_FALSE(MCPConnectionFailure("MCP error -32000: Connection closed after timeout").second);
  EXPECT_FALSE(MCPConnectionFailure(std::string(112, ' ') + "Connection closed").second);
}

TEST(MCPWatch, StandingStates) {
  MCPAuthWatch auth;
  auth.SetServers({"github"});
  auth.Call("1", "mcp__github__x");
  auth.Call("2", "mcp__github__x");
  auth.Call("3", "mcp__github__x");
  auth.Call("4", "mcp__github__x");
  auto lost = auth.Result("1", true, "401 Unauthorized", 10);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->type, "mcp.auth");
  EXPECT_EQ(lost->mcp_state, "lost");
  EXPECT_EQ(lost->name, "github");
  EXPECT_TRUE(auth.Result("2", true, "401 Unauthorized", 11));
  EXPECT_EQ(auth.Lost().size(), 1u);
  auto ok = auth.Result("3", false, "fine", 12);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mcp_state, "ok");
  EXPECT_FALSE(auth.Result("4", false, "fine", 13));
  EXPECT_TRUE(auth.Lost().empty());
  // The daemon's own server is never a sign-in failure, but can lose its connection.
  auth.Call("5", "mcp__kevro__spawn");
  EXPECT_FALSE(auth.Result("5", true, "401 Unauthorized", 14));
  MCPConnectionWatch conn;
  conn.Call("5", "mcp__kevro__spawn");
  auto closed = conn.Result("5", true, "Connection closed", 14);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->mcp_state, "closed");
  // The 513th pending call forgets the others.
  for (int i = 0; i < 513; ++i) conn.Call("c" + std::to_string(i), "mcp__gh__x");
  EXPECT_FALSE(conn.Result("c0", true, "Connection closed", 15));
  EXPECT_TRUE(conn.Result("c512", true, "Connection closed", 15));
}

TEST(MCPWatch, ConfigFingerprint) {
  Result<json::Document> a =
      json::Document::Parse(R"({"mcp_servers":{"x":{"b":1.0,"a":"v"},"y":{}},"model":"m"})");
  Result<json::Document> b =
      json::Document::Parse(R"({"model":"m","mcp_servers":{"y":{"z":1},"x":{"a":"v","b":1}}})");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string fa = MCPConfigFingerprint(a->root(), "x");
  EXPECT_EQ(fa.size(), 64u);
  EXPECT_EQ(fa, MCPConfigFingerprint(b->root(), "x"));
  EXPECT_NE(fa, MCPConfigFingerprint(a->root(), "y"));
  EXPECT_EQ(fa, Sha256Hex(R"([{"a":"v","b":1},{"model":"m"}])"));
}

}  // namespace
}  // namespace rorara::agent
