#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::LogCapture;
using testing::ReadAll;
using testing::StoreAgentTest;
using testing::TempDir;
using testing::WriteAll;

std::string AgentJSON(const Pane& p) {
  auto text = json::Encode(*p.agent);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// A state file written by hand: an exited agent pane with a repairable agent record and the
// note of its conversation.
TEST(StoreAgentFile, HandWrittenAgentPaneLoadsRepairedAndSavesItsOwnForm) {
  TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  WriteAll(path, R"({"version":1,"workspaces":[{"id":"w_a","name":"a","tabs":[{"id":"t_1",
    "name":"one","panes":[{"id":"p_a","kind":"agent","title":"","cwd":"/x","cols":0,"rows":0,
    "agent":{"vendor":"claude","session_id":"s1","permission_mode":"","incoming_seq":-2,
    "tokens":10}}]}]}],"notes":{"claude:s1":{"text":"n","at":5}}})");
  auto store = Store::LoadWithHome(path, "/home/u");
  ASSERT_TRUE(store.ok()) << store.error().text();
  StateSnapshot snap = (*store)->SnapshotRev();
  const Pane* p = testing::FindIn(snap.state, "p_a");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(AgentJSON(*p),
            R"({"vendor":"claude","permission_mode":"manual","session_id":"s1","turn":"idle",)"
            R"("tokens":10})");
  auto pane = json::Encode(*p);
  ASSERT_TRUE(pane.ok());
  EXPECT_NE(pane->find(R"("note":"n","note_at":5)"), std::string::npos) << *pane;

  ASSERT_FALSE((*store)->Save());
  std::string file = ReadAll(path);
  EXPECT_NE(file.find("\"agent\": {\n                \"vendor\": \"claude\",\n"
                      "                \"session_id\": \"s1\",\n"
                      "                \"permission_mode\": \"manual\",\n"
                      "                \"tokens\": 10\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("\"turn\""), std::string::npos);
  EXPECT_EQ(file.find("incoming_seq"), std::string::npos);
  EXPECT_NE(file.find("\"claude:s1\": {\n      \"text\": \"n\",\n      \"at\": 5\n"),
            std::string::npos)
      << file;
}

TEST(StoreAgentFile, ReadBackRules) {
  TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  std::string earlier;
  for (int i = 1; i <= 5; ++i) {
    earlier += R"({"session_id":"e)" + std::to_string(i) + R"(","at":)" + std::to_string(i) + "},";
  }
  earlier += R"({"session_id":"","at":9})";
  WriteAll(path, R"({"version":1,"workspaces":[{"id":"w_a","name":"a","tabs":[{"id":"t_1",
    "name":"one","panes":[
     {"id":"p_a","kind":"agent","title":"","cwd":"/x","cols":0,"rows":0,
      "tag":"question","question":"which?","question_options":["a","b\nc"],"question_for":"parent",
      "summary":"two\nlines","waiting_for":{"name":"  Ann  ","handoff_id":"h 1"},
      "note":{"text":" hi\u200b\r\n","at":3},
      "agent":{"vendor":"claude","permission_mode":"plan","earlier":[)" +
                     earlier + R"(],
        "held":[{"id":"q_1","text":"t","display":"shown","skills":[{"name":"s"}]}]}},
     {"id":"p_t","kind":"terminal","title":"","cwd":"/x","cols":80,"rows":24,
      "waiting_for":{"name":"  Bob  ","lumetra_user_id":4},
      "agent":{"vendor":"claude","held":[{"id":"q_1","text":"t"},{"id":"q_2","text":"u"}]}}
    ]}]}]})");
  LogCapture logs;
  auto store = Store::LoadWithHome(path, "/home/u");
  ASSERT_TRUE(store.ok()) << store.error().text();
  StateSnapshot snap = (*store)->SnapshotRev();
  const Pane& a = *testing::FindIn(snap.state, "p_a");
  EXPECT_EQ(a.agent->permission_mode, "plan");
  ASSERT_EQ(a.agent->earlier.size(), 3u);
  EXPECT_EQ(a.agent->earlier[0].session_id, "e3");
  EXPECT_EQ(a.agent->earlier[2].session_id, "e5");
  ASSERT_EQ(a.agent->queued.size(), 1u);
  EXPECT_EQ(a.agent->queued[0].text, "shown");
  EXPECT_EQ(a.agent->queued[0].skills.size(), 1u);
  // An option with a line feed spoils the question; the tag stays. The pane has no
  // connected parent, so the link repair addresses the question to the person.
  EXPECT_EQ(a.tag, "question");
  EXPECT_EQ(a.question, "");
  EXPECT_TRUE(a.question_options.empty());
  EXPECT_EQ(a.question_for, "");
  EXPECT_EQ(a.summary, "");
  EXPECT_FALSE(a.waiting_for.has_value());  // a space in the hand-off id
  EXPECT_EQ(a.note, " hi");                 // cleaned: format character and CR gone, trimmed
  EXPECT_EQ(a.note_at, 3);
  const Pane& t = *testing::FindIn(snap.state, "p_t");
  EXPECT_TRUE(t.agent->held.empty());
  ASSERT_TRUE(t.waiting_for.has_value());
  EXPECT_EQ(t.waiting_for->name, "Bob");
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(logs.lines[0],
            "kevro: pane p_t is not an agent pane, dropping 2 held prompts it cannot deliver");
}

