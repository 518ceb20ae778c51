#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/pane.h"
#include "internal/state/schedules/schedules.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

int64_t Ms(std::string_view rfc3339) { return UnixMilli(ParseRFC3339(rfc3339).value()); }

ScheduleSpec Spec(std::string kind) {
  ScheduleSpec s;
  s.kind = std::move(kind);
  s.instruction = "Run the tests";
  return s;
}

TEST(ScheduleTiming, DailyOccurrencesKeepTheWallClockInTheirZone) {
  const Zone z = Zone::Load("Europe/Stockholm").value();
  struct Case {
    std::string ref;
    std::vector<int> days;
    int64_t want;
  } cases[] = {
      {"2025-03-05T07:59:59Z", {}, 1741161600000},      // 08:59:59 local: today's 09:00
      {"2025-03-05T08:00:30Z", {}, 1741248000000},      // 09:00:30 local: tomorrow's
      {"2025-03-05T08:00:00Z", {}, 1741248000000},      // exactly 09:00: tomorrow's
      {"2025-03-05T07:59:59Z", {6, 7}, 1741420800000},  // Wednesday: Saturday's
      {"2025-03-29T08:00:00Z", {}, 1743318000000},      // across the change to summer time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnixMilli(NextDailyOnDays(ParseRFC3339(c.ref).value(), 9, 0, z, c.days)), c.want)
        << c.ref;
  }
  // A skipped wall-clock time never gives an instant at or before the reference.
  const SystemTime gap = ParseRFC3339("2025-03-30T00:59:00Z").value();
  EXPECT_GT(NextDailyAfter(gap, 2, 30, z), gap);
}

TEST(ScheduleTiming, NewScheduleRefusalsAndBounds) {
  const int64_t now = Ms("2025-03-05T07:59:59Z");
  const Zone utc = Zone::UTC();
  struct Case {
    std::function<void(ScheduleSpec&)> edit;
    std::string want;
  } cases[] = {
      {[&](ScheduleSpec& s) { s.at_ms = now + 59000; }, "a one-time run must be at least 60 seconds from now"},
      {[&](ScheduleSpec& s) { s.at_ms = 0; }, "a one-time schedule needs a time"},
      {[&](ScheduleSpec& s) { s.at_ms = now + 31622400001; }, "a one-time run must be at most 366 days from now"},
      {[&](ScheduleSpec& s) { s.kind = "weekly"; }, "kind must be once, every, daily or keepalive"},
      {[&](ScheduleSpec& s) { s.kind = "every"; s.every_s = 899; }, "a repeating schedule must be at least 900 seconds (15 minutes) apart"},
      {[&](ScheduleSpec& s) { s.kind = "every"; s.every_s = 2592001; }, "a repeating schedule must be at most 30 days apart"},
      {[&](ScheduleSpec& s) { s.kind = "daily"; s.at = "09:00"; s.days = {1, 1}; }, "days must be weekdays from 1 (Monday) to 7 (Sunday), each at most once"},
      {[&](ScheduleSpec& s) { s.kind = "daily"; s.at = "9:00"; }, "a daily time must be HH:MM, from 00:00 to 23:59"},
      {[&](ScheduleSpec& s) { s.kind = "every"; s.every_s = 900; s.days = {1}; }, "days apply only to a daily schedule"},
      {[&](ScheduleSpec& s) { s.instruction = "\a \r"; }, "the instruction is empty"},
      {[&](ScheduleSpec& s) { s.instruction = std::string(8001, 'x'); }, "the instruction is longer than 2000 characters"},
      {[&](ScheduleSpec& s) { s.instruction = std::string(2001, 'x'); }, "the instruction is longer than 2000 characters"},
  };
  for (const Case& c : cases) {
    ScheduleSpec s = Spec("once");
    s.at_ms = now + 60000;
    c.edit(s);
    Result<Schedule> r = NewSchedule("person", utc, now, s);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrBadRequest));
  }
  ScheduleSpec once = Spec("once");
  once.at_ms = now + 60000;
  once.max_hours = 1;
  once.max_runs = 500;
  Schedule s = NewSchedule("person", utc, now, once).value();
  EXPECT_EQ(s.expires_at, now + 60000 + 86400000);
  EXPECT_EQ(s.max_runs, 100);
  ScheduleSpec daily = Spec("daily");
  daily.at = "09:00";
  daily.days = {7, 6, 5, 4, 3, 2, 1};
  daily.max_runs = -5;
  s = NewSchedule("person", utc, now, daily).value();
  EXPECT_TRUE(s.weekdays.empty());
  EXPECT_EQ(s.max_runs, 1);
  EXPECT_EQ(DailyWords(s.weekdays), "daily");
  // 2000 four-byte characters are within the limit.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xF0\x9F\x98\x80";
  once.instruction = wide;
  EXPECT_TRUE(NewSchedule("person", utc, now, once).ok());
}

