#include "internal/server/control/control_table.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/server/control/control_frames.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

TEST(ControlTable, CountsOfTypesScopesSlowAndPeerTypes) {
  std::map<std::string, int> by_scope;
  int slow = 0, peer = 0, markers = 0, content = 0;
  std::set<std::string_view> seen;
  for (const RequestType& row : RequestTypes()) {
    EXPECT_TRUE(seen.insert(row.type).second) << "duplicate row " << row.type;
    EXPECT_EQ(row.slow, IsSlowRequestType(row.type)) << row.type;
    if (row.marker != Marker::kNone) {
      ++markers;
      EXPECT_TRUE(row.scope.empty()) << row.type;
    } else {
      ++by_scope[std::string(row.scope)];
    }
    slow += row.slow;
    peer += row.peer;
    content += row.type.starts_with("fleet.content.");
  }
  EXPECT_EQ(seen.size(), 221u);
  EXPECT_EQ(slow, 69);
  EXPECT_EQ(peer, 8);
  EXPECT_EQ(content, 4);
  EXPECT_EQ(markers, 13);
  EXPECT_EQ(by_scope, (std::map<std::string, int>{{"", 2},
                                                  {"view", 39},
                                                  {"workspace", 32},
                                                  {"agent", 50},
                                                  {"terminal", 3},
                                                  {"machine", 82}}));
  EXPECT_EQ(SlowRequestPatterns().size(), 25u);
  for (std::string_view t :
       {"ping", "fleet.get", "fleet.set", "workspace.project.get", "workspace.project.set",
        "fleet.content.list", "fleet.content.manifest", "fleet.content.read"}) {
    EXPECT_TRUE(IsPeerRequestType(t)) << t;
  }
}

TEST(ControlTable, SlowPatternsMatchWholeTypesAndDottedPrefixes) {
  for (auto [type, slow] :
       std::vector<std::pair<std::string_view, bool>>{{"pane.handoff.get", true},
                                                      {"worktree.remove", true},
                                                      {"ssh.hosts.list", true},
                                                      {"plugins.relay.run", true},
                                                      {"pane.resize", false},
                                                      {"pane.creates", false},
                                                      {"ssh", false}}) {
    EXPECT_EQ(IsSlowRequestType(type), slow) << type;
  }
}

TEST(ControlScopes, NormalizeAndList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(NormalizeScopes({}), V{"view"});
  EXPECT_EQ(NormalizeScopes({"Machine", "agent", "agent"}), (V{"agent", "view"}));
  EXPECT_EQ(NormalizeScopes({"peer", "machine"}), V{"peer"});
  EXPECT_EQ(ScopeSet::Of({"workspace"}).list(), (V{"view", "workspace"}));
  EXPECT_EQ(ScopeSet::All().list(), AllScopes());
  EXPECT_EQ(ScopeSet::Peer().list(), V{"peer"});
  EXPECT_FALSE(ScopeSet::All().record().has_value());
  EXPECT_EQ(ScopeSet::Of({"workspace"}).record(), V{"workspace"});
}

TEST(ControlScopes, CheckScope) {
  state::State model = state::DefaultState("/tmp");
  state::Pane agent;
  agent.id = "p_0000000000aa";
  agent.kind = "agent";
  model.workspaces.at(0).tabs.at(0).panes.push_back(agent);
  auto store = state::Store::FromState(model, "", "/tmp");

  ScopeSet device = ScopeSet::Of(NormalizeScopes({"workspace"}));  // as the registry keeps it
  device.serial = "0abc";
  ScopeSet viewer = ScopeSet::Of(NormalizeScopes({}));
  ScopeSet peer = ScopeSet::Peer();
  struct Case {
    const char* name;
    const ScopeSet* scopes;
    std::string type;
    std::function<void(ControlRequest&)> fill;
    std::string refusal;  // empty: passes
  };
  const Case cases[] = {
      {"view passes", &device, "state.get", nullptr, ""},
      {"terminal missing", &device, "pane.resize", nullptr, "terminal scope required"},
      {"unknown type", &device, "made.up", nullptr,
       "request type made.up is not available to a paired device"},
      {"own revoke", &viewer, "devices.revoke", [](ControlRequest& r) { r.serial = "0abc"; }, ""},
      {"peer list only", &peer, "state.get", nullptr,
       "request type state.get is not available to a peer"},
      {"peer listed", &peer, "fleet.set", nullptr, ""},
      {"files filter", &device, "fs.list", [](ControlRequest& r) { r.files = {"x"}; },
       "machine scope required"},
      {"no files filter", &device, "fs.list", nullptr, ""},
      {"agent pane", &device, "pane.close", [](ControlRequest& r) { r.pane_id = "p_0000000000aa"; },
       "agent scope required"},
      {"unknown pane", &device, "pane.close", [](ControlRequest& r) { r.pane_id = "p_x"; },
       "terminal scope required"},
      {"system workspace", &device, "workspace.create", [](ControlRequest& r) { r.system = true; },
       "terminal scope required"},
  };
  viewer.serial = "0abc";
  for (const Case& tc : cases) {
    ControlRequest req;
    req.type = tc.type;
    if (tc.fill) tc.fill(req);
    Error err = CheckScope(*tc.scopes, req, store.get());
    if (tc.refusal.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.text();
      continue;
    }
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(WireErrorOf(err).code, "forbidden") << tc.name;
    EXPECT_EQ(err.text(), tc.refusal) << tc.name;
  }
  ControlRequest made_up;
  made_up.type = "made.up";
  EXPECT_FALSE(CheckScope(ScopeSet::All(), made_up, store.get()));
}

