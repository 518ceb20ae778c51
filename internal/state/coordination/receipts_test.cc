// Session tabs and their receipts through the store: unique names, the caller-moved and
// check refusals that leave no tab, the lookup of a spawn whose pane left, completion, the
// hand-off delivery by digest, and a failed save that keeps nothing.
#include <gtest/gtest.h>

#include "internal/base/ids.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/coordination/session_receipts.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::AgentPane;
using testing::OneTabModel;
using testing::TestStore;

SessionReceipt Spawn(std::string key, std::string handoff = "do X") {
  SessionReceipt r;
  r.operation = "spawn";
  r.caller = "p_P";
  r.key = std::move(key);
  r.digest = "d";
  r.source = "w_1";
  r.destination = "w_1";
  r.handoff_digest = Sha256Hex(handoff);
  return r;
}

PaneSpec AgentSpec() {
  PaneSpec spec;
  spec.kind = std::string(kKindAgent);
  spec.agent = AgentPane("x").agent;
  return spec;
}

TEST(SessionReceipts, TabsAreNamedUniquelyAndRefusalsLeaveNoTab) {
  TestStore s(OneTabModel({AgentPane("p_P")}));
  auto first = s->CreateSessionTabUnique("w_1", "t", 80, Spawn(""), nullptr);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->name, "t (2)");
  EXPECT_EQ(first->name_source, "automatic");
  EXPECT_FALSE(first->auto_name);

  auto refused = [](const Workspace&) { return Errorf("changed: {}", ErrInvalidState); };
  EXPECT_EQ(s->CreateSessionTabUnique("w_1", "x", 80, Spawn(""), refused).error().text(),
            "changed: invalid state");
  // The caller is compared with the receipt's source only when a check is given.
  SessionReceipt moved = Spawn("");
  moved.source = "w_other";
  EXPECT_EQ(s->CreateSessionTabUnique("w_1", "x", 80, moved, [](const Workspace&) {
               return Error{};
             }).error().text(),
            "calling pane changed workspace: invalid state");
  EXPECT_TRUE(s->CreateSessionTabUnique("w_1", "x", 80, moved, nullptr).ok());
  EXPECT_TRUE(Is(s->CreateSessionTabUnique("w_9", "x", 80, Spawn(""), nullptr).error(),
                 ErrNotFound));
  EXPECT_EQ(s.Snapshot().workspaces[0].tabs.size(), 3u);
}

TEST(SessionReceipts, APaneTakesItsTabsReceiptAndCompletionAndDeliveryFollow) {
  TestStore s(OneTabModel({AgentPane("p_P")}));
  auto tab = s->CreateSessionTabUnique("w_1", "Child", 80, Spawn("k1"), nullptr);
  ASSERT_TRUE(tab.ok());
  auto pane = s->CreatePane(tab->id, AgentSpec());
  ASSERT_TRUE(pane.ok()) << pane.error().text();
  auto [r, found] = s->SpawnReceiptForPane(pane->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(r.pane_id, pane->id);
  EXPECT_FALSE(r.completed);

  FoundReceipt f = s->FindSessionReceipt("spawn", "p_P", "k1");
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.tab.id, tab->id);
  EXPECT_EQ(f.workspace.id, "w_1");
  EXPECT_FALSE(s->FindSessionReceipt("spawn", "p_P", "k2").found);
  EXPECT_FALSE(s->FindSessionReceipt("spawn", "p_X", "k1").found);

  ASSERT_FALSE(s->CompleteSessionSpawn(tab->id, pane->id));
  // Another text than the hand-off changes nothing; the hand-off marks it delivered once.
  ASSERT_FALSE(s->RecordSessionHandoffDelivery(pane->id, "something else"));
  EXPECT_FALSE(s->SpawnReceiptForPane(pane->id).first.handoff_delivered);
  ASSERT_FALSE(s->RecordSessionHandoffDelivery(pane->id, "do X"));
  EXPECT_TRUE(s->SpawnReceiptForPane(pane->id).first.handoff_delivered);
  EXPECT_TRUE(s->SpawnReceiptForPane(pane->id).first.completed);
  EXPECT_FALSE(s->RecordSessionHandoffDelivery("p_none", "do X"));
  EXPECT_EQ(s->SessionReceiptCountForPane(pane->id), std::pair(1, true));

  // A completed spawn whose pane left its tab may be carried out again.
  ASSERT_FALSE(s->DeletePane(pane->id));
  EXPECT_FALSE(s->FindSessionReceipt("spawn", "p_P", "k1").found);
}

TEST(SessionReceipts, AFailedSaveKeepsNoTab) {
  TestStore s(OneTabModel({AgentPane("p_P")}), true);
  EXPECT_TRUE(s->CreateSessionTabUnique("w_1", "x", 80, Spawn(""), nullptr).error());
  s.Heal();
  EXPECT_EQ(s.Snapshot().workspaces[0].tabs.size(), 1u);
}

}  // namespace
}  // namespace rorara::state
