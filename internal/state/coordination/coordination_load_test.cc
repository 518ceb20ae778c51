// Hand-written state files with coordination records, loaded the way the daemon loads them,
// read back from the snapshot clients receive and from the file the next save writes.
#include <gtest/gtest.h>

#include <map>

#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

using testing::Compact;
using testing::JSON;
using testing::kNowMs;
using testing::FindIn;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The pieces of a saved pane the tests look at, as written.
struct SavedPane {
  std::string id;
  json::Raw awaiting, await_report, assignment_state, blocked_by, connected, final_pin, pins;
  std::string block_hold, linked_to, awaited_by, question_for;
  static constexpr auto JsonFields() {
    using S = SavedPane;
    return std::make_tuple(
        json::Field("id", &S::id), json::Field("awaiting", &S::awaiting),
        json::Field("await_report", &S::await_report),
        json::Field("assignment_state", &S::assignment_state),
        json::Field("blocked_by", &S::blocked_by), json::Field("connected", &S::connected),
        json::Field("final_pin", &S::final_pin), json::Field("pins", &S::pins),
        json::Field("block_hold", &S::block_hold), json::Field("linked_to", &S::linked_to),
        json::Field("awaited_by", &S::awaited_by), json::Field("question_for", &S::question_for));
  }
};
struct SavedTab {
  std::vector<SavedPane> panes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("panes", &SavedTab::panes));
  }
};
struct SavedWorkspace {
  std::vector<SavedTab> tabs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tabs", &SavedWorkspace::tabs));
  }
};
struct SavedFile {
  std::vector<SavedWorkspace> workspaces;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspaces", &SavedFile::workspaces));
  }
};

std::string AgentJSON(std::string_view id, std::string_view extra = "") {
  std::string s = R"({"id":")" + std::string(id) + R"(","kind":"agent","title":"T )" +
                  std::string(id) +
                  R"(","cwd":"/","cols":80,"rows":24,"agent":{"vendor":"claude"})";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// Loads a state file of one tab with these panes, then saves it again.
struct Loaded {
  TempDir dir;
  FakeClock clock{FromUnixMilli(kNowMs)};
  State snapshot;
  std::map<std::string, SavedPane> saved;
  std::string saved_text;

  explicit Loaded(const std::vector<std::string>& panes) {
    std::string file =
        R"({"workspaces":[{"id":"w_1","name":"w","cwd":"/","tabs":[{"id":"t_1","name":"t","panes":[)";
    for (size_t i = 0; i < panes.size(); ++i) file += (i ? "," : "") + panes[i];
    file += "]}]}]}";
    std::string path = dir.path() + "/state.json";
    WriteAll(path, file);
    auto store = Store::LoadWithHome(path, "/home/u", clock);
    if (!store.ok()) {
      ADD_FAILURE() << store.error().text();
      return;
    }
    snapshot = (*store)->SnapshotRev().state;
    EXPECT_FALSE((*store)->Save());
    saved_text = ReadAll(path);
    SavedFile f;
    EXPECT_FALSE(json::Decode(saved_text, f));
    for (const auto& w : f.workspaces)
      for (const auto& t : w.tabs)
        for (const auto& p : t.panes) saved.emplace(p.id, p);
  }
  const Pane& Shown(std::string_view id) {
    const Pane* p = FindIn(snapshot, id);
    EXPECT_NE(p, nullptr) << id;
    static const Pane none;
    return p ? *p : none;
  }
};

