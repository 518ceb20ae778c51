// The assignment state machine: every transition as one table, an agent's own changes, and
// the answers that send a session back to work.
#include <gtest/gtest.h>

#include <functional>

#include "internal/state/agent/agent.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::AgentPane;
using testing::OneTabModel;
using testing::TestStore;

AssignmentState Record(std::string state, std::string actor, std::string cause,
                       std::string scope = "slice", std::string name = "", int64_t revision = 0) {
  AssignmentState r;
  r.state = std::move(state);
  r.next_actor = std::move(actor);
  r.cause = std::move(cause);
  r.at = 100;
  r.attempt = 1;
  r.assignment = std::move(name);
  r.revision = revision;
  r.scope = std::move(scope);
  return r;
}

AwaitReportIn In(std::string status, std::string by = "agent", bool verified = false) {
  AwaitReportIn in;
  in.status = std::move(status);
  in.by = std::move(by);
  in.verified = verified;
  return in;
}

TEST(AssignmentTransitions, Table) {
  constexpr int64_t kNow = 200;
  struct Want {
    std::string state, actor, cause;
    int64_t attempt = 1;
    std::string name;
    int64_t revision = 0;
    bool verified = false;
    std::string scope = "slice";
  };
  struct Case {
    std::string name;
    std::optional<AssignmentState> previous;
    std::function<std::optional<AssignmentState>(const AssignmentState*)> step;
    std::optional<Want> want;  // absent: no record; unchanged is checked by `same`
    bool same = false;
  };
  auto named = Record("done", "", "report", "slice", "a", 4);
  AwaitReportIn named_report = In("done");
  named_report.assignment = "b";
  named_report.revision = 7;
  AwaitReportIn correction = In("done", "agent", true);
  correction.correction = true;
  std::vector<Case> cases = {
      {"start without a record", std::nullopt,
       [](const AssignmentState* p) { return StartAssignment(p, 1, "card", kNow); },
       Want{"working", "self", "start", 1, "", 0, false, "card"}},
      {"start in the same attempt while live", Record("blocked", "person", "agent"),
       [](const AssignmentState* p) { return StartAssignment(p, 1, "", kNow); }, std::nullopt,
       true},
      {"start in the same attempt after an end state", named,
       [](const AssignmentState* p) { return StartAssignment(p, 1, "card", kNow); },
       Want{"working", "self", "start", 1, "a", 4, false, "card"}},
      {"start of another attempt", named,
       [](const AssignmentState* p) { return StartAssignment(p, 2, "", kNow); },
       Want{"working", "self", "attempt", 2, "", 0}},
      {"a failed report", Record("working", "self", "start", "card"),
       [](const AssignmentState* p) { return ReportedAssignment(p, 1, In("failed"), kNow); },
       Want{"failed", "", "report", 1, "", 0, false, "card"}},
      {"a done report of a slice", Record("working", "self", "start"),
       [](const AssignmentState* p) { return ReportedAssignment(p, 1, In("done"), kNow); },
       Want{"done", "", "report"}},
      {"an unverified done report of a card", Record("working", "self", "start", "card"),
       [](const AssignmentState* p) { return ReportedAssignment(p, 1, In("done"), kNow); },
       Want{"waiting_parent", "parent", "report", 1, "", 0, false, "card"}},
      {"a verified correction of a card", Record("working", "self", "start", "card"),
       [&](const AssignmentState* p) { return ReportedAssignment(p, 1, correction, kNow); },
       Want{"done", "", "correction", 1, "", 0, true, "card"}},
      {"a report naming its assignment", named,
       [&](const AssignmentState* p) { return ReportedAssignment(p, 1, named_report, kNow); },
       Want{"done", "", "report", 1, "b", 7}},
      {"the person marks done", named,
       [&](const AssignmentState* p) {
         AwaitReportIn mark = named_report;
         mark.by = "person";
         return ReportedAssignment(p, 1, mark, kNow);
       },
       Want{"done", "", "mark", 1, "a", 4, true}},
      {"the person marks failed", Record("working", "self", "start"),
       [](const AssignmentState* p) {
         return ReportedAssignment(p, 1, In("failed", "person"), kNow);
       },
       Want{"failed", "", "mark"}},
      {"a report never creates a record", std::nullopt,
       [](const AssignmentState* p) { return ReportedAssignment(p, 1, In("done"), kNow); },
       std::nullopt},
      {"disconnect while the parent is to act",
       [] {
         AssignmentState r = Record("blocked", "parent", "agent");
         r.wait_reason = "keys";
         return r;
       }(),
       [](const AssignmentState* p) { return DisconnectedAssignment(p, kNow); },
       Want{"waiting_input", "person", "disconnected"}},
      {"disconnect while the session acts", Record("working", "self", "start"),
       [](const AssignmentState* p) { return DisconnectedAssignment(p, kNow); }, std::nullopt,
       true},
      {"a decision request", Record("working", "self", "start"),
       [](const AssignmentState* p) { return DecisionAssignment(p, kNow); },
       Want{"waiting_parent", "parent", "decision_request"}},
      {"a decision request while waiting for the parent",
       Record("waiting_parent", "parent", "agent"),
       [](const AssignmentState* p) { return DecisionAssignment(p, kNow); }, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.step(c.previous ? &*c.previous : nullptr);
    if (c.same) {
      EXPECT_EQ(got, c.previous);
      continue;
    }
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->next_actor, c.want->actor);
    EXPECT_EQ(got->cause, c.want->cause);
    EXPECT_EQ(got->attempt, c.want->attempt);
    EXPECT_EQ(got->assignment, c.want->name);
    EXPECT_EQ(got->revision, c.want->revision);
    EXPECT_EQ(got->verified, c.want->verified);
    EXPECT_EQ(got->scope, c.want->scope);
    EXPECT_EQ(got->at, kNow);
    EXPECT_EQ(got->history.size(), c.previous ? c.previous->history.size() + 1 : 0u);
    if (c.name.rfind("disconnect while the parent", 0) == 0) {
      EXPECT_EQ(got->wait_reason, "keys");
    }
  }

  // The answers of the three answerers.
  EXPECT_TRUE(AssignmentAnswers("parent", Record("blocked", "parent", "agent")));
  EXPECT_TRUE(AssignmentAnswers("parent", Record("idle", "self", "agent")));
  EXPECT_FALSE(AssignmentAnswers("parent", Record("waiting_input", "person", "agent")));
  EXPECT_TRUE(AssignmentAnswers("person", Record("blocked", "parent", "agent")));
  EXPECT_FALSE(AssignmentAnswers("person", Record("working", "self", "agent")));
  EXPECT_TRUE(AssignmentAnswers("release", Record("waiting_dependency", "dependency", "agent")));
  EXPECT_FALSE(AssignmentAnswers("release", Record("blocked", "person", "agent")));
  EXPECT_FALSE(AssignmentAnswers("person", Record("done", "", "report")));
}

