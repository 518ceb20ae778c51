// Awaits, attaches, decision marks and child reports through the store.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/model.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::AgentPane;
using testing::JSON;
using testing::kNowMs;
using testing::OneTabModel;
using testing::TestStore;

AwaitCompose Composer(std::vector<AwaitResult>* seen = nullptr) {
  return [seen](const std::vector<AwaitResult>& results) -> std::optional<HeldPrompt> {
    if (seen) *seen = results;
    HeldPrompt h;
    h.id = "q_7";
    h.text = "resume text";
    h.display = "resume";
    h.origin = "resume";
    return h;
  };
}

AwaitReportIn Report(std::string status, std::string result, std::string by = "agent") {
  AwaitReportIn in;
  in.status = std::move(status);
  in.result = std::move(result);
  in.by = std::move(by);
  return in;
}

PaneSpec ChildSpec(std::string parent, std::string assignment = "", std::string scope = "") {
  PaneSpec spec;
  spec.kind = "agent";
  spec.title = "child";
  spec.agent.emplace();
  spec.agent->vendor = "claude";
  spec.await = AwaitLink{std::move(parent), "", std::move(assignment), 2, std::move(scope)};
  return spec;
}

TEST(Awaits, SpawnArmClaimOnce) {
  TestStore s(OneTabModel({AgentPane("p_P")}));
  auto c1 = s->CreatePane("t_1", ChildSpec("p_P", "fix-1", "card"));
  ASSERT_TRUE(c1.ok()) << c1.error().text();
  auto c2 = s->CreatePane("t_1", ChildSpec("p_P"));
  ASSERT_TRUE(c2.ok());
  Pane parent = s.Get("p_P");
  ASSERT_TRUE(parent.awaiting);
  EXPECT_EQ(JSON(*parent.awaiting),
            R"({"state":"pending","children":[{"pane_id":")" + c1->id +
                R"(","title":"child","status":"running","attempt":1,"assignment":"fix-1",)"
                R"("revision":2},{"pane_id":")" +
                c2->id + R"(","title":"child","status":"running","attempt":1,"revision":2}]})");
  Pane child = s.Get(c1->id);
  EXPECT_EQ(child.awaited_by, "p_P");
  EXPECT_EQ(child.linked_to, "p_P");
  ASSERT_TRUE(child.conn);
  EXPECT_EQ(child.conn->by, "session_spawn");
  ASSERT_TRUE(child.assignment_state);
  EXPECT_EQ(JSON(child.assignment_state),
            R"({"state":"working","next_actor":"self","cause":"start","at":1700000000000,)"
            R"("attempt":1,"scope":"card","history":[]})");

  EXPECT_TRUE(s->ArmAwaitHold("p_P"));
  EXPECT_FALSE(s->ArmAwaitHold("p_P"));
  auto none = s->ClaimAwaitResume("p_P", Composer());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);  // both children still run

  auto out = s->ReportAwait(c1->id, Report("done", "  first\nresult  "), s.clock.Now());
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->delivery, "pending");
  EXPECT_FALSE(*s->ClaimAwaitResume("p_P", Composer()));
  ASSERT_TRUE(s->ReportAwait(c2->id, Report("failed", "no"), s.clock.Now()).ok());

  uint64_t rev = s->Revision();
  std::vector<AwaitResult> seen;
  auto claim = s->ClaimAwaitResume("p_P", Composer(&seen));
  ASSERT_TRUE(claim.ok());
  ASSERT_TRUE(*claim);
  EXPECT_EQ(s->Revision(), rev + 1);
  ASSERT_EQ((*claim)->results.size(), 2u);
  EXPECT_EQ((*claim)->results[0].result, "  first\nresult  ");
  EXPECT_EQ((*claim)->results[1].status, "failed");
  EXPECT_EQ(seen, (*claim)->results);
  ASSERT_TRUE((*claim)->queued);
  parent = s.Get("p_P");
  EXPECT_FALSE(parent.awaiting);
  ASSERT_EQ(parent.agent->held.size(), 1u);
  ASSERT_EQ(parent.agent->queued.size(), 1u);
  EXPECT_EQ(parent.agent->queued[0].text, "resume");
  child = s.Get(c1->id);
  EXPECT_EQ(child.awaited_by, "");
  EXPECT_EQ(child.report->delivery, "resume");
  EXPECT_EQ(child.report->summary, "first result");
  EXPECT_EQ(child.assignment_state->state, "waiting_parent");  // card scope, not verified
  auto again = s->ClaimAwaitResume("p_P", Composer());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(Awaits, ClaimNeedsARunningParentAndNoFreeze) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  Pane& p = m.workspaces[0].tabs[0].panes[0];
  p.awaiting = Await{"holding", {AwaitChild{.pane_id = "p_C", .status = "done", .attempt = 1}}};
  p.status = "exited";
  {
    TestStore s(m);
    EXPECT_FALSE(*s->ClaimAwaitResume("p_P", Composer()));
  }
  p.status = "running";
  TestStore s(m);
  s->FreezeRunning();
  EXPECT_FALSE(*s->ClaimAwaitResume("p_P", Composer()));
}

