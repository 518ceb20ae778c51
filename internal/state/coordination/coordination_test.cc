// Blockers, links, the cycle rule, succession, hand-offs and pins through the store, and the
// claims under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::AgentPane;
using testing::JSON;
using testing::OneTabModel;
using testing::TestStore;

BlockCompose Releaser() {
  return [](const std::vector<BlockResult>&) -> std::optional<HeldPrompt> {
    HeldPrompt h;
    h.id = "q_3";
    h.text = "released";
    h.origin = "resume";
    return h;
  };
}

// ---- Blockers -------------------------------------------------------------------------------

TEST(Blockers, AddArmRemove) {
  State m = OneTabModel({AgentPane("p_D"), AgentPane("p_B"), AgentPane("p_S"), AgentPane("p_O")});
  auto& panes = m.workspaces[0].tabs[0].panes;
  panes[2].settled = true;
  panes[3].agent->observed = true;
  TestStore s(m);
  EXPECT_EQ(s->AddBlocker("p_D", "p_D", "agent", true, s.clock.Now()).error(), ErrBlockSelf);
  EXPECT_EQ(s->AddBlocker("p_O", "p_B", "agent", true, s.clock.Now()).error().text(),
            "pane p_O is not a Claude or Codex session Kevro runs");
  auto add = s->AddBlocker("p_D", "p_B", "agent", /*turn_running=*/true, s.clock.Now());
  ASSERT_TRUE(add.ok()) << add.error().text();
  EXPECT_FALSE(add->settled);
  EXPECT_EQ(add->title, "title of p_B");
  EXPECT_EQ(s.Get("p_D").block_hold, "pending");
  EXPECT_EQ(s->AddBlocker("p_D", "p_B", "agent", true, s.clock.Now()).error().text(),
            "this session is already blocked by the session in pane p_B");
  auto settled = s->AddBlocker("p_D", "p_S", "robot", true, s.clock.Now());
  ASSERT_TRUE(settled.ok());
  EXPECT_TRUE(settled->settled);
  Pane d = s.Get("p_D");
  EXPECT_EQ(d.blocked_by[1].state, "released");
  EXPECT_EQ(d.blocked_by[1].by, "user");
  ASSERT_TRUE(s->AddBlocker("p_D", "p_O", "user", true, s.clock.Now()).ok());  // observed may block

  EXPECT_TRUE(s->ArmBlockHold("p_D"));
  EXPECT_FALSE(s->ArmBlockHold("p_D"));
  EXPECT_EQ(s.Get("p_D").block_hold, "holding");
  EXPECT_EQ(s->BlockHeldSessions(), std::vector<std::string>{"p_D"});
  EXPECT_EQ(s->RemoveBlocker("p_D", "p_O", /*by_agent=*/true).error(), ErrBlockUserOwned);
  EXPECT_EQ(s->RemoveBlocker("p_D", "p_X", false).error().text(),
            "this session is not blocked by the session in pane p_X");
  EXPECT_TRUE(*s->RemoveBlocker("p_D", "p_O", false));
  EXPECT_TRUE(*s->RemoveBlocker("p_D", "p_B", true));
  EXPECT_FALSE(*s->RemoveBlocker("p_D", "p_S", false));
  d = s.Get("p_D");
  EXPECT_TRUE(d.blocked_by.empty());
  EXPECT_EQ(d.block_hold, "holding");  // a holding hold stays and releases with no results
  auto claim = s->ClaimBlockRelease("p_D", Releaser());
  ASSERT_TRUE(claim.ok() && *claim);
  EXPECT_TRUE((*claim)->results.empty());
  EXPECT_EQ(s.Get("p_D").agent->held.back().id, "q_3");

  // Removing the last pending blocker while the turn still runs clears the hold.
  ASSERT_TRUE(s->AddBlocker("p_D", "p_B", "agent", true, s.clock.Now()).ok());
  EXPECT_EQ(s.Get("p_D").block_hold, "pending");
  ASSERT_TRUE(s->RemoveBlocker("p_D", "p_B", true).ok());
  EXPECT_EQ(s.Get("p_D").block_hold, "");
}