TEST_F(StoreAgentTest, SessionIdEarlierConversationsAndNoteFork) {
  uint64_t rev = store_->Revision();
  store_->SetAgentSession("p_a", "");
  EXPECT_EQ(store_->Revision(), rev);

  // A pane without a session id arms no boundary.
  store_->ArmFreshBoundary("p_a", 10);
  store_->SetAgentSession("p_a", "s1");
  EXPECT_TRUE(Agent("p_a").earlier.empty());
  // The same id again forgets the boundary and writes nothing.
  store_->ArmFreshBoundary("p_a", 20);
  rev = store_->Revision();
  store_->SetAgentSession("p_a", "s1");
  EXPECT_EQ(store_->Revision(), rev);
  store_->SetAgentSession("p_a", "s2");
  EXPECT_TRUE(Agent("p_a").earlier.empty());

  // Four fresh restarts keep the three most recent; a returning id moves to the end.
  int64_t at = 100;
  for (const char* next : {"s3", "s4", "s2", "s5"}) {
    store_->ArmFreshBoundary("p_a", ++at);
    store_->SetAgentSession("p_a", next);
  }
  AgentInfo a = Agent("p_a");
  ASSERT_EQ(a.earlier.size(), 3u);
  EXPECT_EQ(a.earlier[0].session_id, "s3");
  EXPECT_EQ(a.earlier[1].session_id, "s4");
  EXPECT_EQ(a.earlier[2].session_id, "s2");
  EXPECT_EQ(a.earlier[2].transcript_cwd, "/src/alpha");
  EXPECT_EQ(a.earlier[2].at, 104);
  EXPECT_NE(File().find("\"earlier\""), std::string::npos);

  // Note fork: armed on s5, a change to s6 copies the note; from s6 to s7 without an arm,
  // nothing; an arm on s7 consumed by a change from another id copies nothing.
  ASSERT_FALSE(store_->SetNote("p_a", "on five", 50));
  store_->ArmNoteFork("p_a");
  store_->SetAgentSession("p_a", "s6");
  EXPECT_EQ(Get("p_a").note, "on five");
  EXPECT_EQ(Get("p_a").note_at, 50);
  store_->SetAgentSession("p_a", "s7");
  EXPECT_EQ(Get("p_a").note, "");
  store_->ArmNoteFork("p_a");
  store_->DisarmNoteFork("p_a");
  store_->SetAgentSession("p_a", "s5");
  EXPECT_EQ(Get("p_a").note, "on five");  // s5 kept its own note
}

