// Pane schedules from a client, black-box: the set answer and the state file, the refusals,
// the per-pane limit and targeting, and a once run delivered into the fake CLI when the
// schedule clock (the e2e clock file) passes its time.
#include <chrono>
#include <fstream>
#include <string>

#include "cmd/rorara/agent_testing.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

class ScheduleTest : public AgentPaneFixture {
 protected:
  void StartWithClock() {
    clock_file_ = dir_.path() + "/schedule-clock";
    SetClock(0);
    extra_env_ = {"KEVRO_E2E=1", "KEVRO_E2E_SCHEDULE_INTERVAL_MS= 500 ",
                  "KEVRO_E2E_SCHEDULE_CLOCK_FILE=" + clock_file_, "TZ=UTC"};
    Start(R"({"auto_restart":false})");
  }
  void SetClock(int64_t shift_ms) { std::ofstream(clock_file_) << shift_ms; }
  std::string PaneOf(Control& c, const std::string& id) {
    return PaneIn(Field(c.Request(R"({"type":"state.get"})"), {"result"}), id);
  }
  std::string FilePane(const std::string& id) {
    return PaneIn("{\"state\":" + daemontest::ReadFile(d_->StatePath()) + "}", id);
  }
  std::string Set(Control& c, const std::string& pane, const std::string& rest) {
    return c.Request(R"({"type":"pane.schedule.set","pane_id":")" + pane + "\"," + rest + "}");
  }
  // An agent pane whose first turn has ended, with its stream open in s; empty on failure.
  std::string OpenPane(Control& c, Stream& s) {
    std::string p = Create(c);
    if (s.Open(d_->port(), p) != 101 || !s.Type("turn.finished")) {
      ADD_FAILURE() << d_->child().err();
      return "";
    }
    return p;
  }
  static int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::string clock_file_;
};

