#include "internal/state/agent/agent_testing.h"

#include <filesystem>
#include <fstream>

#include "internal/base/time.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state::testing {

Pane AgentPane(std::string id, std::string vendor) {
  Pane p;
  p.id = std::move(id);
  p.kind = std::string(kKindAgent);
  p.status = "running";
  p.cwd = "/src/alpha";
  AgentInfo a;
  a.vendor = std::move(vendor);
  a.turn = "idle";
  a.permission_mode = "manual";
  p.agent = std::move(a);
  return p;
}

State AgentModel() {
  State s;
  Workspace w{.id = "w_a", .name = "alpha", .cwd = "/src/alpha"};
  Tab t{.id = "t_1", .name = "one"};
  Pane term;
  term.id = "p_t";
  term.kind = std::string(kKindTerminal);
  term.status = "running";
  t.panes = {AgentPane("p_a", "claude"), AgentPane("p_b", "codex"), term};
  w.tabs.push_back(std::move(t));
  s.workspaces.push_back(std::move(w));
  return s;
}

const Pane* FindIn(const State& s, std::string_view id) {
  for (const Workspace& w : s.workspaces)
    for (const Tab& t : w.tabs)
      for (const Pane& p : t.panes)
        if (p.id == id) return &p;
  return nullptr;
}

StoreAgentTest::StoreAgentTest()
    : owned_clock_(std::make_unique<FakeClock>(FromUnixMilli(1700000000000))),
      clock_(*owned_clock_) {}
StoreAgentTest::~StoreAgentTest() = default;

void StoreAgentTest::SetUp() {
  folder_ = tmp_.path() + "/kevro";
  store_ = Store::FromState(AgentModel(), folder_ + "/state.json", "/home/u", clock_);
  ASSERT_FALSE(store_->Save());
}

void StoreAgentTest::Break() {
  std::filesystem::remove_all(folder_);
  std::ofstream(folder_) << "x";
}

Pane StoreAgentTest::Get(std::string_view id) {
  StateSnapshot s = store_->SnapshotRev();
  const Pane* p = FindIn(s.state, id);
  EXPECT_NE(p, nullptr) << id;
  return p ? *p : Pane{};
}

AgentInfo StoreAgentTest::Agent(std::string_view id) {
  Pane p = Get(id);
  EXPECT_TRUE(p.agent.has_value()) << id;
  return p.agent ? *p.agent : AgentInfo{};
}

std::string StoreAgentTest::File() { return ReadAll(folder_ + "/state.json"); }

}  // namespace rorara::state::testing