TEST(AssignmentTransitions, HistoryKeepsEightWithoutWaitingFor) {
  AssignmentState r = StartAssignment(nullptr, 1, "", 1);
  r.state = "waiting_input";
  r.next_actor = "person";
  r.waiting_for = WaitingFor{"Ann", 0, ""};
  for (int i = 0; i < 9; ++i) {
    AssignmentState lost = DisconnectedAssignment(&r, i).value();
    r = DecisionAssignment(&lost, i).value();
  }
  ASSERT_EQ(r.history.size(), 8u);
  for (const AssignmentEntry& e : r.history) EXPECT_FALSE(e.waiting_for);
}

TEST(AssignmentAgent, OwnChanges) {
  Pane pane = AgentPane("p_C");
  AssignmentState rec = Record("working", "self", "start");
  auto update = [](std::string state, std::string actor = "", std::string name = "",
                   int64_t revision = 0) {
    AssignmentUpdate u;
    u.state = std::move(state);
    u.next_actor = std::move(actor);
    u.assignment = std::move(name);
    u.revision = revision;
    return u;
  };
  auto repeat = AgentAssignmentOf(pane, rec, update("working"), 5);
  ASSERT_TRUE(repeat.ok());
  EXPECT_FALSE(repeat->changed);
  AssignmentUpdate reason = update("working");
  reason.wait_reason = "reading";
  EXPECT_TRUE(AgentAssignmentOf(pane, rec, reason, 5)->changed);
  auto actor = AgentAssignmentOf(pane, rec, update("waiting_parent", "self"), 5);
  EXPECT_EQ(actor.error().text(),
            "next_actor self does not go with assignment_state waiting_parent");
  EXPECT_TRUE(Is(actor.error(), ErrBadRequest));
  EXPECT_EQ(AgentAssignmentOf(pane, rec, update("blocked"), 5)->record.next_actor, "person");
  EXPECT_EQ(AgentAssignmentOf(pane, rec, update("blocked", "parent"), 5).error().text(),
            "assignment_state blocked needs a session connected to a parent");
  pane.conn = PaneConn{"p_P", "user", 1};
  EXPECT_TRUE(AgentAssignmentOf(pane, rec, update("blocked", "parent"), 5).ok());
  EXPECT_EQ(AgentAssignmentOf(pane, rec, update("done"), 5).error().text(),
            "assignment_state is working, waiting_parent, waiting_input, waiting_dependency, "
            "blocked or idle: bad request");

  AssignmentState reported = Record("done", "", "report", "slice", "a", 3);
  EXPECT_EQ(AgentAssignmentOf(pane, reported, update("working"), 5).error().text(),
            "this assignment is already done; report a change with session_complete correction: "
            "true");
  EXPECT_FALSE(AgentAssignmentOf(pane, reported, update("working", "", "a"), 5).ok());
  auto next = AgentAssignmentOf(pane, reported, update("working", "", "b"), 5);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->record.attempt, 1);
  EXPECT_FALSE(AgentAssignmentOf(pane, Record("done", "", "mark", "slice", "a"),
                                 update("working", "", "b"), 5)
                   .ok());
  EXPECT_FALSE(AgentAssignmentOf(pane, Record("cancelled", "", "report", "slice", "a"),
                                 update("working", "", "b"), 5)
                   .ok());

  AssignmentState a3 = Record("working", "self", "agent", "slice", "a", 3);
  auto stale = AgentAssignmentOf(pane, a3, update("idle", "", "a", 2), 5);
  EXPECT_EQ(stale.error().text(),
            "revision 2 is older than revision 3 already recorded for this assignment; nothing "
            "changed");
  EXPECT_TRUE(AgentAssignmentOf(pane, a3, update("idle", "", "a", 3), 5).ok());
  EXPECT_EQ(AgentAssignmentOf(pane, a3, update("idle", "", "a", 0), 5)->record.revision, 3);
  AssignmentState later = StartAssignment(&a3, 2, "", 4);  // revision 3 was attempt 1's
  EXPECT_TRUE(AgentAssignmentOf(pane, later, update("idle", "", "a", 1), 5).ok());

  AssignmentUpdate wait = update("working");
  wait.waiting_for = WaitingFor{" Ann ", 0, ""};
  EXPECT_EQ(AgentAssignmentOf(pane, rec, wait, 5).error(), ErrWaitingForState);
  wait.state = "waiting_input";
  auto waiting = AgentAssignmentOf(pane, rec, wait, 5);
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(waiting->record.waiting_for->name, "Ann");
  auto kept = AgentAssignmentOf(pane, waiting->record, update("waiting_input"), 6);
  EXPECT_FALSE(kept->changed);
  auto dropped = AgentAssignmentOf(pane, waiting->record, update("idle"), 6);
  EXPECT_FALSE(dropped->record.waiting_for);
  wait.waiting_for = WaitingFor{"", 0, ""};
  EXPECT_EQ(AgentAssignmentOf(pane, rec, wait, 5).error().text(),
            "waiting_for is not valid: bad request");
}