TEST(Blockers, CapSubSessionsAndReadiness) {
  std::vector<Pane> panes{AgentPane("p_D"), AgentPane("p_C")};
  for (int i = 0; i < 16; ++i) panes.push_back(AgentPane("p_" + std::to_string(i)));
  panes[1].awaited_by = "p_D";
  TestStore s(OneTabModel(panes));
  EXPECT_EQ(s->CheckBlocker("p_D", "p_C").error().text(),
            "the session in pane p_C is already a sub-session of this session; a session cannot "
            "be both a sub-session and a blocker of the same session");
  EXPECT_EQ(s->CheckBlocker("p_C", "p_D").error().text(),
            "the session in pane p_D already waits for this session, directly or through other "
            "sessions; blocking on it would be a cycle");
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(s->AddBlocker("p_D", "p_" + std::to_string(i), "agent", false, s.clock.Now()).ok());
  }
  EXPECT_EQ(s->AddBlocker("p_D", "p_C", "agent", false, s.clock.Now()).error().text(),
            "the session in pane p_C is already a sub-session of this session; a session cannot "
            "be both a sub-session and a blocker of the same session");
  std::vector<Pane> more = panes;
  more[1].awaited_by.clear();
  TestStore s2(OneTabModel(more));
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(
        s2->AddBlocker("p_D", "p_" + std::to_string(i), "agent", false, s2.clock.Now()).ok());
  }
  EXPECT_EQ(s2->AddBlocker("p_D", "p_C", "agent", false, s2.clock.Now()).error(), ErrBlockCap);
  EXPECT_EQ(ErrBlockCap.text(),
            "this session already lists 16 blocking sessions; remove one first");

  // Ready only when every pending blocker is settled, not snoozed, and still there.
  struct Case {
    std::string name;
    std::function<void(Pane& dependent, Pane& blocker)> change;
    bool ready;
  };
  std::vector<Case> cases = {
      {"settled", [](Pane&, Pane&) {}, true},
      {"snoozed", [](Pane&, Pane& b) { b.snoozed_until = 5; }, false},
      {"not settled", [](Pane&, Pane& b) { b.settled = false; }, false},
      {"blocker gone", [](Pane&, Pane& b) { b.id = "p_elsewhere"; }, false},
      {"dependent exited", [](Pane& d, Pane&) { d.status = "exited"; }, false},
      {"hold only pending", [](Pane& d, Pane&) { d.block_hold = "pending"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State m = OneTabModel({AgentPane("p_D"), AgentPane("p_B")});
    Pane& dep = m.workspaces[0].tabs[0].panes[0];
    Pane& blocker = m.workspaces[0].tabs[0].panes[1];
    dep.blocked_by = {Blocker{"p_B", "b", "agent", 1, "pending"}};
    dep.block_hold = "holding";
    blocker.settled = true;
    blocker.report = ChildReport{};
    blocker.report->status = "done";
    blocker.report->summary = "shipped";
    c.change(dep, blocker);
    TestStore t(m);
    EXPECT_EQ(t->BlockReleaseReady("p_D"), c.ready);
    auto claim = t->ClaimBlockRelease("p_D", Releaser());
    ASSERT_TRUE(claim.ok());
    ASSERT_EQ(claim->has_value(), c.ready);
    if (!c.ready) continue;
    ASSERT_EQ((*claim)->results.size(), 1u);
    EXPECT_EQ((*claim)->results[0].report_summary, "shipped");
    Pane after = t.Get("p_D");
    EXPECT_EQ(after.blocked_by[0].state, "released");
    EXPECT_EQ(after.block_hold, "");
    EXPECT_FALSE(*t->ClaimBlockRelease("p_D", Releaser()));
  }
}

// ---- Links and the cycle rule ----------------------------------------------------------------

TEST(Links, ConnectDisconnectAndFamily) {
  State m = OneTabModel({AgentPane("p_A"), AgentPane("p_B"), AgentPane("p_C"), AgentPane("p_O")});
  m.workspaces[0].tabs[0].panes[3].agent->observed = true;
  TestStore s(m);
  EXPECT_EQ(s->ConnectLink("p_A", "p_A", "user").error().text(),
            "a session cannot be connected to itself");
  EXPECT_EQ(s->ConnectLink("p_O", "p_A", "user").error().text(),
            "pane p_O is not a Claude or Codex session Kevro runs");
  ASSERT_FALSE(*s->ConnectLink("p_B", "p_A", "session_connect"));
  uint64_t rev = s->Revision();
  EXPECT_TRUE(*s->ConnectLink("p_B", "p_A", "user"));
  EXPECT_EQ(s->Revision(), rev);
  EXPECT_EQ(s->ConnectLink("p_B", "p_C", "user").error().text(),
            "the session in pane p_B is already a sub-session of the session in pane p_A; a "
            "session has one connected parent, so disconnect it there first");
  EXPECT_EQ(s->ConnectLink("p_A", "p_B", "user").error().text(),
            "the session in pane p_A is connected above the session in pane p_B, directly or "
            "through other sessions; connecting it below would form a cycle");
  auto between = s->ConnectionBetween("p_A", "p_B");
  ASSERT_TRUE(between);
  EXPECT_EQ(between->child, "p_B");
  EXPECT_EQ(between->parent, "p_A");
  EXPECT_FALSE(s->ConnectionBetween("p_A", "p_C"));
  ASSERT_FALSE(*s->ConnectLink("p_C", "p_A", "weird"));
  State snap = s.Snapshot();
  EXPECT_EQ(
      JSON(testing::FindIn(snap, "p_A")->links),
      R"({"children":[{"pane_id":"p_B","by":"session_connect"},{"pane_id":"p_C","by":"user"}]})");

  // A disconnect moves an assignment that waited for the parent to the person and cuts the
  // link to that parent.
  State m2 = OneTabModel({AgentPane("p_P"), AgentPane("p_C"), AgentPane("p_D")});
  Pane& c = m2.workspaces[0].tabs[0].panes[1];
  c.conn = PaneConn{"p_P", "session_spawn", 1};
  c.linked_to = "p_P";
  c.question_for = "parent";
  AssignmentState blocked = StartAssignment(nullptr, 1, "", 1);
  AssignmentEntry e = blocked;
  e.state = "blocked";
  e.next_actor = "parent";
  e.wait_reason = "need a key";
  c.assignment_state = NextAssignment(blocked, e);
  m2.workspaces[0].tabs[0].panes[2].linked_to = "p_P";
  TestStore s2(m2);
  EXPECT_EQ(s2->LinkedRelation("p_C", "p_D"), "linked");
  EXPECT_EQ(s2->LinkedRelation("p_C", "p_P"), "parent");
  EXPECT_EQ(s2->LinkedRelation("p_P", "p_C"), "child");
  EXPECT_TRUE(*s2->DisconnectLink("p_C", "p_D"));
  ASSERT_FALSE(*s2->DisconnectLink("p_C", "p_P"));
  Pane after = s2.Get("p_C");
  EXPECT_FALSE(after.conn);
  EXPECT_EQ(after.question_for, "");
  EXPECT_EQ(after.linked_to, "");
  EXPECT_EQ(after.assignment_state->state, "waiting_input");
  EXPECT_EQ(after.assignment_state->next_actor, "person");
  EXPECT_EQ(after.assignment_state->cause, "disconnected");
  EXPECT_EQ(after.assignment_state->wait_reason, "need a key");
  EXPECT_EQ(s2->LinkedRelation("p_C", "p_D"), "");

  State m3 = OneTabModel({AgentPane("p_P"), AgentPane("p_C")});
  m3.workspaces[0].tabs[0].panes[1].conn = PaneConn{"p_P", "session_spawn", 1};
  m3.workspaces[0].tabs[0].panes[1].awaited_by = "p_P";
  TestStore s3(m3);
  EXPECT_EQ(s3->DisconnectLink("p_C", "p_P").error().text(),
            "the session in pane p_C is still waited for by the session in pane p_P; end the wait "
            "first");
}

// P awaits A, A is blocked by B and C is connected below B: one chain P -> A -> B -> C in which
// each session waits for the next. Nothing at its end may wait for P, in any of the three ways.
TEST(Cycles, AnyMixOfAwaitsBlockersAndConnections) {
  State m = OneTabModel({AgentPane("p_P"), AgentPane("p_A"), AgentPane("p_B"), AgentPane("p_C")});
  auto& panes = m.workspaces[0].tabs[0].panes;
  panes[0].awaiting =
      Await{"holding", {AwaitChild{.pane_id = "p_A", .status = "running", .attempt = 1}}};
  panes[1].awaited_by = "p_P";
  panes[1].blocked_by = {Blocker{"p_B", "b", "agent", 1, "pending"}};
  panes[1].block_hold = "holding";
  panes[3].conn = PaneConn{"p_B", "session_connect", 1};
  TestStore s(m);
  State before = s.Snapshot();
  EXPECT_EQ(s->AttachAwaitUndoable("p_C", "p_P", false, "user").error().text(),
            "the session in pane p_P already waits for this session, directly or through other "
            "sessions; waiting for it would be a cycle");
  EXPECT_EQ(s->ConnectLink("p_P", "p_C", "user").error().text(),
            "the session in pane p_P is connected above the session in pane p_C, directly or "
            "through other sessions; connecting it below would form a cycle");
  EXPECT_EQ(s->AddBlocker("p_C", "p_P", "agent", false, s.clock.Now()).error().text(),
            "the session in pane p_P already waits for this session, directly or through other "
            "sessions; blocking on it would be a cycle");
  EXPECT_EQ(s.Snapshot(), before);
  // The same relations the other way round close no cycle.
  EXPECT_TRUE(s->CheckAttachAwait("p_B", "p_C").ok());
  EXPECT_TRUE(s->CheckBlocker("p_P", "p_C").ok());
}

TEST(Cycles, ConnectionChainsDeeperThan64CountAsCycles) {
  std::vector<Pane> panes;
  for (int i = 0; i <= 64; ++i) {
    panes.push_back(AgentPane("p_" + std::to_string(i)));
    if (i > 0) panes.back().conn = PaneConn{"p_" + std::to_string(i - 1), "user", i};
  }
  panes.push_back(AgentPane("p_X"));
  TestStore s(OneTabModel(panes));
  // p_63 has 63 connected ancestors, p_64 has 64: a 65th connection is refused.
  EXPECT_TRUE(s->CheckConnectLink("p_X", "p_63").ok());
  EXPECT_EQ(s->ConnectLink("p_X", "p_64", "user").error().text(),
            "the session in pane p_X is connected above the session in pane p_64, directly or "
            "through other sessions; connecting it below would form a cycle");
  EXPECT_FALSE(s->CheckAttachAwait("p_64", "p_X").ok());
  ASSERT_TRUE(s->ConnectLink("p_X", "p_63", "user").ok());
}

// ---- Succession -----------------------------------------------------------------------------

State SuccessionModel() {
  State m = OneTabModel(
      {AgentPane("p_S"), AgentPane("p_X"), AgentPane("p_Z"), AgentPane("p_P"), AgentPane("p_K")});
  Tab& tab = m.workspaces[0].tabs[0];
  tab.session_receipts.push_back(
      SessionReceipt{.operation = "spawn", .caller = "p_S", .pane_id = "p_X", .completed = true});
  return m;
}

Pane& In(State& m, std::string_view id) { return const_cast<Pane&>(*testing::FindIn(m, id)); }

TEST(Succession, Checks) {
  struct Case {
    std::string name;
    std::function<void(State&)> change;
    std::string error;  // empty: allowed
    bool already = false;
    std::string source = "p_S", successor = "p_X";
  };
  std::vector<Case> cases = {
      {"same session", nullptr, "a session cannot succeed itself", false, "p_S", "p_S"},
      {"missing source", nullptr, "no pane p_nope: not found", false, "p_nope", "p_X"},
      {"missing successor", nullptr, "no pane p_nope: not found", false, "p_S", "p_nope"},
      {"source not driven", [](State& m) { In(m, "p_S").agent->observed = true; },
       "pane p_S is not a Claude or Codex session Kevro runs"},
      {"successor not an agent", [](State& m) { In(m, "p_X").agent.reset(); },
       "pane p_X is not a Claude or Codex session Kevro runs"},
      {"already", [](State& m) { In(m, "p_S").succeeded_by = "p_X"; }, "", true},
      {"source succeeded", [](State& m) { In(m, "p_S").succeeded_by = "p_Z"; },
       "this session already handed its place to the session in pane p_Z"},
      {"successor continues another", [](State& m) { In(m, "p_X").succeeds = "p_Z"; },
       "the session in pane p_X already continues the session in pane p_Z"},
      {"successor succeeded", [](State& m) { In(m, "p_X").succeeded_by = "p_Z"; },
       "the session in pane p_X already handed its own place to the session in pane p_Z"},
      {"not spawned",
       [](State& m) { m.workspaces[0].tabs[0].session_receipts[0].completed = false; },
       "pane p_X was not started by this session with session_spawn; only a session this one "
       "started can take its place"},
      {"successor not running", [](State& m) { In(m, "p_X").status = "exited"; },
       "the session in pane p_X is not running; only a running or idle successor can take this "
       "session's place"},
      {"successor awaited", [](State& m) { In(m, "p_X").awaited_by = "p_S"; },
       "the session in pane p_X is waited for by the session in pane p_S; start a successor "
       "without await"},
      {"successor connected",
       [](State& m) {
         In(m, "p_X").conn = PaneConn{"p_Z", "user", 1};
       },
       "the session in pane p_X is already a sub-session of the session in pane p_Z; a successor "
       "takes this session's parent, so it cannot have one"},
      {"both wait",
       [](State& m) {
         In(m, "p_S").awaiting =
             Await{"holding", {AwaitChild{.pane_id = "p_K", .status = "running"}}};
         In(m, "p_X").awaiting =
             Await{"holding", {AwaitChild{.pane_id = "p_Z", .status = "running"}}};
       },
       "the session in pane p_X already waits for sessions of its own, so it cannot also take "
       "over what this session waits for"},
      {"messages pending",
       [](State& m) { In(m, "p_S").agent->held.push_back(HeldPrompt{.id = "q_1"}); },
       "this session has messages waiting in its queue; let them arrive, then hand over"},
      {"cycle",
       [](State& m) {
         In(m, "p_S").conn = PaneConn{"p_P", "user", 1};
         In(m, "p_P").awaited_by = "p_X";
       },
       "the session in pane p_X sits above this session, directly or through other sessions; "
       "taking this session's place would be a cycle"},
      {"allowed", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State m = SuccessionModel();
    if (c.change) c.change(m);
    TestStore s(m);
    auto check = s->CheckSucceed(c.source, c.successor);
    if (!c.error.empty()) {
      ASSERT_FALSE(check.ok());
      EXPECT_EQ(check.error().text(), c.error);
      EXPECT_EQ(s->Succeed(c.source, c.successor, false).error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(check.ok()) << check.error().text();
    EXPECT_EQ(check->already, c.already);
  }
}

TEST(Succession, MovesThePlaceAndAFailedSavePutsEverythingBack) {
  State m = SuccessionModel();
  Pane& src = In(m, "p_S");
  src.conn = PaneConn{"p_P", "session_spawn", 1};
  src.linked_to = "p_P";
  src.awaited_by = "p_P";
  src.question_for = "parent";
  src.report = ChildReport{};
  src.report->parent_id = "p_P";
  src.report->status = "done";
  src.assignment_state = StartAssignment(nullptr, 1, "card", 1);
  src.awaiting =
      Await{"holding", {AwaitChild{.pane_id = "p_K", .status = "running", .attempt = 1}}};
  In(m, "p_P").awaiting = Await{
      "holding", {AwaitChild{.pane_id = "p_S", .title = "old", .status = "running", .attempt = 3}}};
  Pane& kid = In(m, "p_K");
  kid.awaited_by = "p_S";
  kid.conn = PaneConn{"p_S", "session_spawn", 2};
  kid.linked_to = "p_S";
  kid.report = ChildReport{};
  kid.report->parent_id = "p_S";
  In(m, "p_X").title = "successor";

  TestStore failing(m, /*failing=*/true);
  State before = failing.Snapshot();
  uint64_t rev = failing->Revision();
  auto failed = failing->Succeed("p_S", "p_X", true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failing.Snapshot(), before);
  EXPECT_EQ(failing->Revision(), rev);

  TestStore s(m);
  auto preview = s->CheckSucceed("p_S", "p_X");
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->succession, (Succession{"p_S", "p_X", "p_P", "p_P", {"p_K"}, "", {}, 1}));
  auto done = s->Succeed("p_S", "p_X", /*successor_turn_running=*/true);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(done->succession, preview->succession);
  Pane x = s.Get("p_X");
  Pane source = s.Get("p_S");
  EXPECT_EQ(x.conn->parent, "p_P");
  EXPECT_EQ(x.linked_to, "p_P");
  EXPECT_EQ(x.awaited_by, "p_P");
  EXPECT_EQ(x.report->parent_id, "p_P");
  EXPECT_FALSE(x.report->sealed);
  EXPECT_TRUE(source.report->sealed);
  EXPECT_EQ(x.assignment_state->scope, "card");
  EXPECT_FALSE(source.assignment_state);
  EXPECT_FALSE(source.conn);
  EXPECT_EQ(source.awaited_by, "");
  EXPECT_EQ(source.question_for, "");
  EXPECT_EQ(x.awaiting->state, "pending");
  EXPECT_FALSE(source.awaiting);
  AwaitChild entry = s.Get("p_P").awaiting->children[0];
  EXPECT_EQ(entry.pane_id, "p_X");
  EXPECT_EQ(entry.title, "successor");
  EXPECT_EQ(entry.attempt, 3);
  Pane k = s.Get("p_K");
  EXPECT_EQ(k.awaited_by, "p_X");
  EXPECT_EQ(k.conn->parent, "p_X");
  EXPECT_EQ(k.linked_to, "p_X");
  EXPECT_EQ(k.report->parent_id, "p_X");
  EXPECT_EQ(s->SuccessorOf("p_S"), "p_X");
  EXPECT_EQ(s->SuccessorOf("p_nope"), "");
  State snap = s.Snapshot();
  EXPECT_EQ(JSON(testing::FindIn(snap, "p_S")->links), R"({"succeeded_by":"p_X"})");
  uint64_t after = s->Revision();
  auto again = s->Succeed("p_S", "p_X", true);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->already);
  EXPECT_EQ(s->Revision(), after);
}

// ---- Hand-offs ------------------------------------------------------------------------------

TEST(Handoffs, WriteEditBuildAndContinue) {
  State m = OneTabModel({AgentPane("p_A"), testing::TerminalPane("p_T")});
  TestStore s(m);
  EXPECT_EQ(s->BeginHandoff("p_T").text(), "pane p_T is not an agent pane: bad request");
  ASSERT_FALSE(s->BeginHandoff("p_A"));
  EXPECT_TRUE(s->HandoffWriting("p_A"));
  std::string reply = "  " + std::string(32767, 'a') + "\xC3\xA9" + "tail ";
  EXPECT_TRUE(s->FinishHandoff("p_A", reply, true, s.clock.Now()));
  Pane a = s.Get("p_A");
  EXPECT_EQ(a.handoff->state, "ready");
  EXPECT_EQ(a.handoff->bytes, 32767);
  EXPECT_EQ(JSON(a.handoff), R"({"state":"ready","bytes":32767,"written_at":1700000000000})");
  EXPECT_FALSE(s->FinishHandoff("p_A", "x", true, s.clock.Now()));

  EXPECT_EQ(s->SetHandoffText("p_A", std::string(32769, ' '), s.clock.Now()).text(),
            "text must be 1 to 32768 bytes: bad request");
  EXPECT_EQ(s->SetHandoffText("p_A", "   ", s.clock.Now()).text(),
            "text must not be blank: bad request");
  EXPECT_EQ(s->StoreBuiltHandoff("p_A", "built", 1, s.clock.Now()).text(),
            "pane p_A already has a handoff ready: invalid state");
  ASSERT_FALSE(s->SetHandoffText("p_A", " edited ", s.clock.Now()));
  auto text = s->HandoffText("p_A");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->text, "edited");

  State m2 = OneTabModel({AgentPane("p_B")});
  TestStore s2(m2);
  ASSERT_FALSE(s2->StoreBuiltHandoff("p_B", " built ", 2, s2.clock.Now()));
  ASSERT_FALSE(s2->SetHandoffContinuedIn("p_B", "p_N"));
  EXPECT_FALSE(s2->BuiltHandoffStale("p_B"));
  ASSERT_FALSE(s2->StoreBuiltHandoff("p_B", "rebuilt", 3, s2.clock.Now()));
  EXPECT_EQ(s2.Get("p_B").handoff->continued_in, "");
  EXPECT_EQ(s2->TabNameForPane("p_B"), (std::pair<std::string, bool>{"t", true}));
  EXPECT_EQ(s2->HandoffText("p_nope").error().text(), "no pane p_nope: not found");

  // Begin refuses a busy session and one with queued prompts.
  State m3 = OneTabModel({AgentPane("p_C")});
  m3.workspaces[0].tabs[0].panes[0].agent->queued.push_back(QueuedPrompt{.id = "q_1"});
  TestStore s3(m3);
  EXPECT_EQ(s3->BeginHandoff("p_C").text(),
            "the session in pane p_C has prompts queued: invalid state");
}

// ---- Pins -----------------------------------------------------------------------------------

Pin MessagePin(std::string id, int64_t at, std::string text = "") {
  return Pin{.message_id = std::move(id),
             .role = "assistant",
             .at = at,
             .pinned_at = at,
             .text = std::move(text)};
}

TEST(Pins, CapCutAndOrder) {
  TestStore s(OneTabModel({AgentPane("p_A")}));
  EXPECT_EQ(s->SetPin("p_A", true, MessagePin("bad id", 1)).second.text(),
            "message_id must be a message id and role user or assistant: bad request");
  for (int i = 0; i < 20; ++i) {
    auto [changed, err] = s->SetPin("p_A", true, MessagePin("m" + std::to_string(i), 20 - i));
    ASSERT_TRUE(changed);
    ASSERT_FALSE(err);
  }
  auto [refused, cap] = s->SetPin("p_A", true, MessagePin("m20", 1));
  EXPECT_FALSE(refused);
  EXPECT_EQ(cap.text(),
            "a session holds at most 20 pinned messages; unpin one first: invalid state");
  // Re-pinning one of the 20 fills its text.
  std::string long_text = std::string(32767, 'w') + "\xC3\xA9" + " end";
  auto [filled, ferr] = s->SetPin("p_A", true, MessagePin("m3", 99, long_text));
  EXPECT_TRUE(filled);
  Pane a = s.Get("p_A");
  EXPECT_EQ(a.pins.front().message_id, "m19");  // sorted by message time
  const Pin& m3 = *std::find_if(a.pins.begin(), a.pins.end(),
                                [](const Pin& p) { return p.message_id == "m3"; });
  EXPECT_EQ(m3.at, 17);               // the first pin's times stay
  EXPECT_EQ(m3.text.size(), 32767u);  // cut before the character that crosses the limit
  EXPECT_TRUE(m3.text_cut);
  EXPECT_EQ(m3.preview.size(), 240u);
  EXPECT_FALSE(s->SetPin("p_A", true, MessagePin("m3", 99, "other")).first);
  auto text = s->PinText("p_A", "m3");
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->cut);
  EXPECT_EQ(s->PinText("p_A", "m20").error().text(), "message m20 is not pinned: not found");
  auto lookup = [](const std::string& id) { return id == "m5" ? std::string("found\ttext") : ""; };
  auto [fill, fill_err] = s->FillPinTexts("p_A", lookup);
  EXPECT_TRUE(fill);
  EXPECT_FALSE(fill_err);
  EXPECT_EQ(s->PinText("p_A", "m5")->text, "found\ttext");
  EXPECT_FALSE(s->FillPinTexts("p_A", [](const std::string&) { return std::string(); }).first);
  for (int i = 0; i < 20; ++i) s->SetPin("p_A", false, MessagePin("m" + std::to_string(i), 0));
  EXPECT_EQ(JSON(s.Get("p_A")).find("\"pins\""), std::string::npos);
}