TEST_F(StoreAgentTest, SettingsSetters) {
  struct Case {
    const char* name;
    std::function<void()> op;
    std::function<std::string(const AgentInfo&)> read;
    std::string want;
    bool saves;
  };
  auto model = [](const AgentInfo& a) { return a.model; };
  auto effort = [](const AgentInfo& a) { return a.effort; };
  std::vector<Case> cases = {
      {"model", [&] { store_->SetAgentModel("p_a", "m1"); }, model, "m1", true},
      {"empty model ignored", [&] { store_->SetAgentModel("p_a", ""); }, model, "m1", false},
      {"effort", [&] { store_->SetAgentEffort("p_a", "high"); }, effort, "high", true},
      {"empty effort clears", [&] { store_->SetAgentEffort("p_a", ""); }, effort, "", true},
      {"mode", [&] { store_->SetAgentPermissionMode("p_a", "plan"); },
       [](const AgentInfo& a) { return a.permission_mode; }, "plan", true},
      {"empty mode ignored", [&] { store_->SetAgentPermissionMode("p_a", ""); },
       [](const AgentInfo& a) { return a.permission_mode; }, "plan", false},
      {"cli version", [&] { store_->SetAgentCLIVersion("p_a", "2.0"); },
       [](const AgentInfo& a) { return a.cli_version; }, "2.0", true},
      {"speed", [&] { store_->SetAgentSpeed("p_a", "fast"); },
       [](const AgentInfo& a) { return a.speed_mode; }, "fast", true},
      {"tool (live)", [&] { store_->SetAgentTool("p_a", "Bash"); },
       [](const AgentInfo& a) { return a.tool; }, "Bash", false},
  };
  for (const Case& c : cases) {
    std::string before = File();
    c.op();
    EXPECT_EQ(c.read(Agent("p_a")), c.want) << c.name;
    EXPECT_EQ(File() != before, c.saves) << c.name;
  }
  // Missing panes and panes without an agent part are left alone.
  uint64_t rev = store_->Revision();
  store_->SetAgentModel("p_t", "m");
  store_->SetAgentTool("p_nope", "x");
  EXPECT_EQ(store_->Revision(), rev);
}

TEST_F(StoreAgentTest, UsageTotalsAndSpeed) {
  EXPECT_TRUE(store_->SetAgentUsage("p_a", 100, 200000, 0.5));
  EXPECT_FALSE(store_->SetAgentUsage("p_a", 0, -1, std::nullopt));  // never clears
  EXPECT_FALSE(store_->SetAgentUsage("p_a", 100, 200000, std::nan("")));
  EXPECT_EQ(*Agent("p_a").cost_usd, 0.5);
  EXPECT_TRUE(store_->NoteAgentActivity("p_a", 50));
  EXPECT_FALSE(store_->NoteAgentActivity("p_a", 40));

  // A turn whose per-model entries exceed its own parts in one kind adds only that kind to
  // sub-agents; 19 output tokens and a zero generation time add no speed sample.
  TurnTokens t;
  t.model = "m1";
  t.parts = {60, 10, 0, 0};
  t.by_model = {{"m1", {60, 10, 0, 0}}, {"m2", {40, 0, 0, 0}}};
  t.speed = SpeedTurn{.output_tokens = 19, .generation_ms = 100};
  t.replied = true;
  store_->FinishAgentTurn("p_a", t);
  t.by_model.clear();
  t.parts = {1, 1, 0, 0};
  t.speed = SpeedTurn{.output_tokens = 20, .generation_ms = 0};
  t.replied = false;
  store_->FinishAgentTurn("p_a", t);
  t.speed = SpeedTurn{.output_tokens = 20, .generation_ms = 400, .ttft_ms = 30, .requests = 2};
  store_->FinishAgentTurn("p_a", t);
  AgentInfo a = Agent("p_a");
  EXPECT_EQ(a.tokens, 114);
  EXPECT_EQ(a.turns, 3);
  EXPECT_EQ(a.incoming_seq, 1);
  ASSERT_TRUE(a.token_split && a.token_split->subagents);
  EXPECT_EQ(*a.token_split->subagents, (TokenParts{40, 0, 0, 0}));
  ASSERT_TRUE(a.speed.has_value());
  EXPECT_EQ(*a.speed, (SpeedSums{20, 400, 60, 2, 1}));
  EXPECT_NE(File().find("\"token_split\""), std::string::npos);

  // A sixteenth model goes to the unnamed row.
  TurnTokens many;
  for (int i = 0; i < 17; ++i) many.by_model.push_back({"x" + std::to_string(i), {1, 0, 0, 0}});
  store_->FinishAgentTurn("p_b", many);
  a = Agent("p_b");
  ASSERT_EQ(a.token_split->by_model.size(), 16u);
  EXPECT_EQ(a.token_split->by_model[15].model, "");
  EXPECT_EQ(a.token_split->by_model[15].input, 2);
}

