#include "internal/server/plugins/plugin_cards.h"

#include <gtest/gtest.h>

#include "internal/base/chan.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_card.h"

namespace rorara::server {
namespace {

class PluginCardsTest : public ::testing::Test {
 protected:
  pendingCall Raise(const std::string& pane, bool detachable = true) {
    auto c = std::make_shared<pendingPluginCall>();
    c->request_id = table_.nextID();
    c->seq = pluginCallSeqOf(c->request_id);
    c->pane_id = pane;
    c->kind = "call";
    c->card.kind = "call";
    c->card.request_id = c->request_id;
    c->decisions = {"allow_once", "deny"};
    if (detachable) c->settled = std::make_shared<OneShot>();
    last_refusal_ = table_.add(c);
    return c;
  }
  // The card each pane shows now, by the show action.
  std::map<std::string, std::string> shown_;
  std::string last_refusal_;
  pluginCallTable table_{
      [this](const std::string& pane, const std::optional<state::PendingPluginCall>& card) {
        shown_[pane] = card ? card->request_id : "";
      }};
  static Result<pluginCallAnswer> Allow(const pendingPluginCall&) {
    return pluginCallAnswer{.decision = "allow_once", .device = "client"};
  }
};

TEST_F(PluginCardsTest, IdsCountFromOneAndParseBack) {
  EXPECT_EQ(table_.nextID(), "pc-1");
  EXPECT_EQ(table_.nextID(), "pc-2");
  table_.noteSeq(41);
  EXPECT_EQ(table_.nextID(), "pc-42");
  EXPECT_EQ(pluginCallSeqOf("pc-17"), 17);
  for (const char* bad : {"pc-", "pc-x", "17", "", "PC-1"}) EXPECT_EQ(pluginCallSeqOf(bad), 0);
}

TEST_F(PluginCardsTest, EightPerPaneAndSixtyFourPerMachine) {
  for (int i = 0; i < 8; ++i) {
    Raise("p_a");
    ASSERT_EQ(last_refusal_, "");
  }
  Raise("p_a");
  EXPECT_EQ(last_refusal_,
            "too many Kevro approval requests are already waiting on this pane (8); nothing was "
            "asked and nothing ran. Wait until the person answers one of them, then call again.");
  EXPECT_EQ(shown_["p_a"], "pc-8");
  for (int i = 0; i < 56; ++i) {
    Raise("p_" + std::to_string(i / 8));
    ASSERT_EQ(last_refusal_, "") << i;
  }
  EXPECT_EQ(table_.size(), 64u);
  Raise("p_new");
  EXPECT_EQ(last_refusal_,
            "too many Kevro approval requests are already waiting on this machine (64); nothing "
            "was asked and nothing ran. Wait until the person answers some of them, then call "
            "again.");
  EXPECT_EQ(shown_.count("p_new"), 0u);
}

TEST_F(PluginCardsTest, AnswersReachOnlyTheirCardOnce) {
  pendingCall a = Raise("p_a");
  pendingCall b = Raise("p_a");
  EXPECT_EQ(shown_["p_a"], "pc-2");

  auto other = table_.respond("p_b", "pc-1", Allow);
  EXPECT_EQ(other.err.text(), "no plugin call \"pc-1\" is pending on pane p_b");
  auto refused = table_.respond(
      "p_a", "pc-1",
      [](const pendingPluginCall&) -> Result<pluginCallAnswer> { return BadRequest("no"); });
  EXPECT_EQ(refused.err.text(), "no");
  EXPECT_EQ(table_.size(), 2u);

  auto got = table_.respond("p_a", "pc-2", Allow);
  EXPECT_FALSE(got.err);
  EXPECT_FALSE(got.late);
  EXPECT_EQ(b->answer->TryRecv()->decision, "allow_once");
  auto twice = table_.respond("p_a", "pc-2", Allow);
  EXPECT_EQ(twice.err.text(), "no plugin call \"pc-2\" is pending on pane p_a");
  // The answered card left the table; resolving it shows the older card again.
  table_.resolve(b);
  EXPECT_EQ(shown_["p_a"], "pc-1");
  table_.respond("p_a", "pc-1", Allow);
  table_.resolve(a);
  EXPECT_EQ(shown_["p_a"], "");
}

TEST_F(PluginCardsTest, AWaitEndsAnsweredDetachedOrWithdrawn) {
  // An answer that arrived as the timer fired still counts.
  pendingCall a = Raise("p_a");
  table_.respond("p_a", a->request_id, Allow);
  EXPECT_EQ(table_.endWait(a, false, true).end, WaitEnd::kAnswered);

  pendingCall d = Raise("p_a");
  EXPECT_EQ(table_.endWait(d, false, true).end, WaitEnd::kDetached);
  EXPECT_TRUE(d->detached);
  EXPECT_EQ(table_.find(d->request_id), d);
  EXPECT_EQ(shown_["p_a"], d->request_id);

  struct Case {
    bool closing, pane_exists, detachable;
  };
  for (Case c : {Case{true, true, true}, Case{false, false, true}, Case{false, true, false}}) {
    pendingCall w = Raise("p_b", c.detachable);
    EXPECT_EQ(table_.endWait(w, c.closing, c.pane_exists).end, WaitEnd::kWithdrawn);
    EXPECT_FALSE(table_.find(w->request_id));
  }
}

TEST_F(PluginCardsTest, LateAnswersStayUntilUsedOrExpired) {
  pendingCall d = Raise("p_a");
  ASSERT_EQ(table_.endWait(d, false, true).end, WaitEnd::kDetached);
  auto late = table_.respond("p_a", d->request_id, Allow);
  ASSERT_FALSE(late.err);
  EXPECT_EQ(late.late, d);
  ASSERT_TRUE(d->late);
  // A late-answered card is no longer shown, and a second answer is refused.
  EXPECT_EQ(shown_["p_a"], d->request_id);
  table_.resolve(d);
  EXPECT_EQ(shown_["p_a"], "");
  EXPECT_TRUE(table_.find(d->request_id));
  EXPECT_TRUE(table_.respond("p_a", d->request_id, Allow).err);

  // Claimed only once the late answer has been carried out.
  EXPECT_FALSE(table_.claim(d));
  EXPECT_TRUE(table_.finishLate(d, Context::Background().WithCancel()));
  EXPECT_TRUE(table_.expireAnswer(d));
  EXPECT_FALSE(table_.expireAnswer(d));
  auto used = table_.used("p_a", d->request_id);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->outcome, usedOutcome::kExpired);
}

TEST_F(PluginCardsTest, AClaimTakesTheLateAnswerOnce) {
  pendingCall d = Raise("p_a");
  table_.endWait(d, false, true);
  EXPECT_FALSE(table_.claim(d));  // not answered yet
  table_.respond("p_a", d->request_id, Allow);
  table_.finishLate(d, Context::Background().WithCancel());
  auto got = table_.claim(d);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->decision, "allow_once");
  EXPECT_FALSE(table_.claim(d));
  EXPECT_FALSE(table_.find(d->request_id));
  EXPECT_EQ(table_.used("p_a", d->request_id)->outcome, usedOutcome::kUsed);
  EXPECT_FALSE(table_.expireAnswer(d));
}

