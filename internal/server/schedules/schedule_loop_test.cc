#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "internal/agent/event.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/plugin/errors.h"
#include "internal/server/schedules/schedules.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

// The loop's world beside the store, recorded; deliveries run on the calling thread.
class FakeHost : public ScheduleHost {
 public:
  explicit FakeHost(state::Store& store) : store_(store) {}
  state::Store& store() override { return store_; }
  bool shuttingDown() override { return closing; }
  void broadcast() override { ++broadcasts; }
  bool go(std::function<void()> work) override {
    work();
    return true;
  }
  bool paneIdle(const state::Pane& p) override { return p.status != "running" ? p.parked : idle; }
  Result<bool> send(const Context&, const std::string& pane_id, const std::string& text) override {
    sent.push_back(pane_id + ": " + text);
    if (send_error) return send_error;
    return queue;
  }
  Result<bool> restart(const std::string& pane_id) override {
    restarts.push_back(pane_id);
    return true;
  }
  void appendEvent(const std::string&, agent::Event ev) override {
    events.push_back(ev.type + " " + ev.phase + ev.message);
  }
  bool updateHeld(const state::Pane&) override { return false; }
  bool agentStarting(const std::string&) override { return false; }
  std::pair<bool, bool> headingLogged(const state::Pane&, const std::string&) override {
    return logged;
  }
  void endSnooze(const std::string& pane_id) override { snooze_ended.push_back(pane_id); }

  state::Store& store_;
  bool closing = false;
  bool idle = true;
  bool queue = false;
  Error send_error;
  std::pair<bool, bool> logged{false, false};
  int broadcasts = 0;
  std::vector<std::string> sent, restarts, events, snooze_ended;
};

class ScheduleLoopTest : public state::testing::StoreAgentTest {
 protected:
  ScheduleLoopTest() : host_(nullptr) {}
  void SetUp() override {
    StoreAgentTest::SetUp();
    host_ = std::make_unique<FakeHost>(*store_);
    loop_ = std::make_unique<ScheduleLoop>(*host_);
    loop_->setClock([this] { return now_; });
    now_ = clock_.Now();
  }
  int64_t Ms() { return UnixMilli(now_); }
  state::Schedule Set(state::ScheduleSpec spec) {
    spec.instruction = "Run the tests";
    spec.zone = spec.zone.empty() ? "UTC" : spec.zone;
    spec.add = true;
    return store_->SetPaneSchedule("p_a", "person", Ms(), spec).value();
  }
  state::Schedule Once() {
    state::ScheduleSpec spec;
    spec.kind = "once";
    spec.at_ms = Ms() + 900000;
    spec.zone = "Europe/Stockholm";
    return Set(spec);
  }
  state::Schedule Every(int64_t s) {
    state::ScheduleSpec spec;
    spec.kind = "every";
    spec.every_s = s;
    return Set(spec);
  }
  void Pass() { loop_->tick(Context::Background(), now_); }
  void Advance(int64_t ms) { now_ += std::chrono::milliseconds(ms); }
  state::Schedule Of(const std::string& id) {
    return store_->PaneScheduleByID("p_a", id, "person").value();
  }
  void Turn(const char* type) {
    agent::Event ev;
    ev.type = type;
    loop_->noteTurnEvent("p_a", ev);
  }

  SystemTime now_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<ScheduleLoop> loop_;
};

TEST_F(ScheduleLoopTest, AOnceRunIsSentRunsAndCompletesAtItsTurnsEnd) {
  state::Schedule s = Once();
  Pass();
  EXPECT_TRUE(host_->sent.empty());
  Advance(905000);
  Pass();
  ASSERT_EQ(host_->sent.size(), 1u);
  const std::string due =
      Zone::Load("Europe/Stockholm")->Format(FromUnixMilli(s.next_due), "%Y-%m-%d %H:%M").value();
  EXPECT_EQ(host_->sent[0],
            "p_a: Scheduled run (once, due " + due +
                " Europe/Stockholm).\nRun the tests\nWhen the task this schedule exists for is "
                "complete, call session_schedule with action \"stop\" and a short reason.");
  EXPECT_EQ(Of(s.id).status, "running");
  EXPECT_EQ(Of(s.id).runs, 1);
  EXPECT_EQ(Of(s.id).occurrence, s.id + ":1");
  // A turn that began before the claim does not finish the run; the one after it does.
  Turn("turn.finished");
  EXPECT_EQ(Of(s.id).status, "running");
  Turn("turn.started");
  Turn("turn.finished");
  state::Schedule done = Of(s.id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.reason, "ran once");
  EXPECT_EQ(done.last_result, "sent");
}

