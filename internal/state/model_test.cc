#include "internal/state/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/json.h"
#include "internal/state/agent/agent.h"
#include "internal/state/store.h"

namespace rorara::state {
namespace {

Pane MakePane(std::string id, std::string_view kind) {
  Pane p{.id = std::move(id), .kind = std::string(kind), .status = "running"};
  if (kind == kKindAgent) p.agent = AgentInfo{.vendor = "claude", .model = "large"};
  return p;
}

// A model with something in every kind of nested record a copy must not share: boxed records,
// lists, maps of maps, optional lists. Tabs: "t_mix" holds one pane of each kind, "t_art" only
// artifact panes, "t_plug" only a plug-in pane, "t_empty" none; "w_sys" is the machine tasks
// workspace.
State RichModel() {
  Pane term = MakePane("p_term", kKindTerminal);
  term.watch = Watch{.id = "bw_1", .status = "active"};
  term.schedules = {Schedule{.id = "sc_1", .kind = "once"}};
  term.agent = AgentInfo{.vendor = "stray"};  // an agent record on a non-agent pane
  Pane agent = MakePane("p_agent", kKindAgent);
  agent.agent->queued = {QueuedPrompt{.id = "q1", .text = "next"}};
  Pane plugin = MakePane("p_plug", kKindPlugin);
  plugin.plugin = PanePlugin{.id = "ssh", .pane = "x"};
  Pane artifact = MakePane("p_art", kKindArtifact);

  Workspace w{.id = "w_1", .name = "one", .cwd = "/src", .origin = "github.com/o/r"};
  w.git = GitInfo{.branch = "main", .ahead = 2};
  w.plugins = {{"ssh", {{"host", json::Raw{"\"h\""}}}}, {"empty", {}}};
  w.tabs = {Tab{.id = "t_mix", .name = "mix", .panes = {term, agent, plugin, artifact}},
            Tab{.id = "t_art", .name = "art", .panes = {MakePane("p_art2", kKindArtifact)}},
            Tab{.id = "t_plug", .name = "plug", .panes = {MakePane("p_plug2", kKindPlugin)}},
            Tab{.id = "t_empty", .name = "empty"}};
  Workspace sys{.id = "w_sys", .name = "Machine tasks", .system = true};
  sys.tabs = {Tab{.id = "t_sys", .name = "ops", .panes = {MakePane("p_sys", kKindTerminal)}}};

  State s;
  s.workspaces = {w, sys};
  s.cli_versions = {{"claude", "2.0.1"}};
  s.settings = Settings{};
  s.settings->max_panes = 100;
  s.card_queues = std::vector<CardQueue>{CardQueue{.id = "cq_1", .title = "queue"}};
  s.fleet_outside = FleetOutsideState{.on = true};
  s.machine = Machine{.name = "box"};
  s.credits = {{"k", Credit{.monthly_usd = 5}}};
  return s;
}

// The layout of a state: workspaces, their tabs and the tabs' panes, with the panes that
// still hold an agent record marked "+agent".
std::string Layout(const State& s) {
  std::string out;
  for (const Workspace& w : s.workspaces) {
    out += w.id + "[";
    for (const Tab& t : w.tabs) {
      out += " " + t.id + "(";
      for (const Pane& p : t.panes) out += " " + p.id + (p.agent ? "+agent" : "");
      out += " )";
    }
    out += " ] ";
  }
  return out;
}

TEST(CloneStateTest, CopiesShareNothingWithTheirSource) {
  const State source = RichModel();
  State copy = CloneState(source);
  const State before = source;

  // Change every nested level of the copy.
  Workspace& w = copy.workspaces[0];
  w.name = "changed";
  w.git->branch = "other";
  w.plugins["ssh"]["host"] = json::Raw{"\"other\""};
  Pane& term = w.tabs[0].panes[0];
  term.watch->status = "stopped";
  term.schedules[0].kind = "daily";
  w.tabs[0].panes[1].agent->queued[0].text = "changed";
  w.tabs[0].panes[1].agent->model = "small";
  w.tabs[1].panes.clear();
  copy.settings->max_panes = 8;
  (*copy.card_queues)[0].title = "changed";
  copy.cli_versions["claude"] = "9";
  EXPECT_TRUE(source == before);

  // And the other way: the copy keeps what it had when the source changes.
  State mutable_source = source;
  State copy3 = CloneState(mutable_source);
  const State copy3_before = copy3;
  mutable_source.workspaces[0].tabs[0].panes[1].agent->model = "small";
  mutable_source.workspaces[0].tabs[0].panes[0].watch->status = "stopped";
  mutable_source.settings->max_panes = 8;
  EXPECT_TRUE(copy3 == copy3_before);
}

TEST(CloneStateTest, MachineCreditsAndEmptyPluginMapsAreLeftOut) {
  State copy = CloneState(RichModel());
  EXPECT_FALSE(copy.machine.has_value());
  EXPECT_TRUE(copy.credits.empty());
  EXPECT_EQ(copy.workspaces[0].plugins.size(), 1u);
  EXPECT_EQ(copy.workspaces[0].plugins.count("ssh"), 1u);

  auto text = json::Encode(CloneState(State{}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"workspaces":[]})");
  auto outside = json::Encode(copy.fleet_outside);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(*outside, R"({"on":true,"items":[]})");
}

// Snapshots from the store are copies both ways too: changing one leaves the store alone,
// and a later change of the store leaves the snapshot as it was taken.
TEST(CloneStateTest, SnapshotsAndTheStoreDoNotAlias) {
  auto store = Store::FromState(RichModel(), "", "/h");
  StateSnapshot snap = store->SnapshotRev();
  const State taken = snap.state;
  snap.state.workspaces[0].tabs[0].panes[1].agent->model = "small";
  snap.state.workspaces[0].tabs[0].panes[0].watch->status = "stopped";
  snap.state.workspaces[0].tabs.clear();
  EXPECT_TRUE(store->SnapshotRev().state == taken);

  StateSnapshot first = store->SnapshotRev();
  const State first_taken = first.state;
  ASSERT_FALSE(store->RenameWorkspace("w_1", "renamed"));
  ASSERT_TRUE(store->SetPaneProgramStatus("p_term", PaneProgramStatus{.state = "working"}));
  EXPECT_TRUE(first.state == first_taken);
  EXPECT_EQ(store->SnapshotRev().state.workspaces[0].name, "renamed");
}

TEST(SnapshotFilterTest, EachFilterDropsItsPanesAndKeepsTheReceiver) {
  struct Case {
    std::string name;
    std::function<State(const State&)> filter;
    std::string layout;
  } cases[] = {
      {"HidePluginPanes keeps the tabs it empties",
       [](const State& s) { return s.HidePluginPanes(); },
       "w_1[ t_mix( p_term+agent p_agent+agent p_art ) t_art( p_art2 ) t_plug( ) t_empty( ) ] "
       "w_sys[ t_sys( p_sys ) ] "},
      {"HideArtifactPanes drops the tabs it empties, not empty ones",
       [](const State& s) { return s.HideArtifactPanes(); },
       "w_1[ t_mix( p_term+agent p_agent+agent p_plug ) t_plug( p_plug2 ) t_empty( ) ] "
       "w_sys[ t_sys( p_sys ) ] "},
      {"HideAgentPanes drops agent panes, agent records and the system workspace",
       [](const State& s) { return s.HideAgentPanes(); },
       "w_1[ t_mix( p_term p_plug p_art ) t_art( p_art2 ) t_plug( p_plug2 ) t_empty( ) ] "},
  };
  const State source = RichModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State received = source;
    State out = c.filter(received);
    EXPECT_EQ(Layout(out), c.layout);
    EXPECT_TRUE(received == source) << "the receiver changed";
    EXPECT_FALSE(out.machine.has_value());
  }

  // What the protocol-1 view clears and keeps besides the panes.
  State old = source.HideAgentPanes();
  EXPECT_FALSE(old.settings.has_value());
  EXPECT_TRUE(old.cli_versions.empty());
  EXPECT_FALSE(old.fleet_outside.has_value());
  ASSERT_TRUE(old.card_queues.has_value());
  EXPECT_EQ(old.card_queues->size(), 1u);
  const Workspace& w = old.workspaces[0];
  EXPECT_FALSE(w.git.has_value());
  EXPECT_TRUE(w.origin.empty());
  EXPECT_EQ(w.cwd, "/src");
  EXPECT_EQ(w.plugins.size(), 1u);
}

}  // namespace
}  // namespace rorara::state