TEST_F(StoreAgentTest, HeldPromptsAndObservedSessions) {
  HeldPrompt h{.id = "q_1", .text = "t", .display = "shown"};
  EXPECT_TRUE(store_->SetAgentHeld("p_a", {h}));
  EXPECT_EQ(Agent("p_a").queued[0].text, "shown");
  h.display = "other";  // display texts are not compared
  EXPECT_FALSE(store_->SetAgentHeld("p_a", {h}));
  EXPECT_EQ(Agent("p_a").queued[0].text, "shown");
  EXPECT_EQ(store_->HeldPrompts().at("p_a").size(), 1u);
  store_->FreezeRunning();
  EXPECT_FALSE(store_->SetAgentHeld("p_a", {}));

  EXPECT_FALSE(store_->SetObservedAgent("p_a", "o1", "m"));  // an agent pane
  EXPECT_FALSE(store_->SetObservedAgent("p_t", "", "m"));
  EXPECT_TRUE(store_->SetObservedAgent("p_t", "o1", "m"));
  uint64_t rev = store_->Revision();
  EXPECT_TRUE(store_->SetObservedAgent("p_t", "o1", ""));
  EXPECT_EQ(store_->Revision(), rev);
  EXPECT_TRUE(Agent("p_t").observed);
  ASSERT_FALSE(store_->Save());
  EXPECT_EQ(File().find("\"o1\""), std::string::npos);  // never written
  EXPECT_FALSE(store_->ClearObservedAgent("p_a"));
  EXPECT_TRUE(store_->ClearObservedAgent("p_t"));
  EXPECT_FALSE(Get("p_t").agent.has_value());
}

