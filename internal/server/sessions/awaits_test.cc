// Ending waits in the runtime: a claim whose run closed before its prompt could be placed
// leaves no report counted as told and no stored prompt behind; a run that is live and idle
// is handed the prompt and keeps nothing held; a parent whose child still runs is not
// claimed.
#include "internal/server/sessions/awaits.h"

#include <gtest/gtest.h>

#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::server {
namespace {

class AwaitRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::State s;
    state::Workspace w{.id = "w_a", .name = "alpha", .cwd = tmp_.path()};
    state::Tab t{.id = "t_1", .name = "one"};
    t.panes = {state::testing::AgentPane("p_P", "claude"),
               state::testing::AgentPane("p_C", "claude"),
               state::testing::AgentPane("p_D", "claude")};
    w.tabs = {t};
    s.workspaces = {w};
    store_ = state::Store::FromState(s, "", tmp_.path());
    srv_ = Server::New(store_.get(), Options{});
  }
  // P waits for C, and the wait holds (the turn that began it ended).
  void Wait(const std::string& child) {
    ASSERT_TRUE(store_->AttachAwaitUndoable("p_P", child, false, "user").ok());
    store_->ArmAwaitHold("p_P");
  }
  void Report(const std::string& child) {
    state::AwaitReportIn in{.status = "done", .result = "ok", .by = "agent"};
    ASSERT_TRUE(store_->ReportAwait(child, in, std::chrono::system_clock::now()).ok());
  }

  state::testing::TempDir tmp_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
};

TEST_F(AwaitRuntimeTest, AClaimOnAClosingRunDropsItsReportsAndItsStoredPrompt) {
  Wait("p_C");
  Report("p_C");
  std::shared_ptr<AgentRun> run = srv_->agents().runFor("p_P");
  run->close();
  maybeResume(*srv_, "p_P");
  std::optional<state::Pane> p = store_->GetPane("p_P");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->awaiting);
  EXPECT_TRUE(p->agent->held.empty());
  std::optional<state::Pane> c = store_->GetPane("p_C");
  ASSERT_TRUE(c && c->report);
  EXPECT_EQ(c->report->delivery, "dropped");
  EXPECT_EQ(c->report->reason, "parent_gone");
  // Nothing is left to claim a second time.
  maybeResume(*srv_, "p_P");
  EXPECT_EQ(store_->GetPane("p_C")->report->delivery, "dropped");
}

TEST_F(AwaitRuntimeTest, AStillRunningChildKeepsTheWaitAndAStoppedSessionHoldsThePrompt) {
  Wait("p_C");
  ASSERT_TRUE(store_->AttachAwaitUndoable("p_P", "p_D", false, "user").ok());
  store_->ArmAwaitHold("p_P");
  Report("p_C");
  std::shared_ptr<AgentRun> run = srv_->agents().runFor("p_P");
  maybeResume(*srv_, "p_P");
  ASSERT_TRUE(store_->GetPane("p_P")->awaiting);  // D still works
  EXPECT_EQ(store_->GetPane("p_C")->report->delivery, "pending") << "not told yet";

  // The run has no live session: the resume waits among its held prompts.
  Report("p_D");
  maybeResume(*srv_, "p_P");
  std::optional<state::Pane> p = store_->GetPane("p_P");
  EXPECT_FALSE(p->awaiting);
  std::vector<state::HeldPrompt> held = run->heldRecords();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].origin, "resume");
  EXPECT_NE(held[0].text.find("<child_result pane=\"p_D\""), std::string::npos) << held[0].text;
  EXPECT_EQ(store_->GetPane("p_C")->report->delivery, "resume");
  EXPECT_EQ(store_->GetPane("p_D")->report->delivery, "resume");
}

}  // namespace
}  // namespace rorara::server