TEST(ControlScopes, RedactionHidesTerminalAndMachineDetails) {
  state::State model = state::DefaultState("/tmp");
  state::Pane p;
  p.id = "p_1";
  p.kind = "terminal";
  p.pid = 42;
  p.command_line = {"bash"};
  p.note = "agent note";
  model.workspaces.at(0).tabs.at(0).panes.push_back(p);
  state::State seen = RedactForScopes(ScopeSet::Of({"view", "agent"}), model);
  const state::Pane& r = seen.workspaces.at(0).tabs.at(0).panes.back();
  EXPECT_EQ(r.pid, 0);
  EXPECT_TRUE(r.command_line.empty());
  EXPECT_EQ(r.note, "agent note");
  EXPECT_EQ(model.workspaces.at(0).tabs.at(0).panes.back().pid, 42) << "the input is a copy";
  EXPECT_EQ(RedactForScopes(ScopeSet::All(), model), model);
}

TEST(ControlScopes, RedactionWithoutAgentHidesWhatAgentsWrote) {
  state::State model = state::DefaultState("/tmp");
  state::Pane p;
  p.id = "p_1";
  p.kind = "agent";
  state::ChildReport report;
  report.status = "done";
  report.summary = "fixed the parser";
  report.assignment = "fix the parser";
  state::ReportEntry earlier;
  earlier.summary = "first try";
  earlier.assignment = "fix it";
  report.history.push_back(earlier);
  p.report = report;
  state::AssignmentState assigned;
  assigned.state = "waiting";
  assigned.wait_reason = "needs review";
  assigned.assignment = "review";
  assigned.waiting_for = state::WaitingFor{};
  assigned.history.push_back(assigned);
  p.assignment_state = assigned;
  state::Await await;
  await.children.push_back(state::AwaitChild{.pane_id = "p_2", .assignment = "write tests"});
  p.awaiting = await;
  state::Schedule sched;
  sched.id = "s_1";
  sched.instruction = "run the suite";
  sched.purpose = "nightly";
  sched.reason = "paused by user";
  p.schedules.push_back(sched);
  p.schedule = sched;
  model.workspaces.at(0).tabs.at(0).panes.push_back(p);

  state::State seen = RedactForScopes(ScopeSet::Of({"view", "terminal", "machine"}), model);
  const state::Pane& r = seen.workspaces.at(0).tabs.at(0).panes.back();
  EXPECT_EQ(r.report->status, "done") << "only the texts go";
  EXPECT_EQ(r.report->summary, "");
  EXPECT_EQ(r.report->assignment, "");
  EXPECT_EQ(r.report->history.at(0).summary, "");
  EXPECT_EQ(r.report->history.at(0).assignment, "");
  EXPECT_EQ(r.assignment_state->state, "waiting");
  EXPECT_EQ(r.assignment_state->wait_reason, "");
  EXPECT_EQ(r.assignment_state->assignment, "");
  EXPECT_FALSE(r.assignment_state->waiting_for);
  EXPECT_EQ(r.assignment_state->history.at(0).wait_reason, "");
  EXPECT_FALSE(r.assignment_state->history.at(0).waiting_for);
  EXPECT_EQ(r.awaiting->children.at(0).pane_id, "p_2");
  EXPECT_EQ(r.awaiting->children.at(0).assignment, "");
  for (const state::Schedule* s : {&r.schedules.at(0), &*r.schedule}) {
    EXPECT_EQ(s->id, "s_1");
    EXPECT_EQ(s->instruction, "");
    EXPECT_EQ(s->purpose, "");
    EXPECT_EQ(s->reason, "");
  }
  const state::Pane& kept = model.workspaces.at(0).tabs.at(0).panes.back();
  EXPECT_EQ(kept.report->summary, "fixed the parser") << "the input is a copy";
  EXPECT_EQ(kept.schedule->instruction, "run the suite");
}

}  // namespace
}  // namespace rorara::server
