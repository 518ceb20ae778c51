// The preview of an agent pane and the title from its first message, on their own.
#include <gtest/gtest.h>

#include "internal/server/agents/agent_preview.h"
#include "internal/server/agents/agent_title.h"

namespace rorara::server {
namespace {

agent::Event Assistant(std::vector<std::string> texts, bool streaming = false,
                       std::string parent = "") {
  agent::Event ev;
  ev.type = "message.assistant";
  for (auto& t : texts) ev.blocks.push_back(agent::Block{"text", t, 0});
  if (streaming) ev.streaming = true;
  ev.parent_tool_use_id = std::move(parent);
  return ev;
}

TEST(AgentPreviewTest, LastSentenceOfTheNewestProse) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"First sentence. Second sentence.", "Second sentence."},
      {"Only one sentence.", "Only one sentence."},
      {"Here it is:\n```\nint x = 1;\n```", "Here it is:"},
      {"```\nline one\nline two\n```", "line two"},
      {"## Plan", "Plan"},
      {"1. Do it", "Do it"},
      {"Intro\n- item one", "item one"},
      {"> quoted", "quoted"},
      {"Real line\n---", "Real line"},
      {"Real line\n* * *", "Real line"},
      {"Real line\n-*-", "-*-"},
      {"Why? Because!", "Because!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextPreview("", Assistant({c.text})).preview.value_or("<none>"), c.want) << c.text;
  }
  // Blocks are joined with a line feed, so a later block is the last line.
  EXPECT_EQ(nextPreview("", Assistant({"## Plan", "1. Do it"})).preview, "Do it");
}

TEST(AgentPreviewTest, StreamIsCappedOnACharacterAndResetByWholeMessagesAndTurns) {
  std::string stream;
  // 3000 bytes of two-byte characters after an early sentence.
  std::string piece = "Early. ";
  for (int i = 0; i < 1500; ++i) piece += "\u00e9";
  auto step = nextPreview(stream, Assistant({piece}, true));
  ASSERT_LE(step.stream.size(), kPreviewStreamBytes);
  EXPECT_NE(static_cast<unsigned char>(step.stream[0]) & 0xC0, 0x80);
  EXPECT_EQ(step.stream.find("Early"), std::string::npos);
  ASSERT_TRUE(step.preview);
  EXPECT_EQ(step.preview->substr(0, 2), "\u00e9");

  step = nextPreview(step.stream, Assistant({"Part one. Part"}, true));
  step = nextPreview(step.stream, Assistant({" two"}, true));
  EXPECT_EQ(step.preview, "Part two");

  step = nextPreview(step.stream, Assistant({"Whole answer."}));
  EXPECT_EQ(step.stream, "");
  EXPECT_EQ(step.preview, "Whole answer.");

  step = nextPreview("held", Assistant({"sub text"}, true, "toolu_1"));
  EXPECT_EQ(step.stream, "held");
  EXPECT_FALSE(step.preview);
  agent::Event threaded = Assistant({"thread text"});
  threaded.thread_origin = agent::EventOrigin{};
  threaded.thread_origin->kind = "subagent";
  EXPECT_FALSE(nextPreview("held", threaded).preview);

  agent::Event started;
  started.type = "turn.started";
  step = nextPreview("held", started);
  EXPECT_EQ(step.stream, "");
  EXPECT_FALSE(step.preview);
  EXPECT_FALSE(nextPreview("held", Assistant({""})).preview);
  EXPECT_EQ(nextPreview("held", Assistant({""})).stream, "held");
}

TEST(AgentTitleTest, FirstMessageTitles) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Explain what \"When you are done:\" means", "Explain what \"When you are done:\" means"},
      {"Fix the login bug\n\nWhen you are done:\n- run the tests", "Fix the login bug"},
      {"Fix it\nWhen you are done:  \n- a\n- b\n\n  \n", "Fix it"},
      {"Fix it\nWhen you are done:\nnot a list", "Fix it When you are done: not a list"},
      {"When you are done:\n- only the block", "When you are done: - only the block"},
      {"\u2028\nWhen you are done:\n- x", "When you are done: - x"},
      {"abc\u202edef\u00a0ghi", "abc def ghi"},
      {"  many   spaces\there\u3000too ", "many spaces here too"},
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMessageTitle(c.text), c.want) << c.text;
  EXPECT_TRUE(isTitleBreak(0x2066));
  EXPECT_TRUE(isTitleBreak(0x85));
  EXPECT_FALSE(isTitleBreak('a'));
}

}  // namespace
}  // namespace rorara::server