TEST_F(StoreAgentTest, TurnWaitsAndWorkingClock) {
  struct Step {
    const char* name;
    std::function<bool()> op;  // the result of the operation, true for those without one
    bool result;
    std::string turn, waiting_for;
    bool working;
  };
  auto turn = [&](const char* t) {
    return [this, t] {
      store_->SetAgentTurn("p_a", t);
      return true;
    };
  };
  std::vector<Step> steps = {
      {"question while idle", [&] { return store_->SetAgentQuestionWait("p_a", "r1"); }, false,
       "idle", "", false},
      {"turn starts", turn("running"), true, "running", "", true},
      {"question", [&] { return store_->SetAgentQuestionWait("p_a", "r1"); }, true, "running", "",
       false},
      {"awaiting", turn("awaiting_permission"), true, "awaiting_permission", "question", false},
      {"permission too", [&] { return store_->SetAgentPermissionWait("p_a", "r2", true); }, true,
       "awaiting_permission", "", false},
      {"permission answered", [&] { return store_->SetAgentPermissionWait("p_a", "r2", false); },
       true, "awaiting_permission", "question", false},
      {"twice", [&] { return store_->SetAgentPermissionWait("p_a", "r2", false); }, false,
       "awaiting_permission", "question", false},
      {"question answered", [&] { return store_->SetAgentPermissionWait("p_a", "r1", false); },
       true, "running", "", true},
      {"card stops the clock",
       [&] {
         store_->SetAgentPendingPluginCall("p_a", PendingPluginCall{.kind = "k"});
         return true;
       },
       true, "running", "", false},
      {"card answered",
       [&] {
         store_->SetAgentPendingPluginCall("p_a", std::nullopt);
         return true;
       },
       true, "running", "", true},
      {"wait then idle", [&] { return store_->SetAgentPermissionWait("p_a", "r3", true); }, true,
       "running", "", false},
      {"idle", turn("idle"), true, "idle", "", false},
      {"late answer", [&] { return store_->SetAgentPermissionWait("p_a", "r3", false); }, false,
       "idle", "", false},
  };
  for (const Step& s : steps) {
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(s.op(), s.result) << s.name;
    AgentInfo a = Agent("p_a");
    EXPECT_EQ(a.turn, s.turn) << s.name;
    EXPECT_EQ(a.waiting_for, s.waiting_for) << s.name;
    EXPECT_EQ(a.working_since != 0, s.working) << s.name;
    if (s.working) {
      // A stretch restarts at the time the session works again.
      EXPECT_EQ(a.working_since, UnixMilli(clock_.Now())) << s.name;
    }
  }
  uint64_t rev = store_->Revision();
  store_->SetAgentPendingPluginCall("p_a", std::nullopt);
  store_->ClearAgentWorkingSince("p_a");
  EXPECT_EQ(store_->Revision(), rev);
}

TEST_F(StoreAgentTest, TurnEventsWakeSnoozedSessionsAndClearTheDoneTag) {
  ASSERT_FALSE(store_->UpdateSessionMeta("p_a", {.tag = "done"}).error());
  store_->SetAgentTurn("p_a", "running");
  EXPECT_EQ(Get("p_a").tag, "");
  // A hand-off being written holds back the attention event of a turn end.
  State model = store_->SnapshotRev().state;
  Pane& p = model.workspaces[0].tabs[0].panes[0];
  p.settled = true;
  p.snoozed_until = 99;
  p.handoff = Handoff{.state = "writing"};
  store_ = Store::FromState(model, "", "");
  store_->SetAgentTurn("p_a", "idle");
  EXPECT_EQ(Get("p_a").snoozed_until, 99);
  store_->SetAgentTurn("p_a", "awaiting_permission");
  EXPECT_EQ(Get("p_a").snoozed_until, 0);
}

