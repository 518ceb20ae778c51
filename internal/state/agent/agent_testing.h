// A small model for the agent tests: workspace "w_a" with tab "t_1" holding the agent pane
// "p_a" (claude, idle, running), the agent pane "p_b" (codex) and the terminal "p_t", and a
// store over it whose state folder can be broken after it was opened.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/state/test_files.h"

namespace rorara {
class FakeClock;
}  // namespace rorara

// Defined in agent_testing.cc, which the state tests and the server tests link.
namespace rorara::state {
struct AgentInfo;
struct Pane;
struct State;
class Store;
}  // namespace rorara::state

namespace rorara::state::testing {

Pane AgentPane(std::string id, std::string vendor);
State AgentModel();
const Pane* FindIn(const State& s, std::string_view id);

// A store over AgentModel saving into a temporary folder, on a fake clock.
class StoreAgentTest : public ::testing::Test {
 protected:
  StoreAgentTest();
  ~StoreAgentTest() override;
  void SetUp() override;
  // The folder becomes a regular file: no save can create it again.
  void Break();
  Pane Get(std::string_view id);
  AgentInfo Agent(std::string_view id);
  std::string File();

  // Owned here but made in agent_testing.cc, so that this header does without time.h;
  // first, so that it outlives the store.
  std::unique_ptr<FakeClock> owned_clock_;
  FakeClock& clock_;
  TempDir tmp_;
  std::string folder_;
  std::unique_ptr<Store> store_;
};

}  // namespace rorara::state::testing
