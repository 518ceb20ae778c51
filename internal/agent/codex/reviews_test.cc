// The app server's reviews as review.updated events and a person's approve, dismiss and
// refuse, against the fake app server; the table's windows on the table alone.
#include <future>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/codex/review_table.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/event.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT

constexpr const char* kRm =
    R"({"type":"execve","source":"shell","program":"/bin/rm","argv":["rm","-rf","build"],"cwd":"/w"})";

struct Note {
  std::string review_id = "r1";
  std::string status = "denied";
  std::string risk = "high";
  std::string action = kRm;
  std::string thread = "{TH}";
  std::string method = "completed";
};

class Reviews : public FakeCodex {
 protected:
  // Starts a session whose turn runs until told to end; approvals succeed unless asked.
  void StartWith(const std::string& approve = R"({"result":{}})") {
    Scenario(R"({"turn":{"hold":true},"methods":{"thread/approveGuardianDeniedAction":)" + approve +
             "}}");
    Start();
    UntilType("session.started");
    ASSERT_FALSE(session_->Send(UserMessage{.text = "go"}));
    UntilType("usage");
    approver_ = dynamic_cast<ReviewApprover*>(session_.get());
    refuser_ = dynamic_cast<ReviewRefuser*>(session_.get());
    ASSERT_NE(approver_, nullptr);
    ASSERT_NE(refuser_, nullptr);
  }
  void Review(const Note& n) {
    Tell(Sub(
        R"({"jsonrpc":"2.0","method":"item/autoApprovalReview/)" + n.method +
        R"(","params":{"threadId":")" + n.thread +
        R"(","turnId":"turn-1","startedAtMs":100,"completedAtMs":200,"reviewId":")" + n.review_id +
        R"(","targetItemId":"c7","decisionSource":"agentReviewer","review":{"status":")" +
        n.status + R"(","riskLevel":")" + n.risk +
        R"(","userAuthorization":"low","rationale":"rm\nis risky"},"action":)" + n.action + "}}"));
  }
  Event Updated() { return UntilType("review.updated").back(); }
  // The next review.updated event, after the review of note n (the marker).
  Event Next(const Note& n) {
    Review(n);
    return Updated();
  }

  ReviewApprover* approver_ = nullptr;
  ReviewRefuser* refuser_ = nullptr;
};

TEST_F(Reviews, ADenialIsApprovedOnceAndRetriedWhenNoTurnRuns) {
  StartWith();
  Tell(Sub(
      R"({"jsonrpc":"2.0","method":"item/started","params":{"threadId":"{TH}","turnId":"turn-1","item":{"type":"commandExecution","id":"c7","command":"rm -rf build","cwd":"/w","status":"inProgress"}}})"));
  Event ev = Next({.status = "inProgress", .method = "started"});
  EXPECT_EQ(ev.status, "reviewing");
  EXPECT_EQ(ev.approvable, false);
  EXPECT_EQ(ev.call_id, "c7");
  EXPECT_EQ(ev.summary, "rm -rf build");
  EXPECT_EQ(ev.detail, "/bin/rm\n[\"rm\",\"-rf\",\"build\"]\nin /w");
  EXPECT_TRUE(ev.review_id.starts_with("review-")) << ev.review_id;
  EXPECT_EQ(ev.review_id.size(), std::string("review-").size() + 26 + 2);
  const std::string id = ev.review_id;

  ev = Next({});
  EXPECT_EQ(ev.review_id, id);
  EXPECT_EQ(ev.status, "denied");
  EXPECT_EQ(ev.approvable, true);
  EXPECT_EQ(ev.risk, "high");
  EXPECT_EQ(ev.rationale, "rm is risky");
  EXPECT_EQ(ev.approve_error, "");

  Result<bool> retry = approver_->ApproveReview(id);
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  EXPECT_FALSE(*retry);  // the running turn retries by itself
  ev = Updated();
  EXPECT_TRUE(ev.person_approved);
  EXPECT_EQ(ev.approvable, false);
  const std::string sent = InLine("thread/approveGuardianDeniedAction");
  EXPECT_NE(
      sent.find(Sub(
          R"("params":{"threadId":"{TH}","event":{"action":{"type":"execve","source":"shell","program":"/bin/rm","argv":["rm","-rf","build"],"cwd":"/w"},"completed_at_ms":200,"decision_source":"agent_reviewer","id":"r1","rationale":"rm\nis risky","risk_level":"high","started_at_ms":100,"status":"denied","target_item_id":"c7","turn_id":"turn-1","user_authorization":"low"}})")),
      std::string::npos)
      << sent;

  Result<bool> again = approver_->ApproveReview(id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrReviewRefused));
  ev = Updated();
  EXPECT_EQ(ev.approve_error, "This action was already approved once.");
  // Once approved, a later outcome can never make it approvable again.
  EXPECT_EQ(Next({}).approvable, false);

  Command(R"({"complete":"turn-1"})");
  UntilType("turn.finished");
  ASSERT_TRUE(codex_->currentTurn().empty());
  const std::string second = Next({.review_id = "r2"}).review_id;
  retry = approver_->ApproveReview(second);
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  EXPECT_TRUE(*retry);
}

