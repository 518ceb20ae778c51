#include <gtest/gtest.h>

#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::StoreAgentTest;

// p_a: a working assignment of scope "card", the person's priority "high" and primary card
// "#3", an agent card "#8" among its other cards, and no parent connection. p_b: connected
// to p_a as its parent, no assignment state.
class StoreAgentUpdateTest : public StoreAgentTest {
 protected:
  void SetUp() override {
    StoreAgentTest::SetUp();
    State s = store_->SnapshotRev().state;
    Pane& a = s.workspaces[0].tabs[0].panes[0];
    AssignmentState as;
    as.state = "working";
    as.next_actor = "self";
    as.cause = "start";
    as.at = 1;
    as.attempt = 1;
    as.assignment = "a";
    as.revision = 3;
    as.scope = "card";
    a.assignment_state = as;
    a.priority = "high";
    a.priority_by = "user";
    a.card = SessionCard{"#3", "user", "2023-11-14T22:13:20Z", true};
    a.cards = {SessionCard{"#8", "agent", "2023-11-14T22:13:20Z", true}};
    Pane& b = s.workspaces[0].tabs[0].panes[1];
    b.conn = PaneConn{"p_a", "session_spawn", 1};
    store_ = Store::FromState(s, folder_ + "/state.json", "/home/u", clock_);
    ASSERT_FALSE(store_->Save());
  }
};

AssignmentUpdate Blocked() { return {.state = "blocked", .wait_reason = "needs a key"}; }

