#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/preview.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::state {
namespace {

using namespace std::chrono_literals;

// One tab holding a terminal pane "p_t" and an agent pane "p_a"; the terminal is settled, so
// an attention event shows as a fresh settled time.
State LiveModel() {
  Pane term{.settled = true, .settled_at = 1, .id = "p_t", .kind = "terminal", .status = "running"};
  Pane agent{.id = "p_a", .kind = "agent", .status = "running"};
  agent.agent = AgentInfo{.vendor = "claude"};
  Tab tab{.id = "t_1", .name = "main"};
  tab.panes = {term, agent};
  Workspace w{.id = "w_1", .name = "one"};
  w.tabs = {tab};
  State s;
  s.workspaces = {w};
  return s;
}

class LiveFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/state.json";
    store_ = Store::FromState(LiveModel(), path_, "/h", clock_);
  }
  std::string LastText(const std::string& id) { return store_->GetPane(id)->last_text; }

  testing::TempDir dir_;
  std::string path_;
  FakeClock clock_{FromUnixSeconds(1700000000)};
  std::unique_ptr<Store> store_;
  SystemTime t0_ = FromUnixSeconds(1800000000);
};

TEST(PreviewTest, OneLineWithinTheLimit) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"  make\t test\r\n\x1b ok  ", "make test ok"},
      {" \t\r\n\x07\x7f ", ""},
      {"tab\u00a0and\u2028line", "tab and line"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"left\u202eright\u2066x", "left right x"},
      {std::string(200, 'x'), std::string(119, 'x') + "…"},
      {std::string(118, 'x') + " yyy", std::string(118, 'x') + "…"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "é", std::string(119, 'x') + "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(Preview(c.text, 120), c.want) << c.text;
}

TEST_F(LiveFacts, LastTextAppliesAtMostOnceASecond) {
  uint64_t rev = store_->Revision();
  EXPECT_EQ(store_->SetPaneLastText("p_t", "first", t0_), std::pair(true, SystemTime{}));
  EXPECT_EQ(store_->Revision(), rev + 1);

  // Three lines within the second: held back, each answer names the flush time.
  for (const char* line : {"second", "third", "fourth"}) {
    EXPECT_EQ(store_->SetPaneLastText("p_t", line, t0_ + 200ms), std::pair(false, t0_ + 1s));
  }
  EXPECT_EQ(store_->Revision(), rev + 1);
  EXPECT_EQ(LastText("p_t"), "first");
  EXPECT_TRUE(store_->FlushPaneLastText("p_t", t0_ + 1s));
  EXPECT_EQ(LastText("p_t"), "fourth");
  EXPECT_EQ(store_->Revision(), rev + 2);
  EXPECT_FALSE(store_->FlushPaneLastText("p_t", t0_ + 1s)) << "nothing is owed any more";

  // A clock that went back counts as within the second.
  EXPECT_EQ(store_->SetPaneLastText("p_t", "fifth", t0_), std::pair(false, t0_ + 2s));
  // Past the second the line applies at once.
  EXPECT_EQ(store_->SetPaneLastText("p_t", "sixth", t0_ + 2s), std::pair(true, SystemTime{}));
  EXPECT_FALSE(store_->FlushPaneLastText("p_t", t0_ + 3s)) << "the applied line cleared the debt";
  EXPECT_FALSE(std::filesystem::exists(path_)) << "live facts never save";
}

TEST_F(LiveFacts, LastTextBurstEndingOnTheShownLineFlushesNothing) {
  ASSERT_TRUE(store_->SetPaneLastText("p_t", "shown", t0_).first);
  EXPECT_FALSE(store_->SetPaneLastText("p_t", "other", t0_ + 100ms).first);
  EXPECT_EQ(store_->SetPaneLastText("p_t", "  shown\n", t0_ + 200ms),
            std::pair(false, SystemTime{}));
  uint64_t rev = store_->Revision();
  EXPECT_FALSE(store_->FlushPaneLastText("p_t", t0_ + 1s));
  EXPECT_EQ(LastText("p_t"), "shown");
  EXPECT_EQ(store_->Revision(), rev);
}