TEST(ScheduleTiming, CleaningWordsAndHeadings) {
  EXPECT_EQ(CleanScheduleInstruction("  a\u200b\r\n\tb\x01\xff \u2028 "), "  a\n\tb");
  EXPECT_EQ(CleanScheduleReason(" one\n\ttwo\r  three\x7f "), "one two three");
  EXPECT_EQ(CleanScheduleReason(std::string(600, 'r')).size(), 500u);
  for (auto [s, want] : std::vector<std::pair<int64_t, std::string>>{
           {86400, "1 day"}, {172800, "2 days"}, {3600, "1 hour"}, {5400, "90 minutes"},
           {7200, "2 hours"}, {930, "930 seconds"}, {60, "1 minute"}}) {
    EXPECT_EQ(EveryWords(s), want);
  }
  EXPECT_EQ(DailyWords({1, 3, 5}), "on Mon, Wed, Fri");
  int h = 0, m = 0;
  for (std::string_view bad : {"7:30", "07:30:00", "24:00", "07:60", "ab:cd"}) {
    EXPECT_FALSE(ParseScheduleAt(bad, h, m)) << bad;
  }
  Schedule d;
  d.kind = "daily";
  d.at = "09:00";
  d.weekdays = {1, 3};
  d.zone = "Europe/Stockholm";
  d.runs = 3;
  d.max_runs = 30;
  d.missed = 2;
  d.next_due = Ms("2025-03-03T08:00:00Z");
  EXPECT_EQ(ScheduleHeading(d),
            "Scheduled run 3 of 30 (on Mon, Wed at 09:00 Europe/Stockholm, due 2025-03-03 "
            "09:00; 2 missed runs folded in).");
  d.occurrence = "sc_x:3";
  EXPECT_EQ(RunHeadingPrefix(d),
            "Scheduled run 3 of 30 (on Mon, Wed at 09:00 Europe/Stockholm, due 2025-03-03 09:00");
  EXPECT_EQ(ScheduleRunText("H", "I", d),
            "H\nI\nWhen the task this schedule exists for is complete, call session_schedule "
            "with action \"stop\" and a short reason.");
  d.kind = "keepalive";
  EXPECT_EQ(ScheduleRunText("H", "I", d), "H\nI");
}

TEST(ScheduleTiming, FoldAndTheDueTimeAfterARun) {
  Schedule s;
  s.kind = "every";
  s.every_s = 3600;
  s.next_due = Ms("2025-03-05T10:00:00Z");
  EXPECT_TRUE(FoldSchedule(s, Ms("2025-03-05T13:30:00Z")));
  EXPECT_EQ(s.next_due, Ms("2025-03-05T13:00:00Z"));
  EXPECT_EQ(s.missed, 3);
  s.last_run_at = Ms("2025-03-05T13:30:00Z");
  EXPECT_EQ(NextAfterRun(s, Ms("2025-03-05T13:31:00Z")), Ms("2025-03-05T14:30:00Z"));
  // Grid points passed during a long run are skipped.
  EXPECT_EQ(NextAfterRun(s, Ms("2025-03-05T15:45:00Z")), Ms("2025-03-05T16:30:00Z"));
  Schedule k;
  k.kind = "keepalive";
  k.last_run_at = 1000;
  EXPECT_EQ(NextAfterRun(k, 1000), 1000 + 3540000);
  Schedule d;
  d.kind = "daily";
  d.at = "09:00";
  d.zone = "Europe/Stockholm";
  d.next_due = Ms("2025-03-01T08:00:00Z");
  EXPECT_TRUE(FoldSchedule(d, Ms("2025-03-05T12:00:00Z")));
  EXPECT_EQ(d.next_due, Ms("2025-03-05T08:00:00Z"));
  EXPECT_EQ(d.missed, 4);
  Schedule limit = s;
  limit.status = "running";
  limit.runs = limit.max_runs = 3;
  limit.expires_at = 0;
  AdvanceSchedule(limit, Ms("2025-03-05T13:31:00Z"));
  EXPECT_EQ(limit.status, "completed");
  EXPECT_EQ(limit.reason, "reached the run limit");
}

