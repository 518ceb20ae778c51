#include "internal/server/plugins/terminal_retired.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/plugins/terminal_host.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

TEST(RetiredHelpers, AnOwnerKeepsItsNewest32AndAGoneOwnerNone) {
  retiredHelpers r;
  auto alive = [] { return true; };
  for (int i = 1; i <= 33; ++i) {
    ASSERT_TRUE(r.add(alive, {.pane_id = "p_" + std::to_string(i), .owner = "p_a"}));
  }
  EXPECT_FALSE(r.lookup("p_a", "p_1"));
  EXPECT_TRUE(r.lookup("p_a", "p_2"));
  EXPECT_TRUE(r.lookup("p_a", "p_33"));
  EXPECT_FALSE(r.lookup("p_b", "p_33"));  // found by owner only
  EXPECT_FALSE(r.add([] { return false; }, {.pane_id = "p_x", .owner = "p_b"}));
  EXPECT_FALSE(r.lookup("p_b", "p_x"));
  r.remove("p_a", "p_2");
  EXPECT_FALSE(r.lookup("p_a", "p_2"));
  r.dropOwner("p_a");
  EXPECT_FALSE(r.lookup("p_a", "p_33"));
}

state::Pane Terminal(std::string id, std::string opened_by) {
  state::Pane p;
  p.id = std::move(id);
  p.kind = std::string(state::kKindTerminal);
  p.title = "sh";
  p.cwd = "/tmp";
  p.status = "exited";
  p.opened_by = std::move(opened_by);
  return p;
}

// Workspace w_a: tab t_1 with the agent p_a, a terminal it opened and the person's shell,
// tab t_2 with a terminal p_a opened that moved there; w_b with one of its own.
state::State Model() {
  state::State s;
  state::Workspace a{.id = "w_a", .name = "alpha", .cwd = "/tmp"};
  state::Tab t1{.id = "t_1", .name = "one"};
  t1.panes = {state::testing::AgentPane("p_a", "claude"), Terminal("p_mine", "p_a"),
              Terminal("p_person", ""), state::testing::AgentPane("p_b", "codex")};
  state::Tab t2{.id = "t_2", .name = "two"};
  t2.panes = {Terminal("p_moved", "p_a")};
  a.tabs = {t1, t2};
  state::Workspace b{.id = "w_b", .name = "beta", .cwd = "/tmp"};
  state::Tab tb{.id = "t_3", .name = "b"};
  tb.panes = {Terminal("p_other", "p_a")};
  b.tabs = {tb};
  s.workspaces = {a, b};
  return s;
}

class TerminalCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = state::Store::FromState(Model(), "", "/home/u");
    srv_ = Server::New(store_.get(), Options{});
    host_ = std::make_unique<terminalHost>(*srv_);
  }
  void TearDown() override { srv_->Close(); }
  std::string Word(const std::string& pane) { return host_->CloseCheck(me_, pane).second; }

  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<terminalHost> host_;
  const terminal::Caller me_{.pane_id = "p_a", .workspace_id = "w_a", .vendor = "claude"};
};

TEST_F(TerminalCloseTest, TheChecksGiveTheirWordsInOrder) {
  EXPECT_EQ(Word(""), "unknown");
  EXPECT_EQ(Word("p_none"), "unknown");
  EXPECT_EQ(Word("p_other"), "unknown");  // another workspace, though p_a opened it
  EXPECT_EQ(Word("p_b"), "not_terminal");
  EXPECT_EQ(Word("p_person"), "not_owner");
  EXPECT_EQ(Word("p_moved"), "not_owner");
  // No driver record and no terminal helper grant: it may have been released from p_a.
  EXPECT_EQ(Word("p_mine"), "handed_over");
  EXPECT_TRUE(host_->OwnFinished(me_, "p_mine"));
  ASSERT_FALSE(srv_->drivers().grantDriver("p_mine", {"p_b", "w_a", "codex"}, "grant"));
  EXPECT_EQ(Word("p_mine"), "not_owner");
  EXPECT_FALSE(host_->OwnFinished(me_, "p_mine"));
  ASSERT_FALSE(srv_->drivers().grantDriver("p_mine", {"p_a", "w_a", "claude"}, "transfer"));
  auto [view, word] = host_->CloseCheck(me_, "p_mine");
  EXPECT_EQ(word, "");
  EXPECT_EQ(view.id, "p_mine");
  EXPECT_EQ(*host_->Close(me_, "p_mine"), "");
  EXPECT_FALSE(store_->GetPane("p_mine"));
  EXPECT_EQ(*host_->Close(me_, "p_mine"), "unknown");  // the plug-in's own set says "already"
}

// A helper opened with keep on whose command finishes leaves the tab at once and is kept for
// its opener, who can read its output and whose close answers "already".
TEST_F(TerminalCloseTest, AFinishedHelperIsRetiredForItsOpener) {
  Result<std::string> id = host_->open(Context::Background(), me_,
                                       {"/bin/sh", "-c", "printf helper-out; exit 3"}, "/tmp",
                                       "helper", true);
  ASSERT_TRUE(id.ok()) << id.error().text();
  for (int i = 0; i < 200 && store_->GetPane(*id); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(store_->GetPane(*id));
  std::optional<terminal::Retired> r = host_->Retired(me_, *id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "helper");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_NE(r->output.find("helper-out"), std::string::npos) << r->output;
  EXPECT_EQ(Word(*id), "already");
  const terminal::Caller other{.pane_id = "p_b", .workspace_id = "w_a", .vendor = "codex"};
  EXPECT_FALSE(host_->Retired(other, *id));
  EXPECT_EQ(host_->CloseCheck(other, *id).second, "unknown");
  // Closing the opener forgets its records.
  srv_->closeSession("p_a");
  EXPECT_FALSE(host_->Retired(me_, *id));
}

}  // namespace
}  // namespace rorara::server
