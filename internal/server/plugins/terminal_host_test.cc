#include "internal/server/plugins/terminal_host.h"

#include <gtest/gtest.h>

#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

state::Pane Terminal(std::string id, std::string title, std::vector<std::string> command = {},
                     std::string status = "running") {
  state::Pane p;
  p.id = std::move(id);
  p.kind = std::string(state::kKindTerminal);
  p.title = std::move(title);
  p.cwd = "/src/alpha";
  p.status = std::move(status);
  p.command = std::move(command);
  p.cols = 120;
  return p;
}

// Workspace w_a: tab t_1 with the agent p_a and two terminals, tab t_2 with a third; w_b
// with a terminal of its own.
state::State Model() {
  state::State s;
  state::Workspace a{.id = "w_a", .name = "alpha", .cwd = "/src/alpha"};
  state::Tab t1{.id = "t_1", .name = "one"};
  t1.panes = {
      state::testing::AgentPane("p_a", "claude"),
      Terminal("p_t1", "build", {"/bin/sh", "-c", "make -j4; exec \"${SHELL:-/bin/sh}\" -l"}),
      Terminal("p_t2", "tests", {"go", "test", "./..."}, "exited")};
  state::Tab t2{.id = "t_2", .name = "two"};
  t2.panes = {Terminal("p_t3", "sh")};
  a.tabs = {t1, t2};
  state::Workspace b{.id = "w_b", .name = "beta", .cwd = "/src/beta"};
  state::Tab tb{.id = "t_3", .name = "b"};
  tb.panes = {Terminal("p_other", "theirs")};
  b.tabs = {tb};
  s.workspaces = {a, b};
  return s;
}

class TerminalHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = state::Store::FromState(Model(), "", "/home/u");
    srv_ = Server::New(store_.get(), Options{});
    host_ = std::make_unique<terminalHost>(*srv_);
  }
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<terminalHost> host_;
  const terminal::Caller me_{.pane_id = "p_a", .workspace_id = "w_a", .vendor = "claude"};
};

TEST_F(TerminalHostTest, PanesListsTheWorkspacesTerminalsInOrder) {
  store_->SetPaneDriver("p_t1", state::PaneDriver{.state = "agent", .agent_pane = "p_a"});
  store_->SetPaneDriver("p_t2", state::PaneDriver{.state = "agent", .agent_pane = "p_b"});
  store_->SetPaneDriver("p_t3", state::PaneDriver{.state = "human", .agent_pane = "p_a"});
  std::vector<terminal::Pane> want = {
      {.id = "p_t1",
       .title = "build",
       .cwd = "/src/alpha",
       .command = "make -j4",
       .running = true,
       .driver = "you",
       .cols = 120},
      {.id = "p_t2",
       .title = "tests",
       .cwd = "/src/alpha",
       .command = "go test ./...",
       .running = false,
       .driver = "other_agent",
       .cols = 120},
      {.id = "p_t3",
       .title = "sh",
       .cwd = "/src/alpha",
       .command = "",
       .running = true,
       .driver = "person",
       .cols = 120},
  };
  EXPECT_EQ(host_->Panes(me_), want);

  EXPECT_TRUE(host_->Panes({.pane_id = "p_a"}).empty());
  EXPECT_TRUE(host_->Panes({.pane_id = "p_a", .workspace_id = "w_gone"}).empty());
  auto theirs = host_->Panes({.pane_id = "p_x", .workspace_id = "w_b"});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].driver, "free");
}

TEST_F(TerminalHostTest, OnlyTerminalsOfTheCallersWorkspaceAreReachable) {
  auto p = host_->Pane(me_, "p_t3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->title, "sh");
  EXPECT_FALSE(host_->Pane(me_, "p_other"));  // another workspace
  EXPECT_FALSE(host_->Pane(me_, "p_a"));      // an agent pane
  EXPECT_FALSE(host_->Pane(me_, "p_nope"));
  EXPECT_FALSE(host_->Pane(me_, ""));
  EXPECT_FALSE(host_->Pane({.pane_id = "p_a"}, "p_t3"));
}

TEST_F(TerminalHostTest, DriverReadsTheRecordWithoutAReachCheck) {
  EXPECT_EQ(host_->Driver(me_, "p_other"), (terminal::DriverRecord{.state = "free"}));
  store_->SetPaneDriver(
      "p_other", state::PaneDriver{.state = "agent", .agent_pane = "p_z", .vendor = "codex"});
  EXPECT_EQ(host_->Driver(me_, "p_other"),
            (terminal::DriverRecord{.state = "agent", .agent_pane = "p_z", .vendor = "codex"}));
  store_->SetPaneDriver("p_t1", state::PaneDriver{.state = "released"});
  EXPECT_EQ(host_->Driver(me_, "p_t1"), (terminal::DriverRecord{.state = "free"}));
}

}  // namespace
}  // namespace rorara::server