TEST(ScheduleZones, TheNameRuleGuardsEverySource) {
  for (std::string_view bad : {"Local", "/etc/localtime", "../x", "Europe/../../tmp/x",
                               "Europe/Stock holm", "Europe/Stöckholm", "Mars/Base"}) {
    Result<Zone> z = SpecZone(bad);
    ASSERT_FALSE(z.ok()) << bad;
    EXPECT_EQ(z.error().text(), "zone must be an IANA time zone name, such as Europe/Stockholm");
  }
  EXPECT_FALSE(SpecZone(std::string(65, 'A')).ok());
  for (std::string_view good : {"Europe/Stockholm", "UTC", "Etc/GMT+2", "Asia/Calcutta"}) {
    ASSERT_TRUE(SpecZone(good).ok()) << good;
    EXPECT_EQ(SpecZone(good)->name(), good);
  }
  // A stored name that fails the rule computes in UTC; its text stays in the record.
  EXPECT_EQ(ScheduleZone("../../tmp/x").name(), "UTC");
  const char* old = std::getenv("TZ");
  std::string kept = old ? old : "";
  ::setenv("TZ", ":Europe/Stockholm", 1);
  EXPECT_EQ(DaemonZoneName(), "Europe/Stockholm");
  EXPECT_EQ(SpecZone("")->name(), "Europe/Stockholm");
  ::setenv("TZ", "../../tmp/x", 1);
  EXPECT_NE(DaemonZoneName(), "../../tmp/x");
  if (old) {
    ::setenv("TZ", kept.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  EXPECT_EQ(WindowsZoneTableSize(), 142u);
  EXPECT_EQ(WindowsZoneName(" W. Europe Standard Time "), "Europe/Berlin");
  EXPECT_EQ(WindowsZoneName("w. europe standard time"), "");
}

TEST(ScheduleCollection, MirrorAndPruning) {
  Schedule every;
  every.id = "sc_every";
  every.kind = "every";
  every.status = "scheduled";
  every.next_due = 7200;
  Schedule keep = every;
  keep.id = "sc_keep";
  keep.kind = "keepalive";
  keep.next_due = 1200;
  Schedule ended = every;
  ended.id = "sc_done";
  ended.status = "completed";
  ended.next_due = 0;
  EXPECT_EQ(MirrorSchedule({every, keep, ended})->id, "sc_keep");
  std::vector<Schedule> list;
  for (int i = 0; i < 8; ++i) {
    Schedule s = every;
    s.id = "sc_" + std::to_string(i);
    s.started_at = i;
    if (i < 2) s.status = "cancelled";
    list.push_back(s);
  }
  list[0].occurrence = "sc_0:1";  // a run in flight keeps an ended schedule
  list.push_back(every);
  std::vector<Schedule> pruned = PruneEndedSchedules(list);
  ASSERT_EQ(pruned.size(), 8u);
  EXPECT_EQ(pruned[0].id, "sc_0");
  EXPECT_EQ(pruned[1].id, "sc_2");
}

class StoreScheduleTest : public testing::StoreAgentTest {
 protected:
  int64_t Now() { return UnixMilli(clock_.Now()); }
  Result<Schedule> Add(int64_t every_s = 900) {
    ScheduleSpec s = Spec("every");
    s.every_s = every_s;
    s.add = true;
    s.zone = "UTC";
    return store_->SetPaneSchedule("p_a", "person", Now(), s);
  }
};

TEST_F(StoreScheduleTest, TargetingLimitsAndTheAgentBar) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Add().value().id);
  EXPECT_EQ(ids[0].size(), 15u);
  EXPECT_EQ(ids[0].rfind("sc_", 0), 0u);
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  struct Case {
    Result<bool> got;
    std::string want;
  };
  EXPECT_EQ(Add().error().text(),
            "this session already has 8 schedules; stop or cancel one before setting another");
  EXPECT_TRUE(Is(Add().error(), ErrInvalidState));
  EXPECT_EQ(store_->PauseScheduleID("p_a", "", Now()).error().text(),
            "this session has 8 schedules; name one by id (" + joined + ")");
  ScheduleSpec plain = Spec("every");
  plain.every_s = 900;
  EXPECT_EQ(store_->SetPaneSchedule("p_a", "person", Now(), plain).error().text(),
            "this session has 8 schedules; update Kevro to choose which one to replace");
  plain.add = true;
  plain.schedule_id = ids[0];
  EXPECT_EQ(store_->SetPaneSchedule("p_a", "person", Now(), plain).error().text(),
            "a set takes add or schedule_id, not both");
  EXPECT_EQ(store_->PauseScheduleID("p_a", "sc_nope", Now()).error().text(),
            "this session has no schedule sc_nope");
  // A replacement by id takes the place, with a new id, under the limit.
  plain.add = false;
  Schedule replaced = store_->SetPaneSchedule("p_a", "person", Now(), plain).value();
  EXPECT_NE(replaced.id, ids[0]);
  EXPECT_EQ(Get("p_a").schedules.front().id, replaced.id);
  ids[0] = replaced.id;

  EXPECT_TRUE(store_->PauseScheduleID("p_a", ids[1], Now()).value());
  EXPECT_FALSE(store_->PauseScheduleID("p_a", ids[1], Now()).value());
  EXPECT_EQ(store_->PaneScheduleByID("p_a", ids[1], "person")->status, "paused");
  EXPECT_TRUE(store_->ResumeScheduleID("p_a", ids[1], Now()).value());
  EXPECT_EQ(store_->PaneScheduleByID("p_a", ids[1], "person")->status, "scheduled");
  EXPECT_TRUE(store_->CancelScheduleID("p_a", ids[1], "person", Now()).value());
  EXPECT_EQ(store_->PaneScheduleByID("p_a", ids[1], "person")->status, "cancelled");
  EXPECT_TRUE(Get("p_a").agent_schedule_barred);
  EXPECT_TRUE(store_->CancelScheduleID("p_a", ids[1], "person", Now()).value());
  EXPECT_EQ(store_->PaneSchedules("p_a")->size(), 7u);
  EXPECT_EQ(store_->CancelScheduleID("p_a", ids[2], "agent", Now()).error().text(),
            "only the person can cancel or pause a schedule; when the task is done, call "
            "session_schedule with action stop");
  ScheduleSpec mine = Spec("every");
  mine.every_s = 900;
  EXPECT_EQ(store_->SetPaneSchedule("p_a", "agent", Now(), mine).error().text(),
            "the person cancelled a schedule here; only the person can set a new one");
  ASSERT_TRUE(Add().ok());  // the person's set clears the bar
  EXPECT_FALSE(Get("p_a").agent_schedule_barred);
  EXPECT_TRUE(store_->SetPaneSchedule("p_a", "agent", Now(), mine).ok() == false);  // at 8 again
  // Panes the daemon does not drive.
  EXPECT_EQ(store_->PauseScheduleID("p_000000000000", "", Now()).error().text(),
            "no pane p_000000000000: not found");
  EXPECT_EQ(store_->SetPaneSchedule("p_t", "person", Now(), mine).error().text(),
            "pane p_t is not an agent session the daemon drives: invalid state");
}