TEST(Awaits, ClaimWithoutMessageDropsReportsAndFailedSaveKeepsTheAwait) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  auto& panes = m.workspaces[0].tabs[0].panes;
  panes[0].awaiting =
      Await{"holding", {AwaitChild{.pane_id = "p_C", .status = "running", .attempt = 1}}};
  panes[1].awaited_by = "p_P";
  TestStore s(m, /*failing=*/true);
  uint64_t rev = s->Revision();
  auto failed_report = s->ReportAwait("p_C", Report("done", "r"), s.clock.Now());
  ASSERT_FALSE(failed_report.ok());
  EXPECT_EQ(failed_report.error().text().rfind("persist state: ", 0), 0u);
  EXPECT_EQ(s.Get("p_C").report, std::nullopt);
  EXPECT_EQ(s.Get("p_P").awaiting->children[0].status, "running");
  EXPECT_EQ(s->Revision(), rev);
  s.Heal();
  ASSERT_TRUE(s->ReportAwait("p_C", Report("done", "r"), s.clock.Now()).ok());
  // Fail the claim's save: everything stays, and the await can be claimed later.
  s.Break();
  State before = s.Snapshot();
  auto failed = s->ClaimAwaitResume("p_P", nullptr);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(s.Snapshot(), before);
  s.Heal();
  auto claim = s->ClaimAwaitResume("p_P", nullptr);
  ASSERT_TRUE(claim.ok() && *claim);
  EXPECT_FALSE((*claim)->queued);
  EXPECT_EQ(s.Get("p_C").report->delivery, "dropped");
  EXPECT_EQ(s.Get("p_C").report->reason, "stopped");
  EXPECT_TRUE(s.Get("p_P").agent->held.empty());
}

TEST(Awaits, ReleaseWhileAChildRunsSealsItsReport) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C"), AgentPane("p_L")});
  auto& panes = m.workspaces[0].tabs[0].panes;
  panes[0].awaiting =
      Await{"pending", {AwaitChild{.pane_id = "p_C", .status = "running", .attempt = 2}}};
  panes[1].awaited_by = "p_P";
  panes[1].linked_to = "p_P";
  ChildReport earlier;
  earlier.status = "done";
  earlier.by = "agent";
  earlier.attempt = 1;
  earlier.delivery = "resume";
  earlier.parent_id = "p_P";
  panes[1].report = earlier;
  panes[2].linked_to = "p_P";
  TestStore s(m);
  auto claim = s->ReleaseAwait("p_P", Composer());
  ASSERT_TRUE(claim.ok() && *claim);
  ASSERT_TRUE((*claim)->queued);
  Pane c = s.Get("p_C");
  EXPECT_EQ(c.awaited_by, "");
  EXPECT_EQ(c.linked_to, "");
  EXPECT_TRUE(c.report->sealed);
  EXPECT_EQ(s.Get("p_L").linked_to, "");
  EXPECT_FALSE(s.Get("p_P").awaiting);
  // The sealed report no longer reaches the parent.
  EXPECT_EQ(s->ReportAwait("p_C", Report("done", "late"), s.clock.Now()).error(),
            ErrAwaitNotLinked);
  // A parent that does not run composes nothing.
  EXPECT_FALSE(*s->ReleaseAwait("p_P", Composer()));
}