TEST(FinalPins, RequestAndResolve) {
  TestStore s(OneTabModel({AgentPane("p_A"), testing::TerminalPane("p_T")}));
  EXPECT_EQ(s->RequestFinalPin("p_A", 0).second.text(),
            "a final pin needs its request time: bad request");
  EXPECT_EQ(s->RequestFinalPin("p_T", 5).second.text(), "pins are for agent sessions: bad request");
  uint64_t rev = s->Revision();
  auto [first, err] = s->RequestFinalPin("p_A", 1000);
  ASSERT_FALSE(err);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires_at, 1000 + 3600000);
  EXPECT_EQ(s->Revision(), rev);  // clients never see the record
  // A second request within the hour returns the same record and writes nothing.
  std::filesystem::remove(s.path);
  auto [same, err2] = s->RequestFinalPin("p_A", 3600999);
  EXPECT_EQ(same, first);
  EXPECT_FALSE(std::filesystem::exists(s.path));
  auto [next, err3] = s->RequestFinalPin("p_A", 3601000);  // at expires_at: replaced
  ASSERT_TRUE(next);
  EXPECT_EQ(next->requested_at, 3601000);
  EXPECT_TRUE(std::filesystem::exists(s.path));

  FinalPin saved{.state = "saved", .requested_at = 3601000, .message_id = ""};
  EXPECT_EQ(s->ResolveFinalPin("p_A", 3601000, saved).text(),
            "a final pin resolves as saved or dropped: bad request");
  FinalPin dropped{.state = "dropped", .reason = "no_reply", .requested_at = 3601000};
  EXPECT_FALSE(s->ResolveFinalPin("p_A", 1000, dropped));  // the replaced request: nothing
  EXPECT_EQ(s->FinalPinOf("p_A")->state, "pending");
  EXPECT_FALSE(s->ResolveFinalPin("p_A", 3601000, dropped));
  EXPECT_EQ(s->FinalPinOf("p_A"), dropped);
  EXPECT_EQ(s->Revision(), rev);
}

