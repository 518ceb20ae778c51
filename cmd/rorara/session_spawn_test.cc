// session_spawn through an agent pane's own `rorara mcp`, black-box: the plan's refusals as
// the agent reads them (settings, missing and folderless destinations, a workspace where the
// tool is off), without the framework's trailing class words, and no session starts.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/mcp_shim_testing.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;

constexpr char kW2[] = "w_000000000002";
constexpr char kW3[] = "w_000000000003";

class SessionSpawnTest : public AgentPaneFixture {
 protected:
  std::string Workspace(const std::string& id, const std::string& name,
                        const std::string& folder) {
    fs::create_directories(folder);
    return ",{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"cwd\":" + Quoted(folder) +
           ",\"tabs\":[]}";
  }
  std::string Spawn(Shim& shim, const std::string& extra) {
    return shim.Exchange(
        std::to_string(++id_),
        R"("method":"tools/call","params":{"name":"session_spawn","arguments":{"reason":"split the work","title":"Helper","handoff":"Look at the tests")" +
            extra + "}}");
  }
  int id_ = 10;
};

TEST_F(SessionSpawnTest, PlanRefusalsReachTheAgentWithoutClassWords) {
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}]]})");
  const std::string w2 = dir_.path() + "/second";
  Start(R"({"plugins":{"session":{"tools":{"session_spawn":{"policy":"auto","workspace_access":{")" +
            std::string(kW3) + R"(":"off"}}}}}})",
        "", Workspace(kW2, "second", w2) + Workspace(kW3, "third", dir_.path() + "/third"));
  Control c(d_->port());
  std::string p = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), p), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  const std::string config = dir_.path() + "/mcp/" + p + ".json";
  ASSERT_TRUE(fs::exists(config));
  std::unique_ptr<Shim> shim = Shim::FromEntry(daemontest::ReadFile(config));

  std::string r = Spawn(*shim, R"(,"permission_mode":"Default")");
  ASSERT_FALSE(r.empty()) << d_->child().err();
  std::string text = Field(r, {"result", "content", "0", "text"});
  EXPECT_EQ(Field(r, {"result", "isError"}), "true") << r;
  EXPECT_TRUE(text.starts_with(
      "permission_mode \"Default\" is not a mode claude offers; it offers "))
      << text;
  EXPECT_NE(text.find("manual"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent."), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with(": bad request")) << text;

  fs::remove_all(w2);
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"(,"workspace_id":"w_000000000000")",
       "no destination workspace w_000000000000 on this machine"},
      {R"(,"workspace_id":")" + std::string(kW2) + "\"",
       "destination folder " + Quoted(w2) + " is unavailable"},
      {R"(,"workspace_id":")" + std::string(kW3) + "\"",
       "the session tool is off in the source or destination workspace"},
  };
  for (const auto& tc : cases) {
    r = Spawn(*shim, tc.args);
    EXPECT_EQ(Field(r, {"result", "content", "0", "text"}), tc.want) << tc.args << " " << r;
    EXPECT_EQ(Field(r, {"result", "isError"}), "true") << r;
  }

  // Nothing started: the tab still holds the one agent pane and no tab was added.
  std::string st = Field(c.Request(R"({"type":"state.get"})"), {"result", "state"});
  ASSERT_NE(Field(st, {"workspaces", "0", "tabs", "0", "panes", "0", "id"}), "") << st;
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "0", "panes", "1", "id"}), "") << st;
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "1", "id"}), "") << st;
  EXPECT_EQ(Field(st, {"workspaces", "1", "tabs", "0", "id"}), "") << st;
}

}  // namespace
}  // namespace rorara::cmd
