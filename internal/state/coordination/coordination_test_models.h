// Models, stores and JSON helpers of the coordination tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/state/test_files.h"

// Defined in coordination_models_testing.cc.
namespace rorara::state {
struct Pane;
struct State;
class Store;
}  // namespace rorara::state

namespace rorara::state::testing {

inline constexpr int64_t kNowMs = 1700000000000;

// A running agent pane the daemon drives, idle.
Pane AgentPane(std::string id);

Pane TerminalPane(std::string id);

// One workspace with one tab "t_1" holding the panes.
State OneTabModel(std::vector<Pane> panes);

// The text with the white space outside strings removed, so indented JSON compares with
// compact JSON.
std::string Compact(std::string_view text);

template <class T>
std::string JSON(const T& v) {
  auto text = json::Encode(v);
  return text.ok() ? *text : "<" + text.error().text() + ">";
}

// A store over a model whose saves go to a file in dir, or fail when `failing` is set (the
// state file's folder is then a regular file).
struct TestStore {
  TempDir dir;
  FakeClock clock{FromUnixMilli(kNowMs)};
  std::string path;
  std::unique_ptr<Store> store;

  explicit TestStore(State s, bool failing = false);
  ~TestStore();
  // Saves work again after a failing start.
  void Heal();
  // Saves fail from now on.
  void Break();
  Store* operator->() { return store.get(); }
  State Snapshot();
  Pane Get(std::string_view id);
};

}  // namespace rorara::state::testing