TEST_F(ScheduleLoopTest, ABusySessionHoldsTheRunUntilItsTurnEnds) {
  state::Schedule s = Once();
  host_->idle = false;
  Advance(905000);
  Pass();
  EXPECT_TRUE(host_->sent.empty());
  EXPECT_EQ(Of(s.id).status, "pending");
  host_->idle = true;
  host_->queue = true;
  loop_->kick("p_a");
  ASSERT_EQ(host_->sent.size(), 1u);
  Turn("turn.started");
  Turn("turn.finished");
  EXPECT_EQ(Of(s.id).last_result, "queued");
}

TEST_F(ScheduleLoopTest, ThePersonsStopPausesTheRunsSchedule) {
  state::Schedule s = Every(900);
  Advance(900000);
  Pass();
  ASSERT_EQ(host_->sent.size(), 1u);
  Turn("turn.started");
  loop_->pauseOnStop("p_a");
  Turn("turn.finished");
  state::Schedule paused = Of(s.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.reason, "you stopped a run");
  EXPECT_EQ(paused.next_due, paused.last_run_at + 900000);
  // A stop with no run in flight changes nothing.
  loop_->pauseOnStop("p_a");
  EXPECT_EQ(Of(s.id), paused);
}

TEST_F(ScheduleLoopTest, StoppedSessionsRestartUnlessSettled) {
  store_->SetAgentSession("p_a", "sess-1");
  state::Schedule s = Every(900);
  store_->SetPaneExited("p_a", 1);
  Advance(900000);
  Pass();
  ASSERT_EQ(host_->restarts, std::vector<std::string>{"p_a"});
  EXPECT_EQ(host_->events,
            (std::vector<std::string>{"schedule.run resuming", "schedule.run delivered"}));
  ASSERT_EQ(host_->sent.size(), 1u);
  EXPECT_TRUE(loop_->takeResumed("p_a", s.id + ":1"));
  // A failed restart-and-send fails the run with the resume reason.
  ASSERT_TRUE(store_->FinishScheduleRun("p_a", s.id + ":1", "sent", Ms()).ok());
  Advance(900000);
  host_->send_error = Errorf("the CLI is gone: {}", plugin::ErrNotReady);
  Pass();
  state::Schedule failed = Of(s.id);
  EXPECT_EQ(failed.status, "attention");
  EXPECT_EQ(failed.reason,
            "the session could not be resumed for the scheduled run; start it again to continue "
            "(the CLI is gone: not ready)");
  // A settled stopped session is not restarted: the run waits for attention.
  host_->send_error = Error();
  ASSERT_TRUE(store_->ResumeScheduleID("p_a", s.id, Ms()).value());
  ASSERT_TRUE(store_->SettlePaneBy("p_a", true, now_, "person").ok());
  host_->restarts.clear();
  Pass();
  EXPECT_TRUE(host_->restarts.empty());
  EXPECT_EQ(Of(s.id).status, "attention");
  EXPECT_EQ(Of(s.id).reason, "the session is not running");
}

TEST_F(ScheduleLoopTest, ASendRefusedByThePaneLimitReleasesTheRun) {
  state::Schedule s = Every(900);
  Advance(900000 * 3 + 1000);
  host_->send_error = Typed(state::LimitError{std::string(state::kPaneLimit), 32, 32},
                            "pane limit reached");
  Pass();
  state::Schedule back = Of(s.id);
  EXPECT_EQ(back.status, "attention");
  EXPECT_EQ(back.reason,
            "pane limit reached: 32 of 32 panes are in use on this machine; close a session or "
            "raise the limit in Settings");
  EXPECT_EQ(back.runs, 0);
  EXPECT_EQ(back.missed, 2);
  EXPECT_EQ(back.last_run_at, 0);
}