TEST(CoordinationLoad, AwaitRepair) {
  Loaded l({AgentJSON("p_P", R"("awaiting":{"state":"pending","children":[
               {"pane_id":"p_C1","title":"c1","status":"running","attempt":0},
               {"pane_id":"p_gone","title":"g","status":"running","by":"agent"},
               {"pane_id":"p_C2","title":"c2","status":"paused","by":"agent","result":"r"},
               {"pane_id":"p_C1","title":"again","status":"done"}]})"),
            AgentJSON("p_C1", R"("awaited_by":"p_P")"), AgentJSON("p_C2"),
            R"({"id":"p_T","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,
               "awaiting":{"state":"holding","children":[{"pane_id":"p_C2","title":"x","status":"done"}]}})"});
  std::string want =
      R"({"state":"holding","children":[)"
      R"({"pane_id":"p_C1","title":"c1","status":"running","attempt":1},)"
      R"({"pane_id":"p_gone","title":"g","status":"closed","resolved_at":1700000000000,"attempt":1},)"
      R"({"pane_id":"p_C2","title":"c2","status":"closed","attempt":1}]})";
  EXPECT_EQ(JSON(l.Shown("p_P").awaiting), want);
  EXPECT_EQ(l.Shown("p_C1").awaited_by, "p_P");
  EXPECT_FALSE(l.Shown("p_T").awaiting);
  EXPECT_EQ(Compact(l.saved["p_P"].awaiting.text), want);
  EXPECT_TRUE(l.saved["p_T"].awaiting.text.empty());
}

TEST(CoordinationLoad, ReportRepair) {
  std::string sum(64, 'a');
  std::string history;
  for (int i = 1; i <= 10; ++i) {
    history += (i > 1 ? "," : "") + (R"({"status":"failed","at":)" + std::to_string(i) + "}");
  }
  Loaded l(
      {AgentJSON(
           "p_P",
           R"("awaiting":{"state":"holding","children":[{"pane_id":"p_A","title":"a","status":"done"}]})"),
       // The parent still lists p_A: its pending report stays pending.
       AgentJSON("p_A", R"("await_report":{"parent":"p_P","status":"done","result_sha256":")" +
                            sum + R"(","delivery":"pending","history":[)" + history + "]}"),
       // The parent no longer lists p_B.
       AgentJSON("p_B", R"("await_report":{"parent":"p_P","status":"done","result_sha256":")" +
                            std::string(64, 'B') + R"(","delivery":"pending"})"),
       AgentJSON("p_C", R"("await_report":{"parent":"p_P","status":"done","result_sha256":")" +
                            std::string(63, 'a') + R"("})"),
       AgentJSON("p_D", R"("await_report":{"parent":"p_gone","status":"done","result_sha256":")" +
                            sum + R"("})")});
  const Pane& a = l.Shown("p_A");
  ASSERT_TRUE(a.report);
  EXPECT_EQ(a.report->delivery, "pending");
  ASSERT_EQ(a.report->history.size(), 8u);
  EXPECT_EQ(a.report->history.front().at, 3);
  EXPECT_EQ(a.report->history.back().delivery, "resume");  // a missing delivery reads "resume"
  EXPECT_EQ(JSON(l.Shown("p_B").report),
            R"({"status":"done","attempt":1,"delivery":"dropped","reason":"restarted",)"
            R"("parent_id":"p_P","history":[]})");
  EXPECT_FALSE(l.Shown("p_C").report);  // 63 digits
  ASSERT_TRUE(l.Shown("p_D").report);
  EXPECT_EQ(l.Shown("p_D").report->delivery, "resume");
  // Upper-case digits load and are written back in lower case; no text of the result.
  EXPECT_EQ(Compact(l.saved["p_B"].await_report.text),
            R"({"parent":"p_P","status":"done","result_sha256":")" + std::string(64, 'b') +
                R"(","attempt":1,"delivery":"dropped","reason":"restarted"})");
  EXPECT_TRUE(l.saved["p_C"].await_report.text.empty());
}