TEST_F(LiveFacts, LastTextIgnoresBlankTextAndUnknownPanes) {
  uint64_t rev = store_->Revision();
  EXPECT_EQ(store_->SetPaneLastText("p_t", " \t\x1b\r\n", t0_), std::pair(false, SystemTime{}));
  EXPECT_EQ(store_->SetPaneLastText("p_none", "text", t0_), std::pair(false, SystemTime{}));
  EXPECT_FALSE(store_->FlushPaneLastText("p_none", t0_));
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_EQ(LastText("p_t"), "");
  ASSERT_TRUE(store_->SetPaneLastText("p_t", std::string(200, 'y'), t0_).first);
  EXPECT_EQ(LastText("p_t"), std::string(119, 'y') + "…");
}

TEST_F(LiveFacts, ProgramStatusRaisesAttentionOnEnteringAnAttentionState) {
  auto settled_at = [&] { return store_->GetPane("p_t")->settled_at; };
  auto status = [](std::string state, std::string msg = "") {
    return std::optional<PaneProgramStatus>(PaneProgramStatus{.state = state, .msg = msg});
  };
  uint64_t rev = store_->Revision();
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", status("working")));
  EXPECT_EQ(settled_at(), 1) << "working calls for no attention";

  clock_.Advance(1s);
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", status("done")));
  int64_t first = settled_at();
  EXPECT_EQ(first, UnixMilli(clock_.Now()));

  clock_.Advance(1s);
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", status("done", "all green")));
  EXPECT_EQ(settled_at(), first) << "still done: no second event";
  EXPECT_FALSE(store_->SetPaneProgramStatus("p_t", status("done", "all green")));

  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", std::nullopt));
  EXPECT_FALSE(store_->SetPaneProgramStatus("p_t", std::nullopt));
  clock_.Advance(1s);
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", status("done")));
  EXPECT_EQ(settled_at(), UnixMilli(clock_.Now())) << "done after a cleared status is an event";
  EXPECT_EQ(store_->Revision(), rev + 5);

  // A progress change alone is a change.
  auto with_progress = status("done");
  with_progress->progress = 40;
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", with_progress));
  with_progress->progress = 41;
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", with_progress));
  EXPECT_EQ(store_->Revision(), rev + 7);

  auto snap = store_->SnapshotRev();
  auto text = json::Encode(snap.state.workspaces[0].tabs[0].panes[0]);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("program_status":{"state":"done","progress":41})"), std::string::npos)
      << *text;
}

TEST_F(LiveFacts, ProgramStatusOnlyForTerminals) {
  uint64_t rev = store_->Revision();
  EXPECT_FALSE(store_->SetPaneProgramStatus("p_a", PaneProgramStatus{.state = "done"}));
  EXPECT_FALSE(store_->SetPaneProgramStatus("p_none", PaneProgramStatus{.state = "done"}));
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_FALSE(store_->GetPane("p_a")->program_status.has_value());
}

TEST_F(LiveFacts, ProgramStatusRaisesNoAttentionWhileFrozenForShutdown) {
  store_->FreezeRunning();
  clock_.Advance(1s);
  EXPECT_TRUE(store_->SetPaneProgramStatus("p_t", PaneProgramStatus{.state = "error"}));
  EXPECT_EQ(store_->GetPane("p_t")->settled_at, 1);
}

TEST_F(LiveFacts, DriverIsWrittenAsItsRecordAndReleasedByItsAgent) {
  PaneDriver d{.state = "agent", .agent_pane = "p_a", .vendor = "claude", .since = 5};
  ASSERT_TRUE(store_->SetPaneDriver("p_t", d));
  EXPECT_FALSE(store_->SetPaneDriver("p_a", d)) << "only terminals are driven";
  auto text = json::Encode(store_->SnapshotRev().state.workspaces[0].tabs[0].panes[0]);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(
      text->find(R"("driver":{"state":"agent","agent_pane":"p_a","vendor":"claude","since":5})"),
      std::string::npos)
      << *text;
  EXPECT_EQ(store_->ReleaseDriversHeldBy("p_other"), 0);
  EXPECT_EQ(store_->ReleaseDriversHeldBy("p_a"), 1);
  EXPECT_FALSE(store_->GetPane("p_t")->driver.has_value());
}

}  // namespace
}  // namespace rorara::state
