// pane.context "full" of a Claude pane against the built daemon with the fake claude: the
// CLI's report normalised, one full report computed at a time, and a CLI that refuses.
#include <string>
#include <thread>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AgentContextTest : public AgentPaneFixture {};

TEST_F(AgentContextTest, FullReportOneAtATimeAndARefusal) {
  InstallFake(R"js({"turns": [[{"assistant": "ok"}, {"result": {}}]],
    "controls": {"get_context_usage": [
      {"delay": 2, "response": {"model": "claude-fake-1", "totalTokens": 1200, "maxTokens": 200000,
        "percentage": 1,
        "categories": [{"name": "Messages", "tokens": 900}, {"name": "Free space", "tokens": 5},
                       {"name": "MCP tools", "tokens": 300, "isDeferred": true}],
        "memoryFiles": [{"path": 7}],
        "mcpTools": [{"name": "big", "serverName": "huge", "tokens": 3e9, "isLoaded": true},
                     {"name": "small", "serverName": "tiny", "tokens": 4}],
        "messageBreakdown": {"userMessageTokens": 1, "redirectedContextTokens": 4,
                             "unattributedTokens": 5}}},
      {"error": "Unsupported control request subtype: get_context_usage"}]}})js");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  const std::string ask =
      R"({"type":"pane.context","pane_id":")" + id + R"(","detail":"full"})";

  std::string first;
  std::thread asker([&] {
    Control mine(d_->port());
    first = mine.Request(ask);
  });
  ASSERT_TRUE(FakeRead("kevro-context-full-"));
  Control other(d_->port());
  std::string second = other.Request(ask);
  asker.join();
  EXPECT_EQ(Field(second, {"result", "context", "available"}), "false") << second;
  EXPECT_EQ(Field(second, {"result", "context", "reason"}), "timeout") << second;
  EXPECT_EQ(Count(daemontest::ReadFile(fake_ + "/stdin.jsonl"), "kevro-context-full-"), 1u);

  const std::string ctx = Field(first, {"result", "context"});
  EXPECT_EQ(Field(ctx, {"available"}), "true") << first;
  EXPECT_EQ(Field(ctx, {"detail"}), "full") << ctx;
  EXPECT_EQ(Field(ctx, {"categories", "0", "kind"}), "used") << ctx;
  EXPECT_EQ(Field(ctx, {"categories", "1", "kind"}), "free") << ctx;
  EXPECT_EQ(Field(ctx, {"categories", "2", "kind"}), "deferred") << ctx;
  EXPECT_EQ(Field(ctx, {"memory_files"}), "") << "a malformed list is dropped: " << ctx;
  EXPECT_EQ(Field(ctx, {"mcp_servers", "0", "name"}), "huge") << ctx;
  EXPECT_EQ(Field(ctx, {"mcp_servers", "0", "tokens"}), "1000000000") << ctx;
  EXPECT_EQ(Field(ctx, {"messages", "other"}), "9") << ctx;

  std::string refused = c.Request(ask);
  EXPECT_EQ(Field(refused, {"result", "context", "reason"}), "unsupported_cli") << refused;
  EXPECT_EQ(Field(refused, {"result", "context", "message"}),
            "Unsupported control request subtype: get_context_usage")
      << refused;
}

}  // namespace
}  // namespace rorara::cmd