TEST(CoordinationLoad, AssignmentRepair) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) {
    twelve += (i > 1 ? "," : "") + (R"({"state":"working","cause":"agent","at":)" +
                                    std::to_string(i) + R"(,"attempt":1})");
  }
  Loaded l(
      {AgentJSON(
           "p_A",
           R"("assignment_state":{"state":"waiting_parent","next_actor":"person","cause":"report","at":5,"attempt":0,"assignment":"a b","revision":-3,"scope":"team","history":[)" +
               twelve + "]}"),
       AgentJSON(
           "p_B",
           R"("assignment_state":{"state":"paused","cause":"agent","at":1,"attempt":1,"scope":"slice","history":[]})"),
       AgentJSON(
           "p_C",
           R"("assignment_state":{"state":"done","next_actor":"self","cause":"report","at":9,"attempt":2,"assignment":")" +
               std::string(70, 'x') + R"(","scope":"card","verified":true,"history":[
                 {"state":"working","cause":"start","at":1,"attempt":1},
                 {"state":"working","cause":"guess","at":2,"attempt":1},
                 {"state":"sleeping","cause":"agent","at":3,"attempt":1}]})")});
  const Pane& a = l.Shown("p_A");
  ASSERT_TRUE(a.assignment_state);
  EXPECT_EQ(a.assignment_state->next_actor, "parent");
  EXPECT_EQ(a.assignment_state->assignment, "");
  EXPECT_EQ(a.assignment_state->attempt, 1);
  EXPECT_EQ(a.assignment_state->revision, 0);
  EXPECT_EQ(a.assignment_state->scope, "slice");
  ASSERT_EQ(a.assignment_state->history.size(), 8u);
  EXPECT_EQ(a.assignment_state->history.front().at, 5);
  EXPECT_FALSE(l.Shown("p_B").assignment_state);
  EXPECT_TRUE(l.saved["p_B"].assignment_state.text.empty());
  const Pane& c = l.Shown("p_C");
  ASSERT_TRUE(c.assignment_state);
  EXPECT_EQ(c.assignment_state->next_actor, "");
  EXPECT_EQ(c.assignment_state->assignment, std::string(64, 'x'));
  EXPECT_TRUE(c.assignment_state->verified);
  ASSERT_EQ(c.assignment_state->history.size(), 1u);  // the unknown cause and state went alone
  EXPECT_EQ(Compact(l.saved["p_C"].assignment_state.text), JSON(c.assignment_state));
}

TEST(CoordinationLoad, LinkRepair) {
  Loaded l(
      {AgentJSON("p_A", R"("connected":{"parent":"p_B","by":"bot","at":4},"linked_to":"p_A")"),
       AgentJSON("p_B"),
       // p_X and p_Y are connected to each other: the later pane keeps its connection.
       AgentJSON(
           "p_X",
           R"("connected":{"parent":"p_Y","by":"user","at":1},"tag":"question","question":"q?","question_for":"parent")"),
       AgentJSON(
           "p_Y",
           R"("connected":{"parent":"p_X","by":"session_connect","at":2},"succeeds":"p_Y")")});
  EXPECT_EQ(JSON(l.Shown("p_A").links), R"({"parent":{"pane_id":"p_B","by":"user"}})");
  EXPECT_EQ(JSON(l.Shown("p_B").links), R"({"children":[{"pane_id":"p_A","by":"user"}]})");
  EXPECT_EQ(l.Shown("p_A").linked_to, "");
  EXPECT_FALSE(l.Shown("p_X").conn);
  EXPECT_EQ(l.Shown("p_X").question_for, "");  // no connection, no question for the parent
  ASSERT_TRUE(l.Shown("p_Y").conn);
  EXPECT_EQ(JSON(l.Shown("p_Y").links), R"({"parent":{"pane_id":"p_X","by":"session_connect"}})");
  EXPECT_EQ(l.Shown("p_Y").succeeds, "");
  EXPECT_EQ(Compact(l.saved["p_A"].connected.text), R"({"parent":"p_B","by":"user","at":4})");
  EXPECT_TRUE(l.saved["p_X"].connected.text.empty());
  EXPECT_EQ(l.saved_text.find("\"links\""), std::string::npos);
}