TEST_F(ScheduleTest, SetRefusalsAndTheLimit) {
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}]]})");
  StartWithClock();
  Control c(d_->port());
  std::string p = Create(c);
  ASSERT_TRUE(WaitFor([&] {
    return d_->child().err().find(
               "schedule: e2e tick 500ms (KEVRO_E2E_SCHEDULE_INTERVAL_MS)") != std::string::npos;
  }));
  std::string r = Set(c, p, R"("kind":"once","instruction":"Run the tests","at_ms":0)");
  EXPECT_EQ(Field(r, {"error", "message"}), "a one-time schedule needs a time") << r;

  const int64_t now = WallMs();
  const int64_t a = now + 3600000;
  r = Set(c, p,
          R"("kind":"once","instruction":"Run the tests","at_ms":)" + std::to_string(a) +
              R"(,"zone":"Europe/Stockholm")");
  const std::string id = Field(r, {"result", "schedule", "id"});
  ASSERT_EQ(id.size(), 15u) << r;
  const std::string n = Field(r, {"result", "schedule", "started_at"});
  EXPECT_EQ(Field(r, {"result"}),
            R"({"schedule":{"id":")" + id +
                R"(","kind":"once","instruction":"Run the tests","next_due":)" +
                std::to_string(a) +
                R"(,"zone":"Europe/Stockholm","status":"scheduled","runs":0,"max_runs":30,"missed":0,"started_at":)" +
                n + R"(,"expires_at":)" + std::to_string(a + 86400000) + R"(,"by":"person"}})");
  std::string pane = PaneOf(c, p);
  EXPECT_EQ(Field(pane, {"schedule"}), Field(pane, {"schedules", "0"})) << pane;
  std::string file = Field(FilePane(p), {"schedules", "0"});
  EXPECT_EQ(file.find("\"runs\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"missed\""), std::string::npos) << file;

  std::string q = Field(c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                  R"(","kind":"terminal","command":["/bin/sleep","600"]})"),
                        {"result", "pane", "id"});
  const std::string at = std::to_string(std::stoll(n) + 59000);
  struct Case {
    std::string pane, rest, code, message;
  } cases[] = {
      {p, R"("kind":"once","instruction":"x","at_ms":)" + at, "bad_request",
       "a one-time run must be at least 60 seconds from now"},
      {p, R"("kind":"weekly","instruction":"x")", "bad_request",
       "kind must be once, every, daily or keepalive"},
      {p, R"("kind":"every","instruction":"x","every_s":899)", "bad_request",
       "a repeating schedule must be at least 900 seconds (15 minutes) apart"},
      {p, R"("kind":"daily","instruction":"x","at":"09:00","weekdays":[1,1])", "bad_request",
       "days must be weekdays from 1 (Monday) to 7 (Sunday), each at most once"},
      {p, R"("kind":"every","every_s":900,"instruction":"\u0007 \r")", "bad_request",
       "the instruction is empty"},
      {p, R"("kind":"every","every_s":900,"instruction":"x","zone":"../x")", "bad_request",
       "zone must be an IANA time zone name, such as Europe/Stockholm"},
      {p, R"("kind":"once","instruction":"x","at_ms":"1")", "bad_request",
       "at_ms must be an integer (unix milliseconds)"},
      {p, R"("kind":"once","instruction":7,"zone":7)", "bad_request",
       "instruction must be a string"},
      {"p_000000000000", R"("kind":"every","every_s":900,"instruction":"x")", "not_found",
       "no pane p_000000000000: not found"},
      {q, R"("kind":"every","every_s":900,"instruction":"x")", "invalid_state",
       "pane " + q + " is not an agent session the daemon drives: invalid state"},
  };
  for (const Case& tc : cases) {
    r = Set(c, tc.pane, tc.rest);
    EXPECT_EQ(Field(r, {"error", "code"}), tc.code) << tc.rest << " " << r;
    EXPECT_EQ(Field(r, {"error", "message"}), tc.message) << tc.rest << " " << r;
  }
  Control old(d_->port(), 1);
  r = old.Request(R"({"type":"pane.schedule.pause"})");
  EXPECT_EQ(Field(r, {"error", "message"}), "pane.schedule.pause requires protocol 2") << r;
  EXPECT_EQ(Field(PaneOf(c, p), {"schedules", "1"}), "");

  // Eight on one pane; the ninth and the ambiguous requests are refused.
  std::vector<std::string> ids = {id};
  for (int i = 0; i < 7; ++i) {
    r = Set(c, p, R"("kind":"every","every_s":900,"instruction":"x","add":true)");
    ids.push_back(Field(r, {"result", "schedule", "id"}));
    ASSERT_FALSE(ids.back().empty()) << r;
  }
  std::string joined;
  for (const std::string& s : ids) joined += (joined.empty() ? "" : ", ") + s;
  r = Set(c, p, R"("kind":"every","every_s":900,"instruction":"x","add":true)");
  EXPECT_EQ(Field(r, {"error", "code"}), "invalid_state") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "this session already has 8 schedules; stop or cancel one before setting another");
  r = c.Request(R"({"type":"pane.schedule.pause","pane_id":")" + p + "\"}");
  EXPECT_EQ(Field(r, {"error", "message"}),
            "this session has 8 schedules; name one by id (" + joined + ")");
  r = Set(c, p, R"("kind":"every","every_s":900,"instruction":"x")");
  EXPECT_EQ(Field(r, {"error", "message"}),
            "this session has 8 schedules; update Kevro to choose which one to replace");
  r = Set(c, p, R"("kind":"every","every_s":900,"instruction":"x","add":true,"schedule_id":")" +
                    ids[1] + "\"");
  EXPECT_EQ(Field(r, {"error", "message"}), "a set takes add or schedule_id, not both");
  r = c.Request(R"({"type":"pane.schedule.cancel","pane_id":")" + p +
                R"(","schedule_id":"sc_nope"})");
  EXPECT_EQ(Field(r, {"error", "message"}), "this session has no schedule sc_nope");
  auto status = [&] {
    return Field(PaneIn(Field(c.Request(R"({"type":"state.get"})"), {"result"}), p),
                 {"schedules", "7", "status"});
  };
  const std::string last = R"(","schedule_id":")" + ids[7] + "\"}";
  for (auto [type, want] : std::vector<std::pair<std::string, std::string>>{
           {"pause", "paused"}, {"resume", "scheduled"}, {"cancel", "cancelled"}}) {
    r = c.Request(R"({"type":"pane.schedule.)" + type + R"(","pane_id":")" + p + last);
    EXPECT_EQ(Field(r, {"result"}), "{}") << r;
    EXPECT_EQ(status(), want) << type;
  }
  r = c.Request(R"({"type":"pane.schedule.cancel","pane_id":")" + p + last);
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  EXPECT_EQ(status(), "");
}