TEST_F(Reviews, DenialsThatCannotBeApproved) {
  StartWith();
  struct Case {
    std::string name;
    Note note;
    std::string approve_error;
    std::string summary;
  };
  const std::string long_cmd(5000, 'x');
  const std::vector<Case> cases = {
      {"critical risk",
       {.review_id = "a", .risk = "critical"},
       "Codex never allows a critical-risk action, even after approval.",
       "rm -rf build"},
      {"no core action",
       {.review_id = "b", .action = R"({"type":"writeStdin","chars":"y"})"},
       "Kevro cannot approve this kind of action. Ask the agent to try another way.",
       "Input to a running command"},
      {"a cut detail",
       {.review_id = "c",
        .action =
            R"({"type":"command","source":"shell","cwd":"/w","command":")" + long_cmd + "\"}"},
       "This action is too long to show here in full, so Kevro cannot approve it. Ask the agent "
       "for a shorter command.",
       ""},
      {"an unreadable action",
       {.review_id = "d", .action = "null"},
       "Kevro cannot approve this kind of action. Ask the agent to try another way.",
       "Codex action"},
      {"another outcome",
       {.review_id = "e", .status = "timedOut", .risk = "weird"},
       "",
       "rm -rf build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event ev = Next(c.note);
    EXPECT_EQ(ev.approvable, false);
    EXPECT_EQ(ev.approve_error, c.approve_error);
    if (!c.summary.empty()) {
      EXPECT_EQ(ev.summary, c.summary);
    }
    if (c.note.status == "timedOut") {
      EXPECT_EQ(ev.status, "timed_out");
      EXPECT_EQ(ev.risk, "");  // only the known levels are shown
    }
    Result<bool> r = approver_->ApproveReview(ev.review_id);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrReviewRefused));
    EXPECT_EQ(Updated().approve_error,
              c.approve_error.empty() ? "Only a denied action can be approved." : c.approve_error);
  }

  // A late start never undoes an outcome; malformed and unknown notices are dropped; the
  // same review id on another thread is another review; a failed rendering keeps the last.
  const std::string a = Next({.review_id = "x"}).review_id;
  Review({.review_id = "x", .status = "inProgress", .method = "started"});
  Tell(
      R"({"jsonrpc":"2.0","method":"item/autoApprovalReview/completed","params":{"threadId":"t"}})");
  Review({.review_id = "x", .status = "pondering"});
  Event ev = Next({.review_id = "x", .thread = "other-thread"});
  EXPECT_NE(ev.review_id, a);
  ev = Next({.review_id = "y", .status = "inProgress", .method = "started"});
  ev = Next({.review_id = "y", .action = "7"});
  EXPECT_EQ(ev.summary, "rm -rf build");
  EXPECT_EQ(ev.approvable, true);
  std::lock_guard lock(debug_mu_);
  EXPECT_NE(std::find(debug_.begin(), debug_.end(),
                      "codex: dropping a malformed item/autoApprovalReview/completed"),
            debug_.end());
  EXPECT_NE(std::find(debug_.begin(), debug_.end(),
                      "codex: dropping item/autoApprovalReview/completed with an unknown status"),
            debug_.end());
}

