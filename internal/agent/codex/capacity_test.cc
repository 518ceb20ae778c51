// Compaction capacity recovery against the fake app server: the retries after a turn whose
// compaction failed at capacity, the continuation offer, cancellation by a send, a send
// refused while a retry runs, an unqualified CLI, and the classification and live-state
// rules on their own.
#include "internal/agent/codex/capacity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/context.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT

std::string Reason(const Error& err) {
  const CapacityRefusal* r = As<CapacityRefusal>(err);
  return r ? r->reason : "not a refusal: " + err.text();
}

std::vector<std::string> Reports(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const Event& e : evs) {
    if (e.type == "session.error") out.push_back(e.message);
  }
  return out;
}

class CodexCapacity : public FakeCodex {
 protected:
  // A session on the fake whose first turn fails at capacity; waits between retries pass at
  // once, or block until cancelled when hold_waits.
  void StartFailing(const std::string& retries, const std::string& version = "0.162.0",
                    bool hold_waits = false) {
    Scenario(R"({"version":")" + version + R"(","capacity":{"failTurns":1,"retries":)" +
             retries + "}}");
    Start();
    UntilType("session.started");
    codex_->setCapacityHooks(
        [hold_waits](const Context& ctx, std::chrono::nanoseconds) {
          if (hold_waits) ctx.WaitFor(std::chrono::minutes(5));
          return !ctx.Done();
        },
        nullptr);
    ASSERT_FALSE(session_->Send(UserMessage{.text = "go"}));
  }

  std::vector<Event> UntilReport(const std::string& text) {
    return Until([&](const Event& e) { return e.type == "session.error" && e.message == text; });
  }

  int Count(const std::string& method) {
    int n = 0;
    for (const std::string& m : InMethods()) n += m == method;
    return n;
  }
};

TEST_F(CodexCapacity, FiveFailedRetriesOfferContinueWithoutResendingThePrompt) {
  StartFailing("[]");
  std::vector<Event> evs = Until([](const Event& e) { return !e.capacity_recovery_id.empty(); });
  const Event& offer = evs.back();
  EXPECT_EQ(offer.message,
            "Context compaction is still at capacity after 5/5 retries. The failed turn was not "
            "resumed. Continue starts a new turn in this conversation.");
  EXPECT_EQ(offer.fatal, std::optional<bool>(false));
  for (const Event& e : evs) {
    EXPECT_FALSE(e.type == "session.error" && e.fatal.value_or(false)) << e.message;
  }
  // The reports in order: each wait, each retry, and Codex's own error of each retry.
  std::vector<std::string> want = {"Selected model is at capacity. Please try a different model."};
  for (int i = 1; i <= 5; ++i) {
    want.push_back("Codex compaction is at capacity. Waiting 60 seconds before retry " +
                   std::to_string(i) + "/5.");
    want.push_back("Retrying Codex compaction " + std::to_string(i) + "/5.");
    want.push_back("Selected model is at capacity. Please try a different model.");
  }
  want.push_back(offer.message);
  EXPECT_EQ(Reports(evs), want);
  // The record: observing first, then eligible, with one id of the documented form.
  std::vector<std::string> states;
  std::string id;
  for (const Event& e : evs) {
    if (e.type != "capacity.recovery" || !e.capacity_recovery) continue;
    states.push_back(e.capacity_recovery->state);
    id = e.capacity_recovery->id;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"observing", "eligible"}));
  EXPECT_TRUE(std::regex_match(id, std::regex("cr_[0-9a-f]{24}"))) << id;
  EXPECT_EQ(offer.capacity_recovery_id, id);

  // Every compaction request follows a live-state read; the failed prompt is never resent.
  std::vector<std::string> methods;
  for (const std::string& m : InMethods()) {
    if (m == "thread/read" || m == "thread/compact/start" || m == "turn/start") methods.push_back(m);
  }
  std::vector<std::string> road = {"turn/start"};
  for (int i = 0; i < 5; ++i) {
    road.push_back("thread/read");
    road.push_back("thread/compact/start");
  }
  road.push_back("thread/read");  // the idle check before the offer
  EXPECT_EQ(methods, road);
  const std::string read = InLine("thread/read");
  EXPECT_NE(read.find(Sub(R"("params":{"threadId":"{TH}","includeTurns":false})")),
            std::string::npos)
      << read;

  // Continue: refused for another id, claimed once, then refused as used.
  EXPECT_EQ(Reason(codex_->ClaimCapacityContinue("cr_000000000000000000000000")), "stale");
  ASSERT_FALSE(codex_->ClaimCapacityContinue(id));
  EXPECT_EQ(codex_->capacityRecovery()->state, "consumed");
  EXPECT_EQ(Reason(codex_->ClaimCapacityContinue(id)), "consumed");
  Until([](const Event& e) {
    return e.type == "capacity.recovery" && e.capacity_recovery &&
           e.capacity_recovery->state == "consumed";
  });
  EXPECT_EQ(Count("turn/start"), 1);
}