TEST_F(StoreAgentUpdateTest, OneBadPartChangesNothing) {
  auto meta = [](SessionMetaUpdate m) { return std::optional<SessionMetaUpdate>(std::move(m)); };
  std::vector<std::string> many;
  for (int i = 10; i < 31; ++i) many.push_back("#" + std::to_string(i));
  struct Row {
    const char* name;
    std::string pane;
    AgentUpdate update;
    std::string text;
    const Error& sentinel;
  };
  std::vector<Row> rows = {
      {"tag",
       "p_a",
       {.meta = meta({.tag = "later"})},
       "tag is done, question or none: bad request",
       ErrBadRequest},
      {"summary",
       "p_a",
       {.meta = meta({.summary = "one\rtwo"}), .assignment = Blocked()},
       "summary is one line of at most 280 characters: bad request",
       ErrBadRequest},
      {"addressee",
       "p_a",
       {.meta = meta({.tag = "question", .question_for = "person"})},
       "ask is person or parent: bad request",
       ErrBadRequest},
      {"question without its tag",
       "p_a",
       {.meta = meta({.tag = "done", .question = "why?"})},
       "a question and its options go only with the question tag: bad request",
       ErrBadRequest},
      {"seven options",
       "p_a",
       {.meta = meta({.tag = "question",
                      .question = "q",
                      .question_options = {"1", "2", "3", "4", "5", "6", "7"}})},
       "question is at most 1000 characters with options of at most 6 one-line answers of 120 "
       "characters: bad request",
       ErrBadRequest},
      {"priority word",
       "p_a",
       {.meta = meta({.priority = "soon", .by = "agent"})},
       "priority is urgent, high, medium, low or none: bad request",
       ErrBadRequest},
      {"priority setter",
       "p_a",
       {.meta = meta({.priority = ""})},
       "a priority update must say who sets it: bad request",
       ErrBadRequest},
      {"card word",
       "p_a",
       {.card = "12a", .assignment = Blocked()},
       "card must be an Lumetra card number, #<number>: bad request",
       ErrBadRequest},
      {"repeated card",
       "p_a",
       {.cards = std::vector<std::string>{"#5", " 5"}},
       "#5: duplicate",
       ErrBadRequest},
      {"ask parent without one",
       "p_a",
       {.meta = meta({.tag = "question", .question = "?", .question_for = "parent"}),
        .assignment = Blocked()},
       "ask parent needs a session connected to a parent: invalid state",
       ErrInvalidState},
      {"person's priority",
       "p_a",
       {.meta = meta({.priority = "low", .by = "agent"}), .assignment = Blocked()},
       "the person set this session's priority; only they can change or clear it: invalid state",
       ErrInvalidState},
      {"person's card",
       "p_a",
       {.card = "#7", .assignment = Blocked()},
       "the person linked this session's card; only they can change or clear it: invalid state",
       ErrInvalidState},
      {"clearing the person's card",
       "p_a",
       {.card = "", .assignment = Blocked()},
       "the person linked this session's card; only they can change or clear it: invalid state",
       ErrInvalidState},
      {"other card is the primary",
       "p_a",
       {.cards = std::vector<std::string>{"#9", "#3"}, .assignment = Blocked()},
       "#3: duplicate",
       ErrBadRequest},
      {"too many cards",
       "p_a",
       {.cards = many, .assignment = Blocked()},
       "a session has at most 20 other cards: invalid state",
       ErrInvalidState},
      {"end state by update",
       "p_a",
       {.assignment = AssignmentUpdate{.state = "done"}},
       "assignment_state is working, waiting_parent, waiting_input, waiting_dependency, blocked "
       "or idle: bad request",
       ErrBadRequest},
      {"actor",
       "p_a",
       {.assignment = AssignmentUpdate{.state = "waiting_parent", .next_actor = "self"}},
       "next_actor self does not go with assignment_state waiting_parent",
       ErrBadRequest},
      {"parent actor without a parent",
       "p_a",
       {.assignment = AssignmentUpdate{.state = "blocked", .next_actor = "parent"}},
       "assignment_state blocked needs a session connected to a parent",
       ErrInvalidState},
      {"stale revision",
       "p_a",
       {.assignment = AssignmentUpdate{.state = "idle", .assignment = "a", .revision = 2}},
       "revision 2 is older than revision 3 already recorded for this assignment; nothing "
       "changed",
       ErrInvalidState},
      {"narrowed scope",
       "p_a",
       {.assignment = AssignmentUpdate{.scope = "slice"}},
       "this session owns its whole card (scope card), and a session cannot narrow its own scope: "
       "invalid state",
       ErrInvalidState},
      {"waiting for while working",
       "p_a",
       {.assignment = AssignmentUpdate{.state = "working", .waiting_for = WaitingFor{"Ann"}}},
       "waiting_for goes only with assignment_state waiting_input, or blocked with next_actor "
       "person: bad request",
       ErrBadRequest},
      {"waiting for a nameless one",
       "p_a",
       {.assignment = AssignmentUpdate{.state = "blocked", .waiting_for = WaitingFor{"  "}}},
       "waiting_for is not valid: bad request",
       ErrBadRequest},
      {"assignment without a state",
       "p_b",
       {.meta = meta({.summary = "s"}), .assignment = AssignmentUpdate{.state = "working"}},
       "assignment_state needs a session that a parent waits or waited for: invalid state",
       ErrInvalidState},
      {"card on a terminal",
       "p_t",
       {.card = "#4"},
       "pane p_t is not an agent session the daemon drives: invalid state",
       ErrInvalidState},
      {"meta on a terminal",
       "p_t",
       {.meta = meta({.summary = "s"})},
       "only an agent session Kevro runs carries session metadata: invalid state",
       ErrInvalidState},
      {"missing pane",
       "p_x",
       {.meta = meta({.summary = "s"})},
       "no pane p_x: not found",
       ErrNotFound},
  };
  StateSnapshot before = store_->SnapshotRev();
  std::string file = File();
  for (Row& r : rows) {
    r.update.now = 1700000001000;
    auto got = store_->ApplyAgentUpdate(r.pane, r.update);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().text(), r.text) << r.name;
    EXPECT_TRUE(Is(got.error(), r.sentinel)) << r.name;
    StateSnapshot after = store_->SnapshotRev();
    EXPECT_EQ(after.rev, before.rev) << r.name;
    EXPECT_TRUE(after.state == before.state) << r.name;
  }
  EXPECT_EQ(File(), file);
}