TEST_F(Reviews, PersonOperationsAndFailures) {
  StartWith(R"({"held":true,"error":{"code":-32000,"message":"thread\nbusy"}})");
  for (auto* op : {+[](CodexSession* s) { return s->ApproveReview("review-nope").error(); },
                   +[](CodexSession* s) { return s->DismissReview("review-nope"); },
                   +[](CodexSession* s) { return s->RefuseReview("review-nope"); }}) {
    EXPECT_TRUE(Is(op(codex_), ErrUnknownReview));
  }

  // Refusing leaves it approvable; dismissing ends that, once.
  const std::string a = Next({.review_id = "a"}).review_id;
  EXPECT_TRUE(Is(refuser_->RefuseReview(a), ErrReviewRefused));
  Event ev = Updated();
  EXPECT_EQ(ev.approve_error,
            "The session is changing; this approval was not sent. Try again when it is ready.");
  EXPECT_EQ(ev.approvable, true);
  EXPECT_FALSE(approver_->DismissReview(a));
  ev = Updated();
  EXPECT_TRUE(ev.dismissed);
  EXPECT_EQ(ev.approvable, false);
  EXPECT_FALSE(approver_->DismissReview(a));  // nothing to do, no event
  EXPECT_FALSE(approver_->ApproveReview(a).ok());
  EXPECT_EQ(Updated().approve_error, "This denial was dismissed.");

  // While an approval is on its way, a second one, a dismissal and a refusal do nothing.
  const std::string b = Next({.review_id = "b"}).review_id;
  auto first = std::async(std::launch::async, [&] { return approver_->ApproveReview(b); });
  InLine("thread/approveGuardianDeniedAction");
  Result<bool> second = approver_->ApproveReview(b);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrReviewRefused));
  EXPECT_FALSE(approver_->DismissReview(b));
  EXPECT_TRUE(Is(refuser_->RefuseReview(b), ErrReviewRefused));
  Command(R"({"release":"thread/approveGuardianDeniedAction"})");
  Result<bool> done = first.get();
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(Is(done.error(), ErrReviewRefused));
  ASSERT_NE(AsRPCError(done.error()), nullptr);
  ev = Updated();  // the first event after the approval started is its end
  EXPECT_EQ(ev.review_id, b);
  EXPECT_EQ(ev.approve_error, "Codex refused the approval: thread busy");
  EXPECT_EQ(ev.approvable, false);
  EXPECT_FALSE(ev.dismissed);

  // The end of the session takes approvability from what is left.
  const std::string c = Next({.review_id = "c"}).review_id;
  ASSERT_FALSE(session_->Close());
  bool retired = false;
  for (const Event& e : Drain()) {
    if (e.type == "review.updated" && e.review_id == c) {
      retired = true;
      EXPECT_EQ(e.approve_error, "The Codex session ended before this was approved.");
      EXPECT_EQ(e.approvable, false);
    }
  }
  EXPECT_TRUE(retired);
  EXPECT_TRUE(Is(approver_->ApproveReview(c).error(), ErrUnknownReview));
}

TEST_F(Reviews, AnAppServerWithoutTheMethodIsNamed) {
  StartWith(R"({"error":{"code":-32601,"message":"unknown method"}})");
  const std::string a = Next({}).review_id;
  EXPECT_FALSE(approver_->ApproveReview(a).ok());
  EXPECT_EQ(Updated().approve_error,
            "This Codex version cannot approve denied actions; update Codex.");
}

// The table alone: its windows are too large to reach cheaply through the fake.
ReviewNotice Denied(const std::string& native, const std::string& status = "denied") {
  ReviewNotice n;
  n.native_id = native;
  n.thread_id = "t";
  n.status = status;
  n.action = reviewAction(kRm);
  return n;
}

TEST(ReviewTable, TheTenMostRecentDenialsStayApprovable) {
  ReviewTable t;
  t.instance = "I";
  for (int i = 1; i <= 10; ++i) t.note(Denied(std::to_string(i)));
  Review refusal;
  std::string denial;
  ASSERT_EQ(t.beginApprove("review-I-1", refusal, denial), ReviewTable::Approval::kStarted);
  std::vector<Review> changed = t.note(Denied("11"));
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].id, "review-I-11");
  EXPECT_TRUE(changed[0].approvable);
  EXPECT_EQ(changed[1].id, "review-I-2");  // the one being approved keeps its place
  EXPECT_FALSE(changed[1].approvable);
  EXPECT_EQ(changed[1].approve_error, "Only the 10 most recent denials can be approved.");
  EXPECT_TRUE(t.find("review-I-1")->approving);
}

TEST(ReviewTable, TheOldestReviewNobodyCanActOnIsDropped) {
  ReviewTable t;
  t.instance = "I";
  t.note(Denied("1"));  // approvable: kept
  for (int i = 2; i <= 256; ++i) t.note(Denied(std::to_string(i), "approved"));
  EXPECT_EQ(t.size(), 256u);
  std::vector<Review> changed = t.note(Denied("257", "approved"));
  ASSERT_EQ(changed.size(), 1u);  // the dropped one gets no event
  EXPECT_EQ(t.size(), 256u);
  EXPECT_NE(t.find("review-I-1"), nullptr);
  EXPECT_EQ(t.find("review-I-2"), nullptr);
  EXPECT_NE(t.find("review-I-257"), nullptr);
  // A notice of the dropped review makes a new record.
  EXPECT_EQ(t.note(Denied("2", "approved")).at(0).id, "review-I-258");
}

}  // namespace
}  // namespace rorara::agent::codex
