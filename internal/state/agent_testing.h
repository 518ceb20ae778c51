// A small model for the agent tests: workspace "w_a" with tab "t_1" holding the agent pane
// "p_a" (claude, idle, running), the agent pane "p_b" (codex) and the terminal "p_t", and a
// store over it whose state folder can be broken after it was opened.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::state::testing {

inline Pane AgentPane(std::string id, std::string vendor) {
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

inline State AgentModel() {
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

inline const Pane* FindIn(const State& s, std::string_view id) {
  for (const Workspace& w : s.workspaces)
    for (const Tab& t : w.tabs)
      for (const Pane& p : t.panes)
        if (p.id == id) return &p;
  return nullptr;
}

// A store over AgentModel saving into a temporary folder, on a fake clock.
class StoreAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.path() + "/kevro";
    store_ = Store::FromState(AgentModel(), folder_ + "/state.json", "/home/u", clock_);
    ASSERT_FALSE(store_->Save());
  }
  // The folder becomes a regular file: no save can create it again.
  void Break() {
    std::filesystem::remove_all(folder_);
    std::ofstream(folder_) << "x";
  }
  Pane Get(std::string_view id) {
    StateSnapshot s = store_->SnapshotRev();
    const Pane* p = FindIn(s.state, id);
    EXPECT_NE(p, nullptr) << id;
    return p ? *p : Pane{};
  }
  AgentInfo Agent(std::string_view id) {
    Pane p = Get(id);
    EXPECT_TRUE(p.agent.has_value()) << id;
    return p.agent ? *p.agent : AgentInfo{};
  }
  std::string File() { return ReadAll(folder_ + "/state.json"); }

  FakeClock clock_{FromUnixMilli(1700000000000)};
  TempDir tmp_;
  std::string folder_;
  std::unique_ptr<Store> store_;
};

}  // namespace rorara::state::testing