TEST_F(StoreAgentTest, HealthAndBackgroundTasks) {
  std::vector<HealthInput> seen;
  std::string label = "tool";
  HealthPolicy policy = [&](const HealthInput& in) {
    seen.push_back(in);
    return std::pair<int64_t, std::string>{1000, label};
  };
  EXPECT_FALSE(store_->EvaluateAgentHealth(5000, policy));
  EXPECT_TRUE(seen.empty());  // no session works: the policy is never asked

  store_->SetAgentTurn("p_a", "running");
  int64_t start = Agent("p_a").working_since;
  EXPECT_TRUE(store_->NoteAgentQuietTask("p_a", "k1", "subagent", true));
  EXPECT_FALSE(store_->NoteAgentQuietTask("p_a", "", "script", true));
  EXPECT_FALSE(store_->NoteAgentStreamActivity("p_a", start + 400));
  EXPECT_FALSE(store_->EvaluateAgentHealth(start + 1399, policy));
  EXPECT_TRUE(store_->EvaluateAgentHealth(start + 1400, policy));
  ASSERT_EQ(seen.back().open_tasks, 1);
  EXPECT_EQ(seen.back().vendor, "claude");
  AgentInfo a = Agent("p_a");
  ASSERT_TRUE(a.health.has_value());
  EXPECT_EQ(*a.health, (AgentHealth{"possibly_stalled", start + 400, "tool"}));
  EXPECT_FALSE(store_->EvaluateAgentHealth(start + 2000, policy));  // the same verdict
  label = "subagent";
  EXPECT_TRUE(store_->EvaluateAgentHealth(start + 2000, policy));
  EXPECT_TRUE(store_->NoteAgentStreamActivity("p_a", start + 2100));  // activity clears it
  EXPECT_FALSE(Agent("p_a").health.has_value());

  // The 257th open task is neither counted nor tracked; closing one frees a slot.
  for (int i = 2; i <= 257; ++i) {
    store_->NoteAgentQuietTask("p_a", "k" + std::to_string(i), "script", true);
  }
  EXPECT_EQ(Agent("p_a").background->scripts, 255);
  EXPECT_FALSE(store_->NoteAgentQuietTask("p_a", "k999", "script", false));
  EXPECT_TRUE(store_->NoteAgentQuietTask("p_a", "k2", "script", false));
  EXPECT_TRUE(store_->NoteAgentQuietTask("p_a", "k258", "script", true));
  EXPECT_EQ(Agent("p_a").background->scripts, 255);
  store_->SetAgentTurn("p_a", "idle");
  EXPECT_TRUE(Agent("p_a").quiet_tasks.empty());
  EXPECT_EQ(Agent("p_a").background->subagents, 1);  // open tasks outlive the turn

  // Source actions: the 257th sets the overflow once; closing never clears it.
  for (int i = 0; i < 256; ++i) store_->SetAgentSourceActionWait("p_b", std::to_string(i), true);
  EXPECT_FALSE(store_->SetAgentSourceActionWait("p_b", "0", true));
  EXPECT_TRUE(store_->SetAgentSourceActionWait("p_b", "x", true));
  EXPECT_FALSE(store_->SetAgentSourceActionWait("p_b", "y", true));
  EXPECT_TRUE(store_->SetAgentSourceActionWait("p_b", "0", false));
  EXPECT_FALSE(store_->SetAgentSourceActionWait("p_b", "x", false));
  EXPECT_TRUE(Agent("p_b").source_action_overflow);
}

TEST_F(StoreAgentTest, ProfileSwitchPoolOutAndCapacityRecovery) {
  ProviderProfile p1{
      .id = "p1", .vendor = "claude", .model = "m-p1", .credit = ProfileCredit{.monthly_usd = 5}};
  ProviderProfile p2{.id = "p2", .vendor = "claude"};
  ASSERT_TRUE(store_->AddSessionGrant("p_a", NewSessionGrant("ssh", "run", "", "", 1)).ok());
  store_->SetAgentModel("p_a", "own");
  store_->SetAgentPoolOut("p_a", AgentPoolOut{"limit", "five_hour", 9});
  uint64_t rev = store_->Revision();
  store_->SetAgentPoolOut("p_a", AgentPoolOut{"limit", "five_hour", 9});
  EXPECT_EQ(store_->Revision(), rev);

  // No profile to one without a model keeps the model; the switch drops grants and pool-out.
  ASSERT_FALSE(store_->SetAgentProfile("p_a", p2));
  AgentInfo a = Agent("p_a");
  EXPECT_EQ(a.model, "own");
  EXPECT_FALSE(a.pool_out.has_value());
  EXPECT_FALSE(Get("p_a").session_grants.has_value());
  // A profile with a model takes it, without its credit; the same id keeps the grants.
  ASSERT_FALSE(store_->SetAgentProfile("p_a", p1));
  ASSERT_TRUE(store_->AddSessionGrant("p_a", NewSessionGrant("ssh", "run", "", "", 1)).ok());
  ASSERT_FALSE(store_->SetAgentProfile("p_a", p1));
  a = Agent("p_a");
  EXPECT_EQ(a.model, "m-p1");
  EXPECT_FALSE(a.profile->credit.has_value());
  EXPECT_EQ(File().find("monthly_usd"), std::string::npos);
  EXPECT_EQ(Get("p_a").session_grants->size(), 1u);
  // From a profile with a model to none leaves the model empty.
  ASSERT_FALSE(store_->SetAgentProfile("p_a", std::nullopt));
  EXPECT_EQ(Agent("p_a").model, "");
  EXPECT_TRUE(Is(store_->SetAgentProfile("p_t", p1), ErrNotFound));
  EXPECT_TRUE(Is(store_->SetAgentProfile("p_nope", p1), ErrNotFound));

  EXPECT_TRUE(store_->SetAgentCapacityRecovery("p_b", AgentCapacityRecovery{"r1", "observing"}));
  EXPECT_FALSE(store_->SetAgentCapacityRecovery("p_b", AgentCapacityRecovery{"r1", "observing"}));
  EXPECT_TRUE(store_->CancelAgentCapacityRecovery("p_b"));
  EXPECT_EQ(Agent("p_b").capacity_recovery->state, "cancelled");
  EXPECT_FALSE(store_->CancelAgentCapacityRecovery("p_b"));
  store_->SetAgentCapacityRecovery("p_b", AgentCapacityRecovery{"r2", "applied"});
  EXPECT_FALSE(store_->CancelAgentCapacityRecovery("p_b"));
}

