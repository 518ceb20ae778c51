// Models, stores and JSON helpers of the coordination tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::state::testing {

inline constexpr int64_t kNowMs = 1700000000000;

// A running agent pane the daemon drives, idle.
inline Pane AgentPane(std::string id) {
  Pane p;
  p.title = "title of " + id;
  p.id = std::move(id);
  p.kind = std::string(kKindAgent);
  p.status = "running";
  p.agent.emplace();
  p.agent->vendor = "claude";
  p.agent->turn = "idle";
  return p;
}

inline Pane TerminalPane(std::string id) {
  Pane p;
  p.id = std::move(id);
  p.kind = std::string(kKindTerminal);
  p.status = "running";
  return p;
}

// One workspace with one tab "t_1" holding the panes.
inline State OneTabModel(std::vector<Pane> panes) {
  State s;
  Workspace w{.id = "w_1", .name = "w", .cwd = "/"};
  w.tabs.push_back(Tab{.id = "t_1", .name = "t"});
  w.tabs[0].panes = std::move(panes);
  s.workspaces.push_back(std::move(w));
  return s;
}

inline const Pane* PaneIn(const State& s, std::string_view id) {
  for (const Workspace& w : s.workspaces)
    for (const Tab& t : w.tabs)
      for (const Pane& p : t.panes)
        if (p.id == id) return &p;
  return nullptr;
}

// The text with the white space outside strings removed, so indented JSON compares with
// compact JSON.
inline std::string Compact(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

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

  explicit TestStore(State s, bool failing = false) {
    if (failing) {
      WriteAll(dir.path() + "/file", "x");
      path = dir.path() + "/file/state.json";
    } else {
      path = dir.path() + "/state.json";
    }
    store = Store::FromState(std::move(s), path, "/home/u", clock);
  }
  // Saves work again after a failing start.
  void Heal() { std::filesystem::remove_all(dir.path() + "/file"); }
  // Saves fail from now on.
  void Break() {
    Heal();
    WriteAll(dir.path() + "/file", "x");
  }
  Store* operator->() { return store.get(); }
  State Snapshot() { return store->SnapshotRev().state; }
  Pane Get(std::string_view id) {
    auto p = store->GetPane(std::string(id));
    EXPECT_TRUE(p) << "no pane " << id;
    return p ? *p : Pane{};
  }
};

}  // namespace rorara::state::testing