// ---- Claims under concurrency ----------------------------------------------------------------

TEST(Claims, ExactlyOneOfSixteenRacersWins) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 8; ++round) {
    State m = OneTabModel({AgentPane("p_P"), AgentPane("p_C"), AgentPane("p_D"), AgentPane("p_B")});
    auto& panes = m.workspaces[0].tabs[0].panes;
    panes[0].awaiting =
        Await{"holding", {AwaitChild{.pane_id = "p_C", .status = "done", .attempt = 1}}};
    panes[2].blocked_by = {Blocker{"p_B", "b", "agent", 1, "pending"}};
    panes[2].block_hold = "holding";
    panes[3].settled = true;
    TestStore s(m);
    std::atomic<int> resumes{0}, releases{0}, errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto compose = [i](const std::vector<AwaitResult>&) -> std::optional<HeldPrompt> {
          return HeldPrompt{.id = "q_" + std::to_string(i), .text = "resume"};
        };
        auto claim = s->ClaimAwaitResume("p_P", compose);
        auto release = s->ClaimBlockRelease("p_D", Releaser());
        if (!claim.ok() || !release.ok()) ++errors;
        if (claim.ok() && *claim) ++resumes;
        if (release.ok() && *release) ++releases;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(resumes.load(), 1);
    EXPECT_EQ(releases.load(), 1);
    EXPECT_EQ(s.Get("p_P").agent->held.size(), 1u);
    EXPECT_EQ(s.Get("p_D").agent->held.size(), 1u);
  }
}

}  // namespace
}  // namespace rorara::state