TEST(Awaits, RemovingPanesClosesEntriesAndCutsTheirLinks) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C"), AgentPane("p_D")});
  auto& panes = m.workspaces[0].tabs[0].panes;
  panes[0].awaiting =
      Await{"holding",
            {AwaitChild{.pane_id = "p_C", .status = "running", .attempt = 1},
             AwaitChild{.pane_id = "p_D", .status = "done", .by = "agent", .attempt = 1}}};
  for (int i : {1, 2}) {
    panes[i].awaited_by = "p_P";
    panes[i].linked_to = "p_P";
    panes[i].conn = PaneConn{"p_P", "session_spawn", 1};
    panes[i].assignment_state = StartAssignment(nullptr, 1, "", 1);
    panes[i].assignment_state = DecisionAssignment(&*panes[i].assignment_state, 2);
  }
  TestStore s(m);
  ASSERT_FALSE(s->DeletePane("p_D"));
  ASSERT_FALSE(s->DeletePane("p_C"));
  Pane p = s.Get("p_P");
  EXPECT_EQ(
      JSON(*p.awaiting),
      R"({"state":"holding","children":[{"pane_id":"p_C","title":"","status":"closed",)"
      R"("resolved_at":1700000000000,"attempt":1},{"pane_id":"p_D","title":"","status":"done",)"
      R"("by":"agent","attempt":1}]})");
  State m2 = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  m2.workspaces[0].tabs[0].panes[1] = panes[1];
  TestStore s2(m2);
  ASSERT_FALSE(s2->DeletePane("p_P"));
  Pane c = s2.Get("p_C");
  EXPECT_EQ(c.awaited_by, "");
  EXPECT_EQ(c.linked_to, "");
  EXPECT_FALSE(c.conn);
  EXPECT_EQ(c.assignment_state->state, "waiting_input");
  EXPECT_EQ(c.assignment_state->cause, "disconnected");
}