TEST(CoordinationLoad, BlockerRepair) {
  std::string many;
  for (int i = 0; i < 20; ++i) {
    many += R"(,{"pane_id":"p_m)" + std::to_string(i) +
            R"(","title":"m","by":"agent","at":1,"state":"released"})";
  }
  Loaded l(
      {AgentJSON("p_D", R"("block_hold":"pending","blocked_by":[
                {"pane_id":"p_D","title":"me","by":"agent","at":1,"state":"pending"},
                {"pane_id":"p_B","title":"b","by":"robot","at":1,"state":"pending","satisfied":true},
                {"pane_id":"p_B","title":"b again","by":"agent","at":2,"state":"released"},
                {"pane_id":"p_gone","title":"g","by":"agent","at":3,"state":"released"},
                {"pane_id":"p_C","title":"c","by":"agent","at":4,"state":"waiting"})" +
                            many + "]"),
       AgentJSON("p_B"),
       R"({"id":"p_T","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"block_hold":"holding","blocked_by":[{"pane_id":"p_B","title":"b","by":"agent","at":1,"state":"pending"}]})"});
  const Pane& d = l.Shown("p_D");
  ASSERT_EQ(d.blocked_by.size(), 16u);
  EXPECT_EQ(d.blocked_by[0].pane_id, "p_B");
  EXPECT_EQ(d.blocked_by[0].by, "user");
  EXPECT_EQ(d.blocked_by[1].pane_id, "p_gone");
  EXPECT_TRUE(d.blocked_by[1].unavailable);
  EXPECT_EQ(d.blocked_by[15].pane_id, "p_m13");
  EXPECT_EQ(JSON(d.block_hold_view), R"({"reason":"blockers","state":"holding","remaining":1})");
  EXPECT_EQ(l.Shown("p_B").blocks, std::vector<std::string>{"p_D"});
  EXPECT_TRUE(l.Shown("p_T").blocked_by.empty());
  EXPECT_FALSE(l.Shown("p_T").block_hold_view);
  EXPECT_EQ(l.saved["p_D"].block_hold, "holding");
  EXPECT_EQ(l.saved_text.find("satisfied"), std::string::npos);
  EXPECT_EQ(l.saved_text.find("unavailable"), std::string::npos);
  EXPECT_EQ(l.saved_text.find("\"blocks\""), std::string::npos);
}

TEST(CoordinationLoad, PinAndFinalPinRepair) {
  std::string pins;
  for (int i = 24; i >= 0; --i) {
    pins += (i < 24 ? "," : "") +
            (R"({"message_id":"m)" + std::to_string(i) + R"(","role":"user","at":)" +
             std::to_string(i) + R"(,"pinned_at":1,"text":"  two   words "})");
  }
  Loaded l(
      {AgentJSON("p_A",
                 R"("pins":[)" + pins +
                     R"(],"final_pin":{"state":"saved","requested_at":3,"message_id":"bad id"})"),
       AgentJSON(
           "p_B",
           R"("pins":[{"message_id":"x","role":"user","at":1,"pinned_at":1},{"message_id":"x","role":"assistant","at":0,"pinned_at":1},{"message_id":"y","role":"robot","at":1,"pinned_at":1}],"final_pin":{"state":"pending","requested_at":5,"expires_at":3600005})"),
       R"({"id":"p_T","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"pins":[{"message_id":"x","role":"user","at":1,"pinned_at":1}],"final_pin":{"state":"dropped","requested_at":1}})"});
  const Pane& a = l.Shown("p_A");
  ASSERT_EQ(a.pins.size(), 20u);  // the first 20 in file order, then sorted
  EXPECT_EQ(a.pins.front().message_id, "m5");
  EXPECT_EQ(a.pins.back().message_id, "m24");
  EXPECT_EQ(a.pins.front().preview, "two words");
  EXPECT_EQ(JSON(a.pins.front()),
            R"({"message_id":"m5","role":"user","at":5,"pinned_at":1,"preview":"two words"})");
  EXPECT_TRUE(l.saved["p_A"].final_pin.text.empty());
  ASSERT_EQ(l.Shown("p_B").pins.size(), 1u);
  EXPECT_EQ(l.Shown("p_B").pins[0].role, "user");
  EXPECT_FALSE(l.Shown("p_B").pins[0].text_cut);
  ASSERT_TRUE(l.Shown("p_B").final_pin);
  EXPECT_TRUE(l.Shown("p_T").pins.empty());
  EXPECT_FALSE(l.Shown("p_T").final_pin);
  // Final pins are kept in the file, never shown.
  EXPECT_EQ(Compact(l.saved["p_B"].final_pin.text),
            R"({"state":"pending","requested_at":5,"expires_at":3600005})");
  EXPECT_EQ(JSON(l.Shown("p_B")).find("final_pin"), std::string::npos);
}

}  // namespace
}  // namespace rorara::state
