// The attention pass with an injected time and recorded steps: automatic settling, due
// snoozes, the order of the steps, the gate that admits no background work, and the period
// knob.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/server/sessions/settle.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

constexpr int64_t kDay = 86400;

class AttentionPassTest : public state::testing::StoreAgentTest {
 protected:
  // Steps that write their names into log_, the gate admitting or not.
  AttentionSteps Recorded(bool admit = true) {
    AttentionSteps st;
    st.enter_gate = [this, admit]() -> Result<std::function<void()>> {
      log_.push_back("enter");
      if (!admit) return Errorf("a native transition is under way");
      return std::function<void()>([this] { log_.push_back("leave"); });
    };
    st.broadcast = [this] { log_.push_back("broadcast"); };
    st.babysit_kick_all = [this] { log_.push_back("kick_all"); };
    st.release_blocked = [this] { log_.push_back("release_blocked"); };
    st.offer_card_releases = [this] { log_.push_back("card_releases"); };
    st.retention_pass = [this](SystemTime t) {
      log_.push_back("retention");
      retention_at_ = t;
    };
    st.park_sweep = [this] { log_.push_back("park_sweep"); };
    return st;
  }
  std::vector<std::string> Tail() {
    return {"release_blocked", "card_releases", "retention", "park_sweep"};
  }
  std::vector<std::string> With(std::vector<std::string> head) {
    for (auto& s : Tail()) head.push_back(s);
    return head;
  }

  std::vector<std::string> log_;
  SystemTime retention_at_{};
};

TEST_F(AttentionPassTest, SettlesIdleSessionsNobodyLookedAt) {
  const SystemTime t0 = clock_.Now();
  ASSERT_FALSE(store_->SetAutoSettle(true, 1));
  store_->SetAgentTurn("p_b", "awaiting_permission");  // waits for the person: never settled

  // The first pass starts the clock of panes that never had one, and settles nothing.
  attentionPass(*store_, t0, Recorded());
  EXPECT_EQ(log_, With({"enter", "leave"}));
  EXPECT_EQ(retention_at_, t0);
  EXPECT_EQ(Get("p_a").last_viewed_at, UnixSeconds(t0));
  EXPECT_FALSE(Get("p_a").settled);

  // A day less a second later: not yet. Two days later: settled, then a broadcast.
  log_.clear();
  attentionPass(*store_, t0 + std::chrono::seconds(kDay - 1), Recorded());
  EXPECT_FALSE(Get("p_a").settled);
  EXPECT_EQ(log_, With({"enter", "leave"}));

  log_.clear();
  const SystemTime later = t0 + std::chrono::seconds(2 * kDay);
  attentionPass(*store_, later, Recorded());
  EXPECT_EQ(log_, With({"enter", "leave", "broadcast"}));
  EXPECT_EQ(retention_at_, later);
  state::Pane a = Get("p_a");
  EXPECT_TRUE(a.settled);
  EXPECT_EQ(a.settled_at, UnixMilli(later));
  ASSERT_FALSE(a.settle_notes.empty());
  EXPECT_EQ(a.settle_notes.back().origin, "inactivity");
  EXPECT_EQ(a.settle_notes.back().at, UnixMilli(later));
  EXPECT_FALSE(Get("p_b").settled);
  EXPECT_FALSE(Get("p_t").settled);  // terminals are not sessions
}

TEST_F(AttentionPassTest, WakesDueSnoozesAndKicksBabysitInsideTheGate) {
  const SystemTime t0 = clock_.Now();
  const int64_t until = UnixMilli(t0) + 5000;
  ASSERT_TRUE(store_->SnoozePane("p_a", until, t0).ok());

  attentionPass(*store_, FromUnixMilli(until - 1), Recorded());
  EXPECT_TRUE(Get("p_a").settled);
  EXPECT_EQ(log_, With({"enter", "leave"}));

  log_.clear();
  attentionPass(*store_, FromUnixMilli(until), Recorded());
  state::Pane a = Get("p_a");
  EXPECT_FALSE(a.settled);
  EXPECT_EQ(a.snoozed_until, 0);
  EXPECT_EQ(log_, With({"enter", "kick_all", "leave", "broadcast"}));
}

TEST_F(AttentionPassTest, AGateThatAdmitsNothingSkipsTheStoreSteps) {
  const SystemTime t0 = clock_.Now();
  const int64_t until = UnixMilli(t0) + 5000;
  ASSERT_TRUE(store_->SnoozePane("p_a", until, t0).ok());
  attentionPass(*store_, FromUnixMilli(until + 1), Recorded(false));
  EXPECT_TRUE(Get("p_a").settled);  // still snoozed: the next pass wakes it
  EXPECT_EQ(log_, With({"enter"}));

  // Empty steps are skipped; the store steps still run.
  attentionPass(*store_, FromUnixMilli(until + 1), AttentionSteps{});
  EXPECT_FALSE(Get("p_a").settled);
}

TEST(AttentionInterval, TheTestKnobNeedsTheTestSwitch) {
  struct Case {
    const char* e2e;  // null: unset
    const char* ms;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, nullptr, std::chrono::seconds(60)},
      {nullptr, "300", std::chrono::seconds(60)},
      {"0", "300", std::chrono::seconds(60)},
      {"1", nullptr, std::chrono::seconds(60)},
      {"1", "300", std::chrono::milliseconds(300)},
      {"1", "0", std::chrono::seconds(60)},
      {"1", "-5", std::chrono::seconds(60)},
      {"1", "30s", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    c.e2e ? ::setenv("KEVRO_E2E", c.e2e, 1) : ::unsetenv("KEVRO_E2E");
    c.ms ? ::setenv("KEVRO_E2E_ATTENTION_INTERVAL_MS", c.ms, 1)
         : ::unsetenv("KEVRO_E2E_ATTENTION_INTERVAL_MS");
    EXPECT_EQ(attentionInterval(), c.want) << (c.e2e ? c.e2e : "-") << " " << (c.ms ? c.ms : "-");
  }
  ::unsetenv("KEVRO_E2E");
  ::unsetenv("KEVRO_E2E_ATTENTION_INTERVAL_MS");
}

TEST(AttentionLoop, StopsAtOnceWhetherOrNotItStarted) {
  AttentionLoop never;
  never.stop();  // returns at once
  AttentionLoop loop;
  int passes = 0;
  loop.start(std::chrono::hours(1), [&](SystemTime) { ++passes; });
  loop.stop();  // the first pass is a period away: it never runs
  loop.stop();
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace rorara::server