TEST(Awaits, SpawnRefusals) {
  State m = OneTabModel({AgentPane("p_P"), testing::TerminalPane("p_T")});
  auto& aw = m.workspaces[0].tabs[0].panes[0].awaiting.emplace();
  aw.state = "holding";
  for (int i = 0; i < 15; ++i) {
    aw.children.push_back({.pane_id = "p_x" + std::to_string(i), .status = "done"});
  }
  TestStore s(m);
  auto t = s->CreatePane("t_1", ChildSpec("p_T"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "pane p_T is not an agent pane: bad request");
  ASSERT_TRUE(s->CreatePane("t_1", ChildSpec("p_P")).ok());  // the 16th
  EXPECT_EQ(s.Get("p_P").awaiting->state, "pending");        // a spawn turns holding to pending
  auto over = s->CreatePane("t_1", ChildSpec("p_P"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), ErrAwaitCap);
  EXPECT_EQ(over.error().text(),
            "this session already waits for 16 sessions; wait for them, or ask the user to stop "
            "waiting");
  EXPECT_EQ(s.Snapshot().workspaces[0].tabs[0].panes.size(), 3u);
}

TEST(Awaits, DropAwaitLinkUndoesASpawn) {
  TestStore s(OneTabModel({AgentPane("p_P")}));
  auto c = s->CreatePane("t_1", ChildSpec("p_P"));
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(s->DropAwaitLink(c->id));
  EXPECT_FALSE(s.Get("p_P").awaiting);  // its only child went: no await is left
  Pane child = s.Get(c->id);
  EXPECT_EQ(child.awaited_by, "");
  EXPECT_EQ(child.linked_to, "");
  EXPECT_FALSE(child.conn);
  EXPECT_EQ(s->DropAwaitLink(c->id), ErrAwaitNotLinked);
  EXPECT_EQ(s->AwaitParentsNaming(c->id), std::vector<std::string>{});
}

TEST(Attach, AttemptsUndoAndDetach) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C"), AgentPane("p_O")});
  m.workspaces[0].tabs[0].panes[2].agent->observed = true;
  TestStore s(m);
  EXPECT_EQ(s->AttachAwaitUndoable("p_P", "p_P", false, "user").error().text(),
            "a session cannot wait for itself");
  EXPECT_EQ(s->AttachAwaitUndoable("p_P", "p_O", false, "user").error().text(),
            "pane p_O is not a Claude or Codex session Kevro runs");

  auto first = s->AttachAwaitUndoable("p_P", "p_C", false, "user");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(first->already);
  EXPECT_TRUE(first->connected);
  Pane p = s.Get("p_P");
  EXPECT_EQ(p.awaiting->state, "holding");
  EXPECT_TRUE(p.awaiting->children[0].attached);
  EXPECT_EQ(s.Get("p_C").conn->by, "user");
  uint64_t rev = s->Revision();
  auto twice = s->AttachAwaitUndoable("p_P", "p_C", true, "user");
  ASSERT_TRUE(twice.ok());
  EXPECT_TRUE(twice->already);
  EXPECT_EQ(s->Revision(), rev);

  ASSERT_TRUE(s->ReportAwait("p_C", Report("done", "ok"), s.clock.Now()).ok());
  EXPECT_EQ(s->AwaitStandingOf("p_P", "p_C"), AwaitStanding::kReported);
  EXPECT_EQ(s->DetachAwait("p_C").error().text(),
            "this session already reported done; send correction: true to replace it with a "
            "verified new outcome");
  Pane reported = s.Get("p_C");
  auto second = s->AttachAwaitUndoable("p_P", "p_C", true, "user");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->undo);
  EXPECT_EQ(second->undo->attempt(), 2);
  p = s.Get("p_P");
  EXPECT_EQ(p.awaiting->state, "pending");
  EXPECT_EQ(p.awaiting->children[0].status, "running");
  EXPECT_EQ(p.awaiting->children[0].result, "");
  Pane c = s.Get("p_C");
  EXPECT_EQ(c.report->delivery, "superseded");
  EXPECT_EQ(c.assignment_state->cause, "attempt");
  EXPECT_EQ(c.assignment_state->attempt, 2);
  EXPECT_EQ(s->AwaitAttempt("p_P", "p_C"), 2);
  ASSERT_FALSE(s->RestoreAwaitAttach(*second->undo));
  p = s.Get("p_P");
  EXPECT_EQ(p.awaiting->children[0].status, "done");
  EXPECT_EQ(s.Get("p_C").report, reported.report);
  EXPECT_EQ(s.Get("p_C").assignment_state, reported.assignment_state);

  // A rollback after the child reported in between changes nothing.
  auto third = s->AttachAwaitUndoable("p_P", "p_C", false, "user");
  ASSERT_TRUE(third.ok() && third->undo);
  ASSERT_TRUE(s->ReportAwait("p_C", Report("failed", "no"), s.clock.Now()).ok());
  State before = s.Snapshot();
  EXPECT_EQ(s->RestoreAwaitAttach(*third->undo), ErrAwaitNotLinked);
  EXPECT_EQ(s.Snapshot(), before);

  // A first attach rolled back leaves no await.
  State m2 = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  TestStore s2(m2);
  auto a = s2->AttachAwaitUndoable("p_P", "p_C", false, "session_await");
  ASSERT_TRUE(a.ok() && a->undo);
  EXPECT_EQ(s2->DetachAwait("p_X").error().text(), "no pane p_X: not found");
  ASSERT_FALSE(s2->RestoreAwaitAttach(*a->undo));
  EXPECT_FALSE(s2.Get("p_P").awaiting);
  EXPECT_EQ(s2.Get("p_C").awaited_by, "");

  // Detaching a spawned child is refused; an attached running one goes.
  auto spawned = s2->CreatePane("t_1", ChildSpec("p_P"));
  ASSERT_TRUE(spawned.ok());
  EXPECT_EQ(s2->DetachAwait(spawned->id).error().text(),
            "pane " + spawned->id +
                " was started by the session that waits for it; mark it or stop waiting instead");
  ASSERT_TRUE(s2->AttachAwaitUndoable("p_P", "p_C", false, "user").ok());
  auto detached = s2->DetachAwait("p_C");
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(*detached, "p_P");
  EXPECT_EQ(s2.Get("p_C").awaited_by, "");
  ASSERT_TRUE(s2.Get("p_C").conn);  // the connection stays
}

