// The CLI's context answer normalised: kinds, lenient lists, caps and sort orders.
#include "internal/agent/claude/context.h"

#include <gtest/gtest.h>

namespace rorara::agent::claude {
namespace {

TEST(ContextUsageTest, NormalisesTheAnswer) {
  std::string tools = "[";
  for (int i = 0; i < 22; ++i) {
    tools += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) +
             R"(","serverName":"s","tokens":)" + std::to_string(i) + "}";
  }
  tools += "]";
  auto u = normalizeContextUsage(
      R"({"detail":"","totalTokens":-5,"maxTokens":10,"percentage":3,"isAutoCompactEnabled":true,)"
      R"("categories":[{"name":"Autocompact buffer","tokens":1},{"name":"x","kind":"own","tokens":-1}],)"
      R"("agents":"not a list","apiUsage":{"input_tokens":1,"cache_creation_input_tokens":2},)"
      R"("mcpTools":)" + tools + "}",
      "summary");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->detail, "summary");
  EXPECT_EQ(u->total_tokens, 0);
  ASSERT_TRUE(u->auto_compact);
  EXPECT_TRUE(u->auto_compact->enabled);
  EXPECT_EQ(u->categories[0].kind, "buffer");
  EXPECT_EQ(u->categories[1].kind, "own");
  EXPECT_EQ(u->categories[1].tokens, 0);
  EXPECT_FALSE(u->agents);
  ASSERT_TRUE(u->mcp_tools);
  ASSERT_EQ(u->mcp_tools->items.size(), 20u);
  EXPECT_EQ(u->mcp_tools->items[0].name, "t21");
  ASSERT_TRUE(u->mcp_tools->more);
  EXPECT_EQ(u->mcp_tools->more->count, 2);
  EXPECT_EQ(u->mcp_tools->more->tokens, 1);
  ASSERT_EQ(u->mcp_servers.size(), 1u);
  EXPECT_EQ(u->mcp_servers[0].tools, 22);
  ASSERT_TRUE(u->api_usage);
  EXPECT_EQ(u->api_usage->cache_write, 2);
  EXPECT_FALSE(u->messages);

  for (const char* bad : {"[]", R"({"totalTokens":"many"})", R"({"categories":{}})"}) {
    auto r = normalizeContextUsage(bad, "full");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("claude: get_context_usage response: ")) << bad;
  }
}

}  // namespace
}  // namespace rorara::agent::claude