TEST_F(ScheduleLoopTest, TheFirstPassSettlesRunsLeftInFlight) {
  state::Schedule s = Every(900);
  Advance(900000);
  ASSERT_TRUE(store_->ClaimScheduleRun("p_a", Ms()).value().has_value());
  // No transcript to read: a live session's run counts as sent.
  Pass();
  EXPECT_EQ(Of(s.id).last_result, "sent");
  EXPECT_EQ(Of(s.id).status, "scheduled");
  EXPECT_TRUE(host_->sent.empty());
}

TEST_F(ScheduleLoopTest, ALateRunIsFinishedOnceQuiescentAndClosingStopsDeliveries) {
  state::Schedule s = Every(900);
  Pass();  // the first pass
  Advance(900000);
  Pass();
  ASSERT_EQ(host_->sent.size(), 1u);
  Advance(299000);
  Pass();
  EXPECT_EQ(Of(s.id).status, "running");
  Advance(1000);
  Pass();
  EXPECT_EQ(Of(s.id).last_result, "sent");
  EXPECT_EQ(Of(s.id).status, "scheduled");
  host_->closing = true;
  Advance(900000);
  Pass();
  loop_->kick("p_a");
  EXPECT_EQ(host_->sent.size(), 1u);
}

TEST(ScheduleTick, TheTestKnobsNeedE2EExactlyOne) {
  struct Case {
    const char* e2e;
    const char* ms;
    std::chrono::milliseconds want;
  } cases[] = {{"1", " 500 ", std::chrono::milliseconds(500)},
               {"1", "250", std::chrono::seconds(30)},
               {"1", "61000", std::chrono::seconds(30)},
               {"true", "500", std::chrono::seconds(30)},
               {"1", "60000", std::chrono::seconds(60)}};
  for (const Case& c : cases) {
    ::setenv("KEVRO_E2E", c.e2e, 1);
    ::setenv("KEVRO_E2E_SCHEDULE_INTERVAL_MS", c.ms, 1);
    EXPECT_EQ(scheduleTick(), c.want) << c.e2e << " " << c.ms;
  }
  char path[] = "/tmp/schedclockXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << "-3600000\n";
  ::setenv("KEVRO_E2E", "1", 1);
  ::setenv("KEVRO_E2E_SCHEDULE_CLOCK_FILE", path, 1);
  auto clock = e2eScheduleClock();
  ASSERT_TRUE(clock);
  auto diff = std::chrono::system_clock::now() - clock();
  EXPECT_GT(diff, std::chrono::minutes(59));
  std::ofstream(path) << "soon";
  diff = std::chrono::system_clock::now() - clock();
  EXPECT_LT(diff, std::chrono::minutes(1));
  ::setenv("KEVRO_E2E", "0", 1);
  EXPECT_FALSE(e2eScheduleClock());
  ::unlink(path);
  ::unsetenv("KEVRO_E2E");
  ::unsetenv("KEVRO_E2E_SCHEDULE_INTERVAL_MS");
  ::unsetenv("KEVRO_E2E_SCHEDULE_CLOCK_FILE");
}

TEST(ScheduleLoopStart, StartsOnceAndLogsTheE2ETick) {
  LogCapture log;
  auto clock = std::make_unique<FakeClock>(FromUnixMilli(1700000000000));
  auto store = state::Store::FromState(state::testing::AgentModel(), "", "/home/u", *clock);
  FakeHost host(*store);
  ScheduleLoop loop(host);
  loop.start(std::chrono::milliseconds(500));
  loop.start(std::chrono::milliseconds(500));
  loop.stop();
  loop.start(std::chrono::milliseconds(500));
  loop.stop();
  int lines = 0;
  for (const std::string& l : log.lines()) {
    if (l.find("schedule: e2e tick") != std::string::npos) {
      ++lines;
      EXPECT_EQ(l, "schedule: e2e tick 500ms (KEVRO_E2E_SCHEDULE_INTERVAL_MS)");
    }
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace rorara::server