TEST(AssignmentAnswer, MessagesSendTheSessionBackToWork) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  Pane& c = m.workspaces[0].tabs[0].panes[1];
  c.conn = PaneConn{"p_P", "session_spawn", 1};
  c.assignment_state = Record("blocked", "parent", "agent", "slice", "a");
  c.agent->origins = {
      SessionOrigin{.sent_id = "s1", .pane_id = "p_P", .sent_at = 150, .state = "queued"},
      SessionOrigin{
          .sent_id = "s2", .pane_id = "p_P", .sent_at = 150, .state = "handed", .assignment = "b"},
      SessionOrigin{
          .sent_id = "s3", .pane_id = "p_P", .sent_at = 150, .state = "handed", .assignment = "a"}};
  TestStore s(m);
  EXPECT_FALSE(s->AnswerAssignmentPrompt("p_C", "daemon", 500));
  EXPECT_FALSE(s->AnswerAssignmentOrigin("p_C", s.clock.Now(), SessionOrigin{.sent_id = "s1"}));
  EXPECT_FALSE(s->AnswerAssignmentOrigin("p_C", s.clock.Now(), SessionOrigin{.sent_id = "s2"}));
  EXPECT_TRUE(s->AnswerAssignmentOrigin("p_C", s.clock.Now(), SessionOrigin{.sent_id = "s3"}));
  EXPECT_EQ(s.Get("p_C").assignment_state->state, "working");
  EXPECT_EQ(s.Get("p_C").assignment_state->cause, "answer");

  // A message from the person: newer than the entry by one millisecond, not equal.
  State m2 = OneTabModel({AgentPane("p_C")});
  m2.workspaces[0].tabs[0].panes[0].assignment_state = Record("waiting_input", "person", "agent");
  TestStore s2(m2);
  EXPECT_FALSE(s2->AnswerAssignmentPrompt("p_C", "person", 100));
  EXPECT_TRUE(s2->AnswerAssignmentPrompt("p_C", "person", 101));
  EXPECT_FALSE(s2->AnswerAssignmentPrompt("p_C", "person", 102));  // already working
}

}  // namespace
}  // namespace rorara::state
