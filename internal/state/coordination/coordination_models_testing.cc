#include <gtest/gtest.h>

#include <filesystem>

#include "internal/state/agent/agent.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state::testing {

Pane AgentPane(std::string id) {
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

Pane TerminalPane(std::string id) {
  Pane p;
  p.id = std::move(id);
  p.kind = std::string(kKindTerminal);
  p.status = "running";
  return p;
}

State OneTabModel(std::vector<Pane> panes) {
  State s;
  Workspace w{.id = "w_1", .name = "w", .cwd = "/"};
  w.tabs.push_back(Tab{.id = "t_1", .name = "t"});
  w.tabs[0].panes = std::move(panes);
  s.workspaces.push_back(std::move(w));
  return s;
}

std::string Compact(std::string_view text) {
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

TestStore::TestStore(State s, bool failing) {
  if (failing) {
    WriteAll(dir.path() + "/file", "x");
    path = dir.path() + "/file/state.json";
  } else {
    path = dir.path() + "/state.json";
  }
  store = Store::FromState(std::move(s), path, "/home/u", clock);
}

TestStore::~TestStore() = default;

void TestStore::Heal() { std::filesystem::remove_all(dir.path() + "/file"); }

void TestStore::Break() {
  Heal();
  WriteAll(dir.path() + "/file", "x");
}

State TestStore::Snapshot() { return store->SnapshotRev().state; }

Pane TestStore::Get(std::string_view id) {
  auto p = store->GetPane(std::string(id));
  EXPECT_TRUE(p) << "no pane " << id;
  return p ? *p : Pane{};
}

}  // namespace rorara::state::testing
