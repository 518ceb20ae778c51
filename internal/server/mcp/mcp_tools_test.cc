#include "internal/server/mcp/mcp_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/plugin/plugin_testing.h"
#include "internal/plugin/registry.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/plugins/plugin_call.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

plugin::Tool MakeTool(std::string name, std::string policy = "", bool auto_allowed = false) {
  plugin::Tool t;
  t.name = std::move(name);
  t.description = "Does " + t.name + ".";
  t.input_schema.text = R"({"properties":{"path":{"type":"string"}}})";
  t.default_policy = std::move(policy);
  t.auto_allowed = auto_allowed;
  return t;
}

class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcp_tools_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/state.json")
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":"/tmp",)"
        << R"("tabs":[{"id":"t_000000000001","name":"main","panes":[{"id":"p_000000000001",)"
        << R"("kind":"terminal","cwd":"/tmp"}]}]}],"settings":{}})";
    auto s = state::Store::LoadWithHome(dir_ + "/state.json", dir_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(s).value();
    registry_ = std::make_unique<plugin::Registry>(dir_);
    plugin::Manifest m;
    m.id = "demo";
    m.title = "Demo";
    m.tools = {MakeTool("demo_ask"), MakeTool("demo_auto", "auto", true),
               MakeTool("demo_off", "off")};
    m.tools.push_back(MakeTool("demo_own_id"));
    m.tools.back().input_schema.text =
        R"({"type":"object","properties":{"request_id":{"type":"integer"}}})";
    ASSERT_FALSE(registry_->Register(std::make_shared<plugin::testing::FakePlugin>(m)));
    plugin::Manifest quiet;
    quiet.id = "quiet";
    quiet.title = "Quiet";
    quiet.default_off = true;
    quiet.tools = {MakeTool("quiet_tool")};
    ASSERT_FALSE(registry_->Register(std::make_shared<plugin::testing::FakePlugin>(quiet)));
    session_.pane_id = "p_000000000001";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<plugin::Registry> registry_;
  McpSession session_;
};

TEST_F(McpToolsTest, BuiltinsFirstThenTheServedPluginTools) {
  std::vector<McpTool> tools = mcpToolsFor(*registry_, *store_, session_);
  std::vector<std::string> names;
  for (const McpTool& t : tools) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"kevro_diagnostics", "session_watch_status", "message_pin",
                                      "demo_ask", "demo_auto", "demo_own_id"}));
  EXPECT_EQ(tools[3].description, "Does demo_ask. Requires your approval in Kevro.");
  EXPECT_EQ(tools[4].description, "Does demo_auto.");

  auto doc = json::Document::Parse(tools[3].input_schema.text);
  ASSERT_TRUE(doc.ok()) << tools[3].input_schema.text;
  json::Value schema = doc->root();
  EXPECT_EQ(schema.Find("type")->String(), "object");
  auto props = schema.Find("properties");
  ASSERT_TRUE(props && props->Find("path") && props->Find("reason") && props->Find("approval_id"));
  EXPECT_EQ(props->Find("reason")->Find("maxLength")->raw(), "300");
  EXPECT_EQ(props->Find("request_id")->Find("pattern")->String(), "^[A-Za-z0-9._:-]{1,128}$");
  EXPECT_EQ(schema.Find("required")->raw(), R"(["reason"])");
  // A tool's own request_id stays as the tool declares it.
  auto own = json::Document::Parse(tools[5].input_schema.text);
  EXPECT_EQ(own->root().Find("properties")->Find("request_id")->raw(), R"({"type":"integer"})");
}

TEST(McpOutcome, BlocksOfResults) {
  struct Case {
    const char* name;
    PluginCallOutcome result;
    bool read;
    std::string block;  // empty: none
  };
  plugin::Execution exited0{.phase = "exited", .started = "yes", .ended = "yes", .exit_code = 0};
  plugin::Execution exited2{.phase = "exited", .started = "yes", .ended = "yes", .exit_code = 2};
  std::vector<Case> cases = {
      {"plain success", {.content = "fine"}, false, ""},
      {"tool error",
       {.content = "bad", .is_error = true},
       false,
       R"({"status":"error","request_id":"r1","reason":"the tool answered with an error, the text above says why; reconcile before calling again if it may have changed something","retry_safe":false})"},
      {"read tool error",
       {.content = "bad", .is_error = true},
       true,
       R"({"status":"error","request_id":"r1","reason":"the tool answered with an error, the text above says why","retry_safe":true})"},
      {"exited 0", {.content = "ok", .execution = exited0}, false, ""},
      {"exited 2",
       {.content = "ok", .is_error = true, .execution = exited2},
       false,
       R"({"status":"error","request_id":"r1","reason":"the command ran and exited nonzero; the exit code stands whatever the output says","retry_safe":false,"execution":{"phase":"exited","started":"yes","ended":"yes","exit_code":2}})"},
      {"awaiting approval beats the execution",
       {.status = "awaiting_approval", .approval_id = "pc-3", .execution = exited2},
       false,
       R"({"status":"awaiting_approval","request_id":"r1","approval_id":"pc-3","reason":"the person has not answered yet; nothing ran and the card stays pending. Their answer wakes you; then call again with approval_id","retry_safe":true})"},
      {"already applied",
       {.already_applied = true},
       false,
       R"({"status":"ok","request_id":"r1","reason":"a call with this request_id already finished; it was not run again","retry_safe":true,"already_applied":true})"},
      {"unknown phase", {.execution = plugin::Execution{.phase = "dreaming"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<McpOutcome> o = mcpOutcomeOf("r1", c.read, c.result);
    if (c.block.empty()) {
      EXPECT_FALSE(o.has_value());
      continue;
    }
    ASSERT_TRUE(o.has_value());
    auto text = json::Encode(*o);
    EXPECT_EQ(*text, c.block);
  }
  EXPECT_EQ(encodeMcpCallResult("r1", false, {.content = "fine"}),
            R"({"content":"fine","is_error":false})");
}

}  // namespace
}  // namespace rorara::server

namespace rorara::server {
namespace {

TEST(McpBindingTest, FourReadSlotsAndAReleaseActsOnce) {
  McpBinding b;
  std::vector<std::function<void()>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(b.acquireRead());
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(b.acquireRead());
  held[0]();
  held[0]();  // a second release frees nothing more
  EXPECT_EQ(b.reads(), 3);
  auto again = b.acquireRead();
  ASSERT_TRUE(again);
  EXPECT_FALSE(b.acquireRead());
}

TEST(McpBindingTest, QueuedCallsRunInOrderOneAtATime) {
  McpBinding b;
  std::vector<int> ran;
  auto start = [&ran](int n) { return std::function<void()>([&ran, n] { ran.push_back(n); }); };
  std::function<void()> first = b.queueCall(start(1));
  ASSERT_TRUE(first);                   // nothing runs yet: the first starts at once
  EXPECT_FALSE(b.queueCall(start(2)));  // kept until the first hands its turn on
  EXPECT_FALSE(b.queueCall(start(3)));
  first();
  for (int i = 0; i < 2; ++i) {
    std::function<void()> next = b.nextCall();
    ASSERT_TRUE(next);
    next();
  }
  EXPECT_FALSE(b.nextCall());  // idle again
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(b.queueCall(start(4)));
}

}  // namespace
}  // namespace rorara::server