TEST_F(ScheduleTest, AOnceRunReachesTheSessionWhenTheClockPassesIt) {
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}],[{"sleep":1},{"assistant":"done"},{"result":{}}]]})");
  StartWithClock();
  Control c(d_->port());
  Stream s;
  std::string p = OpenPane(c, s);
  ASSERT_FALSE(p.empty());
  const int64_t now = WallMs();
  std::string r = Set(c, p,
                      R"("kind":"once","instruction":"Run the tests","at_ms":)" +
                          std::to_string(now + 900000) + R"(,"zone":"Europe/Stockholm")");
  const std::string id = Field(r, {"result", "schedule", "id"});
  ASSERT_FALSE(id.empty()) << r;
  SetClock(905000);
  ASSERT_TRUE(FakeRead("Scheduled run (once, due ")) << d_->child().err() << PaneOf(c, p);
  ASSERT_TRUE(FakeRead(
      R"( Europe/Stockholm).\nRun the tests\nWhen the task this schedule exists for is complete, call session_schedule with action \"stop\" and a short reason.)"));
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"schedule", "status"}) == "running";
  }));
  EXPECT_EQ(Field(FilePane(p), {"schedules", "0", "occurrence"}), id + ":1");
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"schedule", "status"}) == "completed";
  })) << d_->child().err();
  std::string pane = PaneOf(c, p);
  EXPECT_EQ(Field(pane, {"schedule", "reason"}), "ran once") << pane;
  EXPECT_EQ(Field(pane, {"schedule", "last_result"}), "sent") << pane;
  EXPECT_EQ(Field(pane, {"schedule", "runs"}), "1") << pane;
}

TEST_F(ScheduleTest, AStoppedUnsettledSessionRestartsForItsRun) {
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}],[{"exit":1}]]})");
  StartWithClock();
  Control c(d_->port());
  Stream s;
  std::string p = OpenPane(c, s);
  ASSERT_FALSE(p.empty());
  const int64_t now = WallMs();
  std::string r = Set(c, p,
                      R"("kind":"once","instruction":"Run the tests","at_ms":)" +
                          std::to_string(now + 900000));
  ASSERT_FALSE(Field(r, {"result", "schedule", "id"}).empty()) << r;
  s.Send(R"({"type":"send","text":"bye"})");
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"status"}) == "exited";
  })) << d_->child().err();
  SetClock(905000);
  auto resuming = s.Until([](const Ev& e) {
    return e.type == "schedule.run" && Field(e.json, {"phase"}) == "resuming";
  });
  ASSERT_TRUE(resuming) << d_->child().err();
  auto delivered = s.Until([](const Ev& e) {
    return e.type == "schedule.run" && Field(e.json, {"phase"}) == "delivered";
  });
  ASSERT_TRUE(delivered) << d_->child().err();
  // The run may be queued while the CLI starts again; the new start resumes the conversation.
  EXPECT_TRUE(WaitFor([&] {
    return daemontest::ReadFile(fake_ + "/argv.json").find("\"--resume\"") != std::string::npos;
  })) << daemontest::ReadFile(fake_ + "/argv.json");
  ASSERT_TRUE(FakeRead("Scheduled run (once, due "));
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"schedule", "status"}) == "completed";
  })) << d_->child().err();
}

TEST_F(ScheduleTest, ThePersonsInterruptPausesTheRunsSchedule) {
  InstallFake(R"({"turns":[[{"assistant":"ok"},{"result":{}}],[{"assistant":"working"},{"sleep":30},{"result":{}}]]})");
  StartWithClock();
  Control c(d_->port());
  Stream s;
  std::string p = OpenPane(c, s);
  ASSERT_FALSE(p.empty());
  std::string r = Set(c, p, R"("kind":"every","every_s":900,"instruction":"Look around")");
  ASSERT_FALSE(Field(r, {"result", "schedule", "id"}).empty()) << r;
  SetClock(905000);
  ASSERT_TRUE(FakeRead("Scheduled run 1 of 30 (every 15 minutes, due ")) << d_->child().err();
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"schedule", "status"}) == "running" &&
           Field(pane, {"agent", "turn"}) == "running";
  })) << d_->child().err();
  s.Send(R"({"type":"interrupt"})");
  ASSERT_TRUE(WaitPane(c, p, [](const std::string& pane) {
    return Field(pane, {"schedule", "status"}) == "paused" &&
           Field(pane, {"schedule", "last_result"}) == "sent";
  })) << d_->child().err() << PaneOf(c, p);
  std::string pane = PaneOf(c, p);
  EXPECT_EQ(Field(pane, {"schedule", "reason"}), "you stopped a run") << pane;
  EXPECT_EQ(std::stoll(Field(pane, {"schedule", "next_due"})),
            std::stoll(Field(pane, {"schedule", "last_run_at"})) + 900000)
      << pane;
}

}  // namespace
}  // namespace rorara::cmd