TEST_F(StoreAgentUpdateTest, AppliesEveryPartOnce) {
  AgentUpdate u{.meta = SessionMetaUpdate{.tag = "question",
                                          .summary = "on it",
                                          .question = "which key?",
                                          .question_options = {"rsa", "ed25519"}},
                .cards = std::vector<std::string>{"#9", "8"},
                .assignment = AssignmentUpdate{.state = "blocked",
                                               .wait_reason = "needs a key",
                                               .assignment = "a",
                                               .waiting_for = WaitingFor{" Ann "}},
                .now = 1700000001000};
  uint64_t rev = store_->Revision();
  auto got = store_->ApplyAgentUpdate("p_a", u);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->changed);
  ASSERT_EQ(got->cards.size(), 2u);
  EXPECT_EQ(got->cards[0].ref, "#8");
  EXPECT_EQ(got->cards[1].ref, "#9");
  EXPECT_EQ(got->cards[1].set_at, "2023-11-14T22:13:21Z");
  EXPECT_EQ(store_->Revision(), rev + 1);
  Pane p = Get("p_a");
  EXPECT_EQ(p.question, "which key?");
  EXPECT_EQ(p.summary, "on it");
  ASSERT_TRUE(p.assignment_state);
  EXPECT_EQ(p.assignment_state->state, "blocked");
  EXPECT_EQ(p.assignment_state->next_actor, "person");
  EXPECT_EQ(p.assignment_state->revision, 3);  // the same name never lowers the revision
  EXPECT_EQ(p.assignment_state->waiting_for->name, "Ann");
  ASSERT_EQ(p.assignment_state->history.size(), 1u);
  EXPECT_EQ(p.assignment_state->history[0].state, "working");

  // The same update again changes nothing and writes nothing.
  std::string file = File();
  got = store_->ApplyAgentUpdate("p_a", u);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->changed);
  EXPECT_EQ(store_->Revision(), rev + 1);
  EXPECT_EQ(File(), file);
}

TEST_F(StoreAgentUpdateTest, PrimaryCardTakesThePlaceOfAnOtherCard) {
  // p_b holds no person's card: naming one of its other cards makes it primary, and the old
  // primary card takes its place among the others.
  AgentUpdate u{.card = "#5", .cards = std::vector<std::string>{"#6", "#7"}, .now = 1000};
  ASSERT_TRUE(store_->ApplyAgentUpdate("p_b", u).ok());
  ASSERT_TRUE(store_->ApplyAgentUpdate("p_b", {.card = "#7", .now = 2000}).ok());
  Pane p = Get("p_b");
  EXPECT_EQ(p.card->ref, "#7");
  ASSERT_EQ(p.cards.size(), 2u);
  EXPECT_EQ(p.cards[0].ref, "#6");
  EXPECT_EQ(p.cards[1].ref, "#5");
  ASSERT_TRUE(store_->ApplyAgentUpdate("p_b", {.card = "", .now = 3000}).ok());
  EXPECT_FALSE(Get("p_b").card.has_value());
  // Without an assignment state, a waiting-for record lives on the pane itself.
  auto w = store_->ApplyAgentUpdate(
      "p_b", {.assignment = AssignmentUpdate{.waiting_for = WaitingFor{"Bo", 7, "h-1"}}});
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(Get("p_b").waiting_for, (WaitingFor{"Bo", 7, "h-1"}));
  ASSERT_TRUE(
      store_->ApplyAgentUpdate("p_b", {.assignment = AssignmentUpdate{.clear_waiting_for = true}})
          .ok());
  EXPECT_FALSE(Get("p_b").waiting_for.has_value());
}