TEST_F(StoreScheduleTest, SaveFailureLeavesTheCollection) {
  ASSERT_TRUE(Add().ok());
  const Pane before = Get("p_a");
  Break();
  EXPECT_FALSE(Add().ok());
  EXPECT_FALSE(store_->CancelScheduleID("p_a", "", "person", Now()).ok());
  const Pane after = Get("p_a");
  EXPECT_EQ(after.schedules, before.schedules);
  EXPECT_EQ(after.agent_schedule_barred, before.agent_schedule_barred);
}

TEST_F(StoreScheduleTest, RunsClaimFoldFinishReleaseAndFail) {
  const int64_t n = Now();
  Schedule s = Add(5400).value();
  EXPECT_TRUE(store_->DueSchedules(n).empty());
  const int64_t late = n + 24300000;
  ASSERT_EQ(store_->DueSchedules(late).size(), 1u);
  ScheduleRun run = store_->ClaimScheduleRun("p_a", late).value().value();
  EXPECT_EQ(run.heading, "Scheduled run 1 of 30 (every 90 minutes, due " +
                             Zone::UTC().Format(FromUnixMilli(n + 5400000 * 4), "%Y-%m-%d %H:%M")
                                 .value() +
                             " UTC; 3 missed runs folded in).");
  EXPECT_EQ(run.occurrence, s.id + ":1");
  EXPECT_EQ(run.schedule.missed, 0);
  EXPECT_EQ(run.schedule.status, "running");
  EXPECT_FALSE(store_->ClaimScheduleRun("p_a", late)->has_value());  // one run in flight
  // A release puts the counts back and waits for attention.
  EXPECT_TRUE(store_->ReleaseScheduleRun("p_a", run, " ", late).value());
  Schedule back = store_->PaneScheduleByID("p_a", s.id, "person").value();
  EXPECT_EQ(back.status, "attention");
  EXPECT_EQ(back.reason, "the run could not be delivered");
  EXPECT_EQ(back.missed, 3);
  EXPECT_EQ(back.runs, 0);
  EXPECT_EQ(back.last_run_at, 0);
  EXPECT_TRUE(store_->ClearScheduleAttention("p_a", late).value());
  run = store_->ClaimScheduleRun("p_a", late).value().value();
  Schedule done = store_->FinishScheduleRun("p_a", run.occurrence, "sent", late + 1000).value();
  EXPECT_EQ(done.status, "scheduled");
  EXPECT_EQ(done.next_due, late + 5400000);
  EXPECT_EQ(done.last_result, "sent");
  EXPECT_EQ(store_->FinishScheduleRun("p_a", run.occurrence, "sent", late).error().text(),
            "no scheduled run is being delivered");
  EXPECT_EQ(store_->FinishScheduleRun("p_a", run.occurrence, "lost", late).error().text(),
            "result must be sent, queued, skipped or failed");
  // The person's stop pauses the run's schedule; its finish keeps it paused, moved on.
  run = store_->ClaimScheduleRun("p_a", late + 5400000).value().value();
  EXPECT_TRUE(store_->PauseScheduleBecause("p_a", "you stopped a run", late + 5400000).value());
  done = store_->FinishScheduleRun("p_a", run.occurrence, "sent", late + 5401000).value();
  EXPECT_EQ(done.status, "paused");
  EXPECT_EQ(done.reason, "you stopped a run");
  EXPECT_EQ(done.next_due, done.last_run_at + 5400000);
  // A failed run gives its count back and waits for attention.
  EXPECT_TRUE(store_->ResumeScheduleID("p_a", s.id, late + 5401000).value());
  const int64_t due = store_->PaneScheduleByID("p_a", s.id, "person")->next_due;
  run = store_->ClaimScheduleRun("p_a", due).value().value();
  Schedule failed = store_->FailClaimedRun("p_a", run, "the session is not running", due).value();
  EXPECT_EQ(failed.status, "attention");
  EXPECT_EQ(failed.runs, run.schedule.runs - 1);
  EXPECT_EQ(failed.last_result, "failed");
}