TEST(Attach, RefusalsInOrder) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C"), AgentPane("p_Q")});
  auto& panes = m.workspaces[0].tabs[0].panes;
  panes[2].awaited_by = "p_X";
  TestStore s(m);
  EXPECT_EQ(s->CheckAttachAwait("p_P", "p_Q").error().text(),
            "the session in pane p_Q is already awaited by the session in pane p_X; a session has "
            "one waiting parent");
  // P blocked by C: P cannot wait for C, and C cannot wait for P.
  ASSERT_TRUE(s->AddBlocker("p_P", "p_C", "agent", false, s.clock.Now()).ok());
  EXPECT_EQ(s->CheckAttachAwait("p_P", "p_C").error().text(),
            "the session in pane p_C already blocks this session; remove it as a blocker first");
  EXPECT_EQ(s->CheckAttachAwait("p_C", "p_P").error().text(),
            "the session in pane p_P already waits for this session, directly or through other "
            "sessions; waiting for it would be a cycle");
}

TEST(Attach, DecisionMarks) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  TestStore s(m);
  ASSERT_TRUE(s->ConnectLink("p_C", "p_P", "user").ok());
  ASSERT_TRUE(s->AttachAwaitUndoable("p_P", "p_C", false, "user").ok());
  auto marked = s->MarkAwaitDecision("p_P", "p_C");
  ASSERT_TRUE(marked.ok());
  EXPECT_TRUE(*marked);
  EXPECT_FALSE(*s->MarkAwaitDecision("p_P", "p_C"));
  EXPECT_TRUE(s->AwaitingDecision("p_P", "p_C"));
  EXPECT_EQ(s.Get("p_C").assignment_state->state, "waiting_parent");
  EXPECT_EQ(s.Get("p_C").assignment_state->cause, "decision_request");

  // The child asked again after the answer was sent: the mark stays.
  State m2 = s.Snapshot();
  Pane& parent = m2.workspaces[0].tabs[0].panes[0];
  parent.agent->origins.push_back(
      SessionOrigin{.pane_id = "p_C", .sent_at = 500, .kind = "decision_request"});
  TestStore s2(m2);
  EXPECT_FALSE(s2->ClearAwaitDecisionAnswered("p_P", "p_C", 400));
  EXPECT_TRUE(s2->AwaitingDecision("p_P", "p_C"));
  EXPECT_TRUE(s2->ClearAwaitDecisionAnswered("p_P", "p_C", 600));
  EXPECT_FALSE(s2->AwaitingDecision("p_P", "p_C"));

  ASSERT_TRUE(s->ReportAwait("p_C", Report("done", "x"), s.clock.Now()).ok());
  EXPECT_EQ(s->MarkAwaitDecision("p_P", "p_C").error(), ErrAwaitNotLinked);
  EXPECT_FALSE(s->AwaitingDecision("p_P", "p_C"));
}

// ---- Reports --------------------------------------------------------------------------------

struct ReportFixture {
  TestStore s;
  ReportFixture() : s(Model()) {}
  static State Model() {
    State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
    auto& panes = m.workspaces[0].tabs[0].panes;
    panes[0].awaiting =
        Await{"holding", {AwaitChild{.pane_id = "p_C", .status = "running", .attempt = 1}}};
    panes[1].awaited_by = "p_P";
    panes[1].linked_to = "p_P";
    panes[1].conn = PaneConn{"p_P", "session_spawn", 1};
    panes[1].assignment_state = StartAssignment(nullptr, 1, "", 1);
    return m;
  }
  Result<AwaitOutcome> Send(AwaitReportIn in) {
    s.clock.Advance(std::chrono::milliseconds(1));
    return s->ReportAwait("p_C", in, s.clock.Now());
  }
};

TEST(Reports, RepeatsCorrectionsAndMarks) {
  ReportFixture f;
  AwaitReportIn correction = Report("failed", "fix", "agent");
  correction.correction = true;
  auto stale = f.Send(correction);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(), "attempt 1 is in progress; report it with session_complete");

  ASSERT_TRUE(f.Send(Report("done", "result")).ok());
  uint64_t rev = f.s->Revision();
  auto same = f.Send(Report("done", "  result\n"));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->already);
  EXPECT_EQ(same->delivery, "pending");
  EXPECT_EQ(f.s->Revision(), rev);
  EXPECT_EQ(f.Send(Report("failed", "other")).error().text(),
            "this session already reported done; send correction: true to replace it with a "
            "verified new outcome");
  for (int i = 1; i <= 3; ++i) {
    correction.result = "fix " + std::to_string(i);
    auto out = f.Send(correction);
    ASSERT_TRUE(out.ok()) << i << ": " << out.error().text();
    Pane c = f.s.Get("p_C");
    EXPECT_EQ(c.report->history.back().delivery, "superseded");
    EXPECT_EQ(c.report->corrections, i);
  }
  correction.result = "fix 4";
  auto limit = f.Send(correction);
  ASSERT_FALSE(limit.ok());
  EXPECT_NE(As<AwaitCorrectionLimitError>(limit.error()), nullptr);
  EXPECT_EQ(limit.error().text(),
            "this attempt was already corrected 3 times; the parent must wait for a new attempt");

  // The person's mark takes over; an agent report after it is refused.
  ASSERT_TRUE(f.Send(Report("cancelled", "", "person")).ok());
  Pane c = f.s.Get("p_C");
  EXPECT_EQ(c.linked_to, "");  // cancelling cuts the link
  EXPECT_EQ(c.assignment_state->state, "cancelled");
  EXPECT_EQ(c.assignment_state->cause, "mark");
  EXPECT_LE(c.report->history.size(), 8u);
  EXPECT_EQ(f.Send(correction).error().text(),
            "the user already marked this session cancelled; this report was not used");
}

