#include <gtest/gtest.h>

#include "internal/agent/codex/review.h"

namespace rorara::agent::codex {
namespace {

struct RenderCase {
  std::string name;
  std::string action;
  std::string summary;
  std::string detail;
  std::optional<std::string> core;
};

TEST(ReviewedAction, RendersEachKind) {
  const std::vector<RenderCase> cases = {
      {"execve",
       R"({"type":"execve","source":"shellTool","program":"/bin/rm","argv":["rm","-rf","<b>"],"cwd":"/w"})",
       "rm -rf <b>", "/bin/rm\n[\"rm\",\"-rf\",\"<b>\"]\nin /w",
       R"({"type":"execve","source":"shell_tool","program":"/bin/rm","argv":["rm","-rf","<b>"],"cwd":"/w"})"},
      {"execve without argv shows the program",
       R"({"type":"execve","source":"shell","program":"/bin/ls","argv":[],"cwd":"/w"})", "/bin/ls",
       "/bin/ls\n[]\nin /w",
       R"({"type":"execve","source":"shell","program":"/bin/ls","argv":[],"cwd":"/w"})"},
      {"command", R"({"type":"command","source":"userShell","command":"make\tall","cwd":"/w"})",
       "make all", "make all\nin /w",
       R"({"type":"command","source":"user_shell","command":"make\tall","cwd":"/w"})"},
      {"command without source cannot be approved",
       R"({"type":"command","command":"ls","cwd":"/w"})", "ls", "ls\nin /w", std::nullopt},
      {"command with an empty source cannot be approved",
       R"({"type":"command","source":"","command":"ls","cwd":"/w"})", "ls", "ls\nin /w",
       std::nullopt},
      {"applyPatch", R"({"type":"applyPatch","cwd":"/w","files":["a.c","b.c"]})",
       "Edit 2 files: a.c", "Edit files:\na.c\nb.c\nin /w",
       R"({"type":"apply_patch","cwd":"/w","files":["a.c","b.c"]})"},
      {"applyPatch of one file", R"({"type":"applyPatch","cwd":"/w","files":["a.c"]})",
       "Edit 1 file: a.c", "Edit files:\na.c\nin /w",
       R"({"type":"apply_patch","cwd":"/w","files":["a.c"]})"},
      {"writeStdin", R"({"type":"writeStdin","cwd":"/w","chars":"y"})",
       "Input to a running command", "", std::nullopt},
      {"mcpToolCall without connector members",
       R"({"type":"mcpToolCall","server":"docs","toolName":"search","arguments":{"q":1}})",
       "docs/search", "Server: docs\nTool: search\nArguments: {\"q\":1}",
       R"({"type":"mcp_tool_call","server":"docs","tool_name":"search","connector_id":null,"connector_name":null,"tool_title":null})"},
      {"mcpToolCall with connector members",
       R"({"type":"mcpToolCall","server":"d","toolName":"t","connectorId":"c1","connectorName":"C","toolTitle":"T"})",
       "d/t", "Server: d\nTool: t",
       R"({"type":"mcp_tool_call","server":"d","tool_name":"t","connector_id":"c1","connector_name":"C","tool_title":"T"})"},
      {"networkAccess",
       R"({"type":"networkAccess","target":"https://x.org:443","host":"x.org","port":443,"protocol":"httpS"})",
       "x.org", "Protocol: httpS\nHost: x.org\nPort: 443\nTarget: https://x.org:443",
       R"({"type":"network_access","target":"https://x.org:443","host":"x.org","port":443,"protocol":"http_s"})"},
      {"requestPermissions", R"({"type":"requestPermissions","cwd":"/w"})", "Request permissions",
       "", std::nullopt},
      {"an unknown kind", R"({"type":"teleport"})", "Codex action", "", std::nullopt},
      {"an empty summary falls back", R"({"type":"command","source":"s","command":" ","cwd":"/w"})",
       "Codex action", " \nin /w", R"({"type":"command","source":"s","command":" ","cwd":"/w"})"},
  };
  for (const RenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewedAction r = reviewAction(c.action);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.core, c.core);
  }
}

TEST(ReviewedAction, UnreadableActionsAndLimits) {
  for (std::string raw : {"null", "[1]", "\"x\"", "{", ""}) {
    SCOPED_TRACE(raw);
    ReviewedAction r = reviewAction(raw);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.summary, "Codex action");
    EXPECT_EQ(r.detail, "");
    EXPECT_FALSE(r.core);
  }
  // The detail is the command, a line feed and "in /w": 4097 characters are one too many.
  const std::string long_cmd(4097 - 6, 'x');
  ReviewedAction cut =
      reviewAction(R"({"type":"command","source":"s","cwd":"/w","command":")" + long_cmd + "\"}");
  EXPECT_FALSE(cut.whole);
  EXPECT_EQ(cut.detail.size(), 4096u);
  EXPECT_TRUE(cut.core);                     // approvability is the review's judgement
  EXPECT_EQ(cut.summary.size(), 299u + 3u);  // the ellipsis is three bytes
  EXPECT_EQ(cut.summary.substr(299), "\u2026");
  ReviewedAction fits = reviewAction(R"({"type":"command","source":"s","cwd":"/w","command":")" +
                                     long_cmd.substr(1) + "\"}");
  EXPECT_TRUE(fits.whole);
  EXPECT_EQ(summaryLine(std::string(300, 'a')), std::string(300, 'a'));
}

TEST(ReviewedAction, SnakeCase) {
  EXPECT_EQ(snakeCase("agentRequestedAuto"), "agent_requested_auto");
  EXPECT_EQ(snakeCase("User"), "_user");
  EXPECT_EQ(snakeCase("\xc3\x89t\xc3\xa9"), "_\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(snakeCase("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(jsonList(std::nullopt), "null");
}

}  // namespace
}  // namespace rorara::agent::codex