TEST_F(PluginCardsTest, StoppingATurnWithdrawsOnlyWaitingCards) {
  pendingCall waiting = Raise("p_a");
  pendingCall detached = Raise("p_a");
  table_.endWait(detached, false, true);
  pendingCall elsewhere = Raise("p_b");
  table_.withdrawStopped("p_a");
  EXPECT_TRUE(waiting->answer->TryRecv()->stopped);
  EXPECT_FALSE(table_.find(waiting->request_id));
  EXPECT_TRUE(table_.find(detached->request_id));
  EXPECT_TRUE(table_.find(elsewhere->request_id));
}

TEST_F(PluginCardsTest, ClosingAPaneCancelsItsDetachedCards) {
  pendingCall waiting = Raise("p_a");
  pendingCall unanswered = Raise("p_a");
  unanswered->on_cancel = [](const pendingCall&) {};
  table_.endWait(unanswered, false, true);
  pendingCall answered = Raise("p_a");
  answered->on_cancel = [](const pendingCall&) {};
  table_.endWait(answered, false, true);
  table_.respond("p_a", answered->request_id, Allow);
  table_.addUsed("p_a", {"pc-99", usedOutcome::kUsed, ""});

  auto out = table_.cancelPane("p_a");
  ASSERT_EQ(out.cancel.size(), 1u);
  EXPECT_EQ(out.cancel[0], unanswered);
  EXPECT_EQ(out.removed, (std::vector<std::string>{unanswered->request_id, answered->request_id}));
  EXPECT_TRUE(table_.find(waiting->request_id));
  EXPECT_FALSE(table_.used("p_a", "pc-99"));
}

TEST_F(PluginCardsTest, UsedListsKeepTheNewest32) {
  for (int i = 1; i <= 33; ++i) table_.addUsed("p_a", {"pc-" + std::to_string(i)});
  EXPECT_FALSE(table_.used("p_a", "pc-1"));
  EXPECT_TRUE(table_.used("p_a", "pc-2"));
  EXPECT_TRUE(table_.used("p_a", "pc-33"));
  EXPECT_FALSE(table_.used("p_b", "pc-33"));
}

}  // namespace
}  // namespace rorara::server