TEST(Reports, StaleRevisions) {
  ReportFixture f;
  AwaitReportIn r3 = Report("done", "v3");
  r3.assignment = "a";
  r3.revision = 3;
  ASSERT_TRUE(f.Send(r3).ok());
  AwaitReportIn r2 = r3;
  r2.revision = 2;
  r2.correction = true;
  auto stale = f.Send(r2);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text(),
            "revision 2 is older than revision 3 already reported for this assignment; nothing "
            "changed");
  const auto* e = As<AwaitRevisionStaleError>(stale.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->highest, 3);
  r2.revision = 3;
  r2.result = "v3 fixed";
  auto equal = f.Send(r2);
  ASSERT_TRUE(equal.ok()) << equal.error().text();  // an equal revision is not stale
  EXPECT_FALSE(equal->already);
  r2.revision = 0;
  r2.result = "again";
  EXPECT_TRUE(f.Send(r2).ok());  // revision 0 never is
}

TEST(Reports, LateCorrectionsTravelAsUpdates) {
  ReportFixture f;
  ASSERT_TRUE(f.Send(Report("failed", "first")).ok());
  auto claim = f.s->ClaimAwaitResume("p_P", Composer());
  ASSERT_TRUE(claim.ok() && *claim);
  EXPECT_EQ(f.Send(Report("done", "no flag")).error().text(),
            "this session already reported failed; send correction: true to replace it with a "
            "verified new outcome");
  AwaitReportIn fix = Report("done", "fixed");
  fix.correction = true;
  auto out = f.Send(fix);
  ASSERT_TRUE(out.ok()) << out.error().text();
  ASSERT_TRUE(out->update);
  EXPECT_EQ(out->update->earlier, "failed");
  EXPECT_EQ(out->update->status, "done");
  EXPECT_EQ(out->delivery, "pending");
  AwaitUpdate old = *out->update;
  fix.result = "fixed twice";
  auto newer = f.Send(fix);
  ASSERT_TRUE(newer.ok() && newer->update);
  EXPECT_FALSE(f.s->SetAwaitDelivery("p_C", old, "sent", ""));  // a newer report came
  EXPECT_TRUE(f.s->SetAwaitDelivery("p_C", *newer->update, "sent", ""));
  EXPECT_EQ(f.s.Get("p_C").report->delivery, "sent");

  // With the parent gone, a correction is recorded as dropped; a plain report is refused.
  ASSERT_FALSE(f.s->DeletePane("p_P"));
  fix.result = "fixed thrice";
  auto gone = f.Send(fix);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->update);
  EXPECT_EQ(f.s.Get("p_C").report->reason, "parent_gone");
  EXPECT_EQ(f.Send(Report("done", "x")).error(), ErrAwaitNotLinked);
}

TEST(Reports, SummaryIsOneShortLine) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "word" + std::to_string(i) + " \n\t ";
  text += std::string(200, 'x');
  std::string line = OneLine(text, 160);
  EXPECT_EQ(RuneCount(line), 160u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find("  "), std::string::npos);
  EXPECT_EQ(OneLine("  a \x01 b\u200b c  ", 160), "a b c");
  EXPECT_EQ(OneLine("ab cd", 3), "ab");  // no dangling space at the end
}

}  // namespace
}  // namespace rorara::state
