#include "internal/server/plugins/plugin_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/format.h"
#include "internal/plugin/plugin_testing.h"
#include "internal/plugin/registry.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/mcp/mcp_sessions.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

class PluginCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plugin_call_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/state.json")
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":"/tmp",)"
        << R"("tabs":[{"id":"t_000000000001","name":"main","panes":[{"id":"p_000000000001",)"
        << R"("kind":"terminal","cwd":"/tmp"}]}]}],"settings":{}})";
    auto s = state::Store::LoadWithHome(dir_ + "/state.json", dir_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(s).value();
    srv_ = Server::New(store_.get(), Options{.state_path = dir_ + "/state.json"});
    plugin::Manifest m;
    m.id = "demo";
    m.title = "Demo";
    for (const char* name : {"demo_ask", "demo_off"}) {
      plugin::Tool t;
      t.name = name;
      t.description = "Does it.";
      t.input_schema.text = R"({"type":"object","properties":{"path":{"type":"string"}}})";
      t.auto_allowed = true;
      t.default_policy = std::string(name) == "demo_off" ? "off" : "auto";
      m.tools.push_back(t);
    }
    ASSERT_FALSE(srv_->plugins().Register(std::make_shared<plugin::testing::FakePlugin>(m)));
    srv_->agents().runFor(sess_.pane_id);
  }
  void TearDown() override {
    srv_->Close();
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
  McpSession sess_{.pane_id = "p_000000000001", .provider = "claude"};
};

TEST_F(PluginCallTest, ReasonAndServedTools) {
  auto call_tool = [&](std::string tool, std::string args) {
    return RunBlocking(callPluginTool(*srv_, ToolCallContext{}, sess_, tool, args));
  };
  auto r = call_tool("demo_ask", R"({"path":"a"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content,
            "reason is required: one or two sentences on what this call will do and why");
  r = call_tool("demo_ask", R"({"path":"a","Reason":"   "})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  r = call_tool("demo_ask", R"({"path":"a","Reason":"list the folder"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->is_error) << r->content;
  // An approval id names a card; there is none.
  r = call_tool("demo_ask", R"({"path":"a","Reason":"list the folder","approval_id":"pc-1"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content.rfind("no Kevro approval request \"pc-1\" is waiting for this pane", 0), 0u)
      << r->content;
  for (const char* tool : {"demo_off", "nope"}) {
    r = call_tool(tool, R"({"reason":"x"})");
    ASSERT_FALSE(r.ok()) << tool;
    EXPECT_EQ(r.error().text(), "no tool " + Quote(tool));
    const CodedError* ce = As<CodedError>(r.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, "not_found");
  }
}

}  // namespace
}  // namespace rorara::server