TEST_F(CodexCapacity, ARetryThatRecoversClearsTheRecord) {
  StartFailing(R"(["fail","recover"])");
  std::vector<Event> evs = UntilReport("Context compaction recovered. The failed turn was not resumed.");
  evs = UntilType("capacity.recovery");
  EXPECT_FALSE(evs.back().capacity_recovery.has_value());
  EXPECT_FALSE(codex_->capacityRecovery().has_value());
  EXPECT_EQ(Count("thread/compact/start"), 2);
  EXPECT_EQ(Count("turn/start"), 1);
}

TEST_F(CodexCapacity, ASendDuringTheWaitCancelsAndHeldReportsFollowTheRelease) {
  StartFailing("[]", "0.162.0", /*hold_waits=*/true);
  UntilReport("Codex compaction is at capacity. Waiting 60 seconds before retry 1/5.");
  const std::string id = codex_->capacityRecovery()->id;
  std::function<void()> release = codex_->HoldControlReports();
  ASSERT_FALSE(session_->Send(UserMessage{.text = "again"}));
  // The record's change is never held; the report waits for the release.
  std::vector<Event> evs = UntilType("capacity.recovery");
  EXPECT_EQ(evs.back().capacity_recovery->state, "cancelled");
  EXPECT_TRUE(Reports(evs).empty());
  release();
  release();  // a second call changes nothing
  UntilReport("Context compaction recovery cancelled.");
  EXPECT_EQ(Reason(codex_->ClaimCapacityContinue(id)), "cancelled");
  EXPECT_EQ(Count("thread/compact/start"), 0);
}