TEST(StoreAgentProfile, SwitchEndsTheKeepaliveAndDropsAWaitingContinuation) {
  State s = testing::AgentModel();
  Pane& p = s.workspaces[0].tabs[0].panes[0];
  p.schedules = {
      Schedule{.id = "k", .kind = "keepalive", .status = "scheduled", .by = "person"},
      Schedule{.id = "c", .kind = "once", .next_due = 5, .status = "scheduled", .by = "daemon"},
      Schedule{.id = "o", .kind = "once", .status = "scheduled", .by = "agent"}};
  p.schedule = p.schedules[0];
  auto store = Store::FromState(s, "", "");
  ASSERT_FALSE(store->SetAgentProfile("p_a", ProviderProfile{.id = "p1", .vendor = "claude"}));
  auto got = store->GetPane("p_a");
  ASSERT_EQ(got->schedules.size(), 2u);
  EXPECT_EQ(got->schedules[0].status, "completed");
  EXPECT_EQ(got->schedules[0].reason, "the session switched profile");
  EXPECT_EQ(got->schedules[1].id, "o");
}

// Facts from outside keep their change when the file cannot be written; requests from
// agents and clients put everything back and return the error.
TEST_F(StoreAgentTest, FailedSaveKeepsFactsAndRollsBackRequests) {
  ASSERT_TRUE(store_->AddSessionGrant("p_a", NewSessionGrant("ssh", "run", "", "", 1)).ok());
  ASSERT_TRUE(store_->UpdateSessionMeta("p_a", {.summary = "before"}).ok());
  Break();
  LogCapture logs;

  StateSnapshot before = store_->SnapshotRev();
  struct Request {
    const char* name;
    std::function<Error()> op;
  };
  std::vector<Request> requests = {
      {"AddSessionGrant",
       [&] { return store_->AddSessionGrant("p_a", NewSessionGrant("", "t", "", "", 2)).error(); }},
      {"RevokeSessionGrants", [&] { return store_->RevokeSessionGrants("p_a", "").error(); }},
      {"UpdateSessionMeta",
       [&] {
         return store_->UpdateSessionMeta("p_a", {.tag = "done", .summary = "after"}).error();
       }},
      {"ApplyAgentUpdate",
       [&] {
         AgentUpdate u{.meta = SessionMetaUpdate{.priority = "high", .by = "agent"},
                       .card = "#12",
                       .cards = std::vector<std::string>{"#13"},
                       .assignment = AssignmentUpdate{.waiting_for = WaitingFor{"Ann"}}};
         return store_->ApplyAgentUpdate("p_a", u).error();
       }},
  };
  for (const Request& r : requests) {
    Error err = r.op();
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.text().rfind("persist state: create directory " + folder_, 0), 0u)
        << r.name << ": " << err.text();
    StateSnapshot after = store_->SnapshotRev();
    EXPECT_EQ(after.rev, before.rev) << r.name;
    EXPECT_TRUE(after.state == before.state) << r.name;
  }
  EXPECT_TRUE(logs.lines.empty());

  struct Fact {
    std::function<void()> op;
    std::function<bool()> kept;
    std::string log;
  };
  std::vector<Fact> facts = {
      {[&] { store_->SetAgentSession("p_a", "s1"); },
       [&] { return Agent("p_a").session_id == "s1"; }, "agent session id"},
      {[&] { store_->SetAgentModel("p_a", "m"); }, [&] { return Agent("p_a").model == "m"; },
       "agent model"},
      {[&] {
         store_->FinishAgentTurn("p_a", TurnTokens{.parts = {1, 0, 0, 0}});
       },
       [&] { return Agent("p_a").tokens == 1; }, "agent totals"},
      {[&] { store_->SetAgentHeld("p_a", {HeldPrompt{.id = "q_1", .text = "x"}}); },
       [&] { return Agent("p_a").queued.size() == 1; }, "held prompts"},
      {[&] { store_->SetAgentProfile("p_a", ProviderProfile{.id = "p", .vendor = "claude"}); },
       [&] { return Agent("p_a").profile.has_value(); }, "agent profile switch"},
      {[&] { store_->RecordAgentOrigin("p_a", SessionOrigin{.sent_id = "x", .state = "pending"}); },
       [&] { return Agent("p_a").origins.size() == 1; }, "session origins"},
  };
  uint64_t rev = store_->Revision();
  // The session-profiles side file fails to save in the same folder: its line is its own.
  const std::string side = "kevro: persist session endpoint history: ";
  for (size_t i = 0; i < facts.size(); ++i) {
    facts[i].op();
    EXPECT_TRUE(facts[i].kept()) << facts[i].log;
    EXPECT_EQ(store_->Revision(), rev + i + 1) << facts[i].log;
    std::erase_if(logs.lines, [&](const std::string& l) { return l.rfind(side, 0) == 0; });
    ASSERT_EQ(logs.lines.size(), i + 1) << facts[i].log;
    EXPECT_EQ(logs.lines[i].rfind("kevro: persist " + facts[i].log + ": persist state: ", 0), 0u)
        << logs.lines[i];
  }
  // A note set by a person stays in memory and the error reaches the caller.
  Error err = store_->SetNote("p_b", "kept", 1);
  EXPECT_TRUE(err);
  EXPECT_EQ(Get("p_b").note, "kept");
}