TEST_F(StoreScheduleTest, OnceCompletesAndTimeLimitsExpire) {
  ScheduleSpec once = Spec("once");
  once.at_ms = Now() + 900000;
  once.zone = "Europe/Stockholm";
  Schedule s = store_->SetPaneSchedule("p_a", "person", Now(), once).value();
  EXPECT_EQ(s.next_due, Now() + 900000);
  EXPECT_EQ(s.expires_at, Now() + 900000 + 86400000);
  // Busy: the due run is held pending, then claimed and completed.
  EXPECT_TRUE(store_->MarkSchedulePending("p_a", Now() + 905000).value());
  EXPECT_EQ(Get("p_a").schedule->status, "pending");
  ScheduleRun run = store_->ClaimScheduleRun("p_a", Now() + 906000).value().value();
  EXPECT_EQ(run.heading, "Scheduled run (once, due " +
                             Zone::Load("Europe/Stockholm")->Format(FromUnixMilli(s.next_due),
                                                                   "%Y-%m-%d %H:%M").value() +
                             " Europe/Stockholm).");
  Schedule done = store_->FinishScheduleRun("p_a", run.occurrence, "failed", Now() + 907000).value();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.reason, "ran once");
  Schedule every = Add().value();
  EXPECT_FALSE(store_->ExpireSchedules(Now()));
  EXPECT_TRUE(store_->ExpireSchedules(every.expires_at));
  EXPECT_EQ(store_->PaneScheduleByID("p_a", every.id, "person")->status, "expired");
  EXPECT_EQ(store_->ScheduleAttention("p_a", "x", Now()).error().text(),
            "the schedule is not waiting to run");
}