// The reports are emitted under the capacity lock into the bounded event queue: a send made
// on its own task while the reader of the queue stalls and the queue is full waits, and
// goes through, once the reader resumes.
TEST_F(CodexCapacity, ASendWhileTheEventQueueIsFullGoesThroughOnceItIsRead) {
  StartFailing("[]", "0.162.0", /*hold_waits=*/true);
  UntilReport("Codex compaction is at capacity. Waiting 60 seconds before retry 1/5.");
  std::string flood;
  for (int i = 0; i < 400; ++i) {
    flood += Sub(R"({"send":{"jsonrpc":"2.0","method":"error","params":{"threadId":"{TH}","turnId":"elsewhere","error":{"message":"flood"}}}})");
    flood += "\n";
  }
  Command(flood.substr(0, flood.size() - 1));
  // The reader has taken in more notifications than the queue holds: it waits for room.
  auto taken = [&] {
    std::lock_guard lock(debug_mu_);
    size_t n = 0;
    for (const std::string& l : debug_) n += l == "codex notification: error";
    return n;
  };
  for (int i = 0; i < 1500 && taken() < kQueueCapacity + 2; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GE(taken(), kQueueCapacity + 2);
  std::atomic<bool> sent{false};
  Error err;
  std::thread sender([&] {
    err = session_->Send(UserMessage{.text = "again"});
    sent = true;
  });
  std::vector<Event> evs = UntilReport("Context compaction recovery cancelled.");
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(err) << err.text();
  size_t floods = 0;
  for (const Event& e : evs) floods += e.message == "flood";
  EXPECT_GE(floods, kQueueCapacity) << "the queue was never full";
  InLine("turn/start");
  EXPECT_EQ(Count("turn/start"), 2);
}

TEST_F(CodexCapacity, ASendWhileARetryRunsIsRefusedAndNotWritten) {
  StartFailing(R"(["hold"])");
  UntilReport("Retrying Codex compaction 1/5.");
  InLine("thread/compact/start");
  Error err = session_->Send(UserMessage{.text = "again"});
  EXPECT_EQ(err.text(),
            "Codex compaction may still be running; the prompt was not sent. Wait for Codex to "
            "finish before sending it again");
  UntilReport(
      "Automatic compaction retries cancelled. Waiting for Codex to confirm that compaction "
      "ended.");
  EXPECT_EQ(Count("turn/start"), 1);
  // Once the retry turn ends, the person can send again.
  Command(R"({"complete":"compact-1"})");
  for (int i = 0; i < 100; ++i) {
    if (!session_->Send(UserMessage{.text = "now"})) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(Count("turn/start"), 2);
}

TEST_F(CodexCapacity, AnUnqualifiedCLIRecordsTheFailureOnly) {
  StartFailing("[]", "0.163.0");
  std::vector<Event> evs = UntilType("capacity.recovery");
  ASSERT_TRUE(evs.back().capacity_recovery.has_value());
  EXPECT_EQ(evs.back().capacity_recovery->state, "unsupported");
  EXPECT_EQ(Reason(codex_->ClaimCapacityContinue(evs.back().capacity_recovery->id)),
            "unsupported");
  EXPECT_EQ(Count("thread/compact/start"), 0);
}

TEST(CapacityFailure, Classification) {
  const std::string msg =
      "Error running remote compact task: unexpected status 503 Service Unavailable: Selected "
      "model is at capacity. Please try a different model.";
  struct Case {
    std::string info;
    std::string message;
    bool want;
  } cases[] = {
      {R"("serverOverloaded")", "anything", true},
      {R"("contextWindowExceeded")", "anything", false},
      {R"({"httpConnectionFailed":{"httpStatusCode":503}})", msg, true},
      {R"({"httpConnectionFailed":{"httpStatusCode":503}})", msg + ", url: https://x/y", true},
      {R"({"httpConnectionFailed":{"httpStatusCode":503}})", msg + ", url: ", true},
      {R"({"httpConnectionFailed":{"httpStatusCode":503}})", msg + " and more", false},
      {R"({"httpConnectionFailed":{"httpStatusCode":502}})", msg, false},
      {R"({"httpConnectionFailed":{"httpStatusCode":503},"other":1})", msg, false},
      {R"({"httpConnectionFailed":null})", msg, false},
      {"", msg, false},
      {"not json", msg, false},
  };
  for (const Case& c : cases) {
    TurnError e{c.message, json::Raw{c.info}, {}};
    EXPECT_EQ(capacityFailure(&e), c.want) << c.info << " " << c.message;
  }
  EXPECT_FALSE(capacityFailure(nullptr));
}

TEST(CapacityRead, TurnsInsideOrBesideTheThreadAndEligibility) {
  const std::string failed =
      R"({"id":"t2","status":"failed","error":{"message":"m","codexErrorInfo":"serverOverloaded"}})";
  Result<CapacityReadResult> inside = decodeCapacityRead(
      R"({"thread":{"id":"TH","status":{"type":"systemError"},"turns":[{"id":"t1","status":"completed"},)" +
      failed + R"(]},"readState":{}})");
  ASSERT_TRUE(inside.ok()) << inside.error().text();
  EXPECT_EQ(inside->turns.size(), 2u);
  EXPECT_TRUE(inside->eligible("TH", "t2"));
  EXPECT_FALSE(inside->eligible("TH", "t1"));
  EXPECT_FALSE(inside->eligible("OTHER", "t2"));

  Result<CapacityReadResult> beside = decodeCapacityRead(
      R"({"thread":{"id":"TH","status":{"type":"idle"}},"turns":[)" + failed + "]}");
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(beside->turns.size(), 1u);
  EXPECT_TRUE(beside->eligible("TH", "t2"));

  Result<CapacityReadResult> none =
      decodeCapacityRead(R"({"thread":{"id":"TH","status":{"type":"active"},"turns":[]}})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->eligible("TH", "t2"));  // active
  none->status = "idle";
  EXPECT_TRUE(none->eligible("TH", "t2"));  // no turns listed
  Result<CapacityReadResult> running = decodeCapacityRead(
      R"({"thread":{"id":"TH","status":{"type":"idle"},"turns":[{"id":"t0","status":"inProgress"},)" +
      failed + "]}}");
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->eligible("TH", "t2"));
}

}  // namespace
}  // namespace rorara::agent::codex