// The agent runtime's pumps, the health sweep and snapshot readers run at once.
TEST(StoreAgentConcurrency, SettersSweepsAndSnapshots) {
  auto store = Store::FromState(testing::AgentModel(), "", "");
  HealthPolicy policy = [](const HealthInput&) { return std::pair<int64_t, std::string>{1, ""}; };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const char* pane : {"p_a", "p_b"}) {
    threads.emplace_back([&, pane] {
      for (int i = 0; i < 300; ++i) {
        store->SetAgentTurn(pane, i % 2 ? "running" : "idle");
        store->NoteAgentQuietTask(pane, "k" + std::to_string(i % 7), "script", i % 3 != 0);
        store->NoteAgentStreamActivity(pane, i);
        store->SetAgentUsage(pane, i + 1, 1000, std::nullopt);
        store->RecordAgentOrigin(pane, SessionOrigin{.sent_id = std::to_string(i % 70)});
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) store->EvaluateAgentHealth(1000000, policy);
  });
  threads.emplace_back([&] {
    while (!stop) {
      StateSnapshot s = store->SnapshotRev();
      EXPECT_LE(testing::FindIn(s.state, "p_a")->agent->origins.size(), kMaxOrigins);
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(store->GetPane("p_a")->agent->context_used, 300);
}

}  // namespace
}  // namespace rorara::state