TEST_F(StoreScheduleTest, ADailyRunAcrossTheChangeToSummerTime) {
  ScheduleSpec daily = Spec("daily");
  daily.at = "09:00";
  daily.zone = "Europe/Stockholm";
  const int64_t start = Ms("2025-03-29T07:00:00Z");
  Schedule s = store_->SetPaneSchedule("p_a", "person", start, daily).value();
  EXPECT_EQ(s.next_due, 1743235200000);
  ScheduleRun run = store_->ClaimScheduleRun("p_a", 1743235200000 + 5000).value().value();
  EXPECT_EQ(run.heading,
            "Scheduled run 1 of 30 (daily at 09:00 Europe/Stockholm, due 2025-03-29 09:00).");
  Schedule next =
      store_->FinishScheduleRun("p_a", run.occurrence, "sent", 1743235200000 + 60000).value();
  EXPECT_EQ(next.next_due, 1743318000000);  // 09:00 summer time, 23 hours later
}

TEST_F(StoreScheduleTest, LoadDropsUnusableRecordsAndFoldsMissedRuns) {
  Schedule s = Add(3600).value();
  const int64_t t0 = s.next_due;
  std::string text = File();
  const std::string path = folder_ + "/state.json";
  // A second, unusable record beside the good one.
  size_t at = text.find("\"" + s.id + "\"");
  ASSERT_NE(at, std::string::npos);
  size_t open = text.rfind('{', at);
  text.insert(open,
              "{\"id\": \"sc_bbbbbbbbbbbb\", \"kind\": \"every\", \"instruction\": \"x\", "
              "\"next_due\": 5, \"zone\": \"UTC\", \"every_s\": 60, \"status\": \"scheduled\", "
              "\"max_runs\": 0, \"started_at\": 1, \"expires_at\": 99999999999999, \"by\": "
              "\"person\"},\n");
  std::ofstream(path) << text;
  FakeClock later(FromUnixMilli(t0 + 5 * 3600000 + 1800000));
  LogCapture log;
  auto loaded = Store::LoadWithHome(path, "/home/u", later).value();
  EXPECT_TRUE(log.Contains(
      "kevro: dropping an unusable session schedule \"sc_bbbbbbbbbbbb\" from the state file"));
  auto list = loaded->PaneSchedules("p_a").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].next_due, t0 + 5 * 3600000);
  EXPECT_EQ(list[0].missed, 5);
}

}  // namespace
}  // namespace rorara::state