TEST(StoreAgentWaitingFor, Normalize) {
  std::string name80(80, 'n'), name81(81, 'n');
  struct Row {
    std::string name;
    int64_t user;
    std::string handoff;
    std::optional<std::string> want;  // the normalized name, or invalid
  };
  std::vector<Row> rows = {
      {"  Ann  ", 0, "", "Ann"},
      {"   ", 0, "", std::nullopt},
      {"", 0, "", std::nullopt},
      {name80, 0, "", name80},
      {" " + name80 + " ", 0, "", name80},  // counted after trimming
      {name81, 0, "", std::nullopt},
      {"Zoë Åström", 0, "", "Zoë Åström"},
      {"a\tb", 0, "", std::nullopt},
      {"a\u200bb", 0, "", std::nullopt},    // a format character
      {"a\xc2\x85z", 0, "", std::nullopt},  // a C1 control inside
      {"Ann", -1, "", std::nullopt},
      {"Ann", 12, "h_1-X", "Ann"},
      {"Ann", 0, std::string(64, 'h'), "Ann"},
      {"Ann", 0, std::string(65, 'h'), std::nullopt},
      {"Ann", 0, "h.1", std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = NormalizeWaitingFor(r.name, r.user, r.handoff);
    EXPECT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (got && r.want) {
      EXPECT_EQ(got->name, *r.want);
      EXPECT_EQ(got->lumetra_user_id, r.user);
      EXPECT_EQ(got->handoff_id, r.handoff);
    }
  }
}

TEST_F(StoreAgentUpdateTest, SessionMetaRules) {
  // The person's priority: an agent restating it changes nothing; the person changes it.
  auto r = store_->UpdateSessionMeta("p_a", {.priority = "high", .by = "agent"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ASSERT_TRUE(store_->UpdateSessionMeta("p_a", {.priority = "", .by = "user"}).ok());
  EXPECT_EQ(Get("p_a").priority_by, "");

  // A question of exactly 1000 characters with six options of 120 is accepted.
  std::string q;
  for (int i = 0; i < 1000; ++i) q += "é";
  std::vector<std::string> options(6, std::string(120, 'o'));
  ASSERT_TRUE(store_
                  ->UpdateSessionMeta("p_b", {.tag = "question",
                                              .question = q,
                                              .question_options = options,
                                              .question_for = "parent"})
                  .ok());
  EXPECT_EQ(Get("p_b").question_options.size(), 6u);
  for (SessionMetaUpdate bad : {
           SessionMetaUpdate{.tag = "question", .question = q + "x"},
           SessionMetaUpdate{.tag = "question", .question = "a\u202eb"},
           SessionMetaUpdate{.tag = "question", .question = "q", .question_options = {""}},
           SessionMetaUpdate{.tag = "question", .question_options = {"a"}},
       }) {
    EXPECT_TRUE(Is(store_->UpdateSessionMeta("p_b", bad).error(), ErrBadRequest));
  }
  // The parent's message readdresses the question to the person; the person's clears it.
  EXPECT_FALSE(store_->ClearQuestionForOnParentSend("p_b", "p_t"));
  EXPECT_TRUE(store_->ClearQuestionForOnParentSend("p_b", "p_a"));
  Pane b = Get("p_b");
  EXPECT_EQ(b.question_for, "");
  EXPECT_EQ(b.tag, "question");
  EXPECT_TRUE(store_->ClearQuestionOnUserMessage("p_b"));
  b = Get("p_b");
  EXPECT_EQ(b.tag, "");
  EXPECT_EQ(b.question, "");
  EXPECT_FALSE(store_->ClearQuestionOnUserMessage("p_b"));

  // "done" on a pane with an open question takes the question away.
  ASSERT_TRUE(store_->UpdateSessionMeta("p_b", {.tag = "question", .question = "?"}).ok());
  ASSERT_TRUE(store_->UpdateSessionMeta("p_b", {.tag = "done"}).ok());
  EXPECT_EQ(Get("p_b").question, "");
}

}  // namespace
}  // namespace rorara::state
