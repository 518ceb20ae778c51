// A Claude pane's background work against the built daemon with the fake claude: a
// background Bash call with its output read back through agent.process.output, a sub-agent
// that holds the turn open past its result, and the turn timing on turn.finished.
#include <string>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"

namespace rorara::cmd {
namespace {

class AgentTasksTest : public AgentPaneFixture {};

TEST_F(AgentTasksTest, BackgroundShellAndSubagent) {
  InstallFake(R"js({"turns": [[
    {"emit": {"type": "assistant", "message": {"role": "assistant", "content": [
      {"type": "tool_use", "id": "toolu_bg", "name": "Bash",
       "input": {"command": "seq 1 100000000", "description": "count to many",
                 "run_in_background": true}}]}}},
    {"emit": {"type": "system", "subtype": "task_started", "task_id": "bg1",
              "task_type": "local_bash", "tool_use_id": "toolu_bg", "description": "seq"}},
    {"task_output": {"task_id": "bg1", "call_id": "toolu_bg", "bytes": 100000}},
    {"emit": {"type": "system", "subtype": "task_notification", "task_id": "bg1",
              "tool_use_id": "toolu_bg", "status": "completed",
              "summary": "Background command \"count to many\" completed (exit code 2)",
              "usage": {"duration_ms": 1234}}},
    {"emit": {"type": "system", "subtype": "task_started", "task_id": "ag1",
              "tool_use_id": "toolu_task", "description": "look", "subagent_type": "Explore",
              "spawn_depth": 1}},
    {"emit": {"type": "stream_event", "parent_tool_use_id": "toolu_task",
              "event": {"type": "content_block_delta", "index": 0,
                        "delta": {"type": "text_delta", "text": "Sub-agent words."}}}},
    {"emit": {"type": "system", "subtype": "task_progress", "task_id": "ag1",
              "description": "reading", "usage": {"total_tokens": 400}}},
    {"text": ["First sentence. ", "Second sentence."]},
    {"assistant": "First sentence. Second sentence."},
    {"result": {}},
    {"emit": {"type": "system", "subtype": "task_notification", "task_id": "ag1",
              "tool_use_id": "toolu_task", "status": "completed", "summary": "done",
              "usage": {"total_tokens": 900}}}
  ], [{"assistant": "   "}, {"result": {}}]]})js");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto started = s.Type("process.started");
  ASSERT_TRUE(started) << d_->child().err();
  EXPECT_EQ(Field(started->json, {"task_id"}), "bg1");
  EXPECT_EQ(Field(started->json, {"call_id"}), "toolu_bg");
  EXPECT_EQ(Field(started->json, {"description"}), "count to many");
  auto finished = s.Type("process.finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(Field(finished->json, {"status"}), "failed");
  EXPECT_EQ(Field(finished->json, {"exit_code"}), "2");
  EXPECT_EQ(Field(finished->json, {"duration_ms"}), "1234");

  std::string r = c.Request(
      R"({"type":"agent.process.output","pane_id":")" + id + R"(","task_id":"bg1"})");
  EXPECT_EQ(Field(r, {"result", "truncated"}), "true") << r;
  EXPECT_EQ(Field(r, {"result", "size"}), "100000") << r;
  EXPECT_EQ(Field(r, {"result", "ended"}), "true") << r;
  EXPECT_EQ(Field(r, {"result", "text"}).size(), 65536u);
  struct Case {
    std::string body, code, message;
  } cases[] = {
      {R"({"type":"agent.process.output","pane_id":")" + id + R"(","task_id":"nope"})",
       "not_found", "process output: not found"},
      {R"({"type":"agent.process.output","pane_id":")" + id + R"("})", "bad_request",
       "task_id is required"},
      {R"({"type":"agent.process.output","pane_id":"p_nope","task_id":"bg1"})", "not_found",
       "process output: not found"},
  };
  for (const auto& tc : cases) {
    std::string got = c.Request(tc.body);
    EXPECT_EQ(Field(got, {"error", "code"}), tc.code) << got;
    EXPECT_EQ(Field(got, {"error", "message"}), tc.message) << got;
  }

  auto sub = s.Type("subagent.started");
  ASSERT_TRUE(sub);
  EXPECT_EQ(Field(sub->json, {"agent_type"}), "Explore");
  EXPECT_EQ(Field(sub->json, {"depth"}), "1");
  ASSERT_TRUE(s.Type("subagent.progress"));
  auto sub_done = s.Type("subagent.finished");
  ASSERT_TRUE(sub_done);
  EXPECT_EQ(Field(sub_done->json, {"tokens"}), "900");
  auto turn = s.Type("turn.finished");
  ASSERT_TRUE(turn);
  EXPECT_LT(sub_done->seq, turn->seq);
  EXPECT_FALSE(Field(turn->json, {"first_output_ms"}).empty()) << turn->json;
  EXPECT_FALSE(Field(turn->json, {"started_at"}).empty()) << turn->json;
  ASSERT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return Field(p, {"last_text"}) == "Second sentence.";
  })) << "the preview is the main reply's last sentence, never the sub-agent's";

  // A reply of blanks only shows nothing, so it has no time to first output.
  s.Send(R"({"type":"send","text":"again"})");
  auto blank = s.Until([&](const Ev& e) { return e.type == "turn.finished" && e.seq > turn->seq; });
  ASSERT_TRUE(blank);
  EXPECT_TRUE(Field(blank->json, {"first_output_ms"}).empty()) << blank->json;
  EXPECT_FALSE(Field(blank->json, {"started_at"}).empty()) << blank->json;
}

TEST_F(AgentTasksTest, ProcessOutputWantsAnAgentPane) {
  InstallFake();
  Start();
  Control c(d_->port());
  std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                            R"(","kind":"terminal","command":["/bin/sh"]})");
  std::string id = Field(r, {"result", "pane", "id"});
  ASSERT_FALSE(id.empty()) << r;
  r = c.Request(R"({"type":"agent.process.output","pane_id":")" + id + R"(","task_id":"bg1"})");
  EXPECT_EQ(Field(r, {"error", "message"}), "agent.process.output requires an agent pane") << r;
}

}  // namespace
}  // namespace rorara::cmd
