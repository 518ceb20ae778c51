#include "internal/state/store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/coordination/coordination_test_models.h"
#include "internal/state/loaded_state.h"
#include "internal/state/pane_spec.h"
#include "internal/state/test_files.h"

namespace rorara::state {
namespace {

namespace fs = std::filesystem;

using testing::ReadAll;
using testing::TempDir;
using testing::TerminalPane;

// A model with one workspace "w_a" holding tabs "t_1" (panes p_1, p_2) and "t_2" (p_3),
// a second workspace "w_b" with tab "t_3", and the system workspace "w_s" with "t_s" (p_s).
State SmallModel() {
  State s;
  Workspace a{.id = "w_a", .name = "alpha", .cwd = "/src/alpha"};
  a.tabs.push_back(Tab{.id = "t_1", .name = "one"});
  a.tabs[0].panes = {TerminalPane("p_1"), TerminalPane("p_2")};
  a.tabs.push_back(Tab{.id = "t_2", .name = "two"});
  a.tabs[1].panes = {TerminalPane("p_3")};
  Workspace b{.id = "w_b", .name = "beta"};
  b.tabs.push_back(Tab{.id = "t_3", .name = "three"});
  Workspace sys{.id = "w_s", .name = "Machine tasks", .system = true};
  sys.tabs.push_back(Tab{.id = "t_s", .name = "ops"});
  sys.tabs[0].panes = {TerminalPane("p_s")};
  sys.tabs.push_back(Tab{.id = "t_s2", .name = "ops2"});
  s.workspaces = {a, b, sys};
  return s;
}

TEST(StoreLimits, PaneLimitRefusesThe65thPaneWithItsNumbers) {
  State s = SmallModel();
  Tab& tab = s.workspaces[1].tabs[0];
  while (PaneCapacityOf(s).used < 64) tab.panes.push_back(TerminalPane(NewId("p")));
  // A parked pane whose process stopped does not count.
  Pane parked = TerminalPane("p_parked");
  parked.parked = parked.park_stopped = true;
  tab.panes.push_back(parked);
  auto store = Store::FromState(s, "", "/home/u");

  auto r = store->CreatePane("t_3", PaneSpec{.kind = "terminal"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "pane limit reached: 64 of 64 panes are in use on this machine; close a session or "
            "raise the limit in Settings");
  EXPECT_TRUE(Is(r.error(), ErrInvalidState));
  const LimitError* limit = As<LimitError>(r.error());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->kind, "pane_limit");
  EXPECT_EQ(limit->used, 64);
  EXPECT_EQ(limit->max, 64);
  EXPECT_EQ(store->SnapshotRev().rev, 1u);

  // Raising the limit makes room.
  ASSERT_FALSE(store->SetMaxPanes(65));
  EXPECT_TRUE(store->CreatePane("t_3", PaneSpec{.kind = "terminal"}).ok());
}

TEST(StoreLimits, WorkspaceLimitIgnoresTheSystemWorkspace) {
  auto store = Store::FromState(SmallModel(), "", "");
  for (int i = 2; i < 32; ++i) {
    ASSERT_TRUE(store->CreateWorkspace(fmt::format("ws {}", i), "").ok()) << i;
  }
  EXPECT_TRUE(store->CheckWorkspaceCreate("", 0).ok() == false);
  auto r = store->CreateWorkspace("one too many", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "workspace limit reached: this machine holds 32 of 32 workspaces; delete one to add "
            "another");
  const LimitError* limit = As<LimitError>(r.error());
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->kind, "workspace_limit");
  EXPECT_EQ(limit->used, 32);
}

TEST(StoreLimits, MaxPanesBounds) {
  auto store = Store::FromState(SmallModel(), "", "");
  for (int64_t bad : {7, 257, 0}) {
    Error err = store->SetMaxPanes(bad);
    EXPECT_EQ(err.text(), "max_panes must be between 8 and 256: bad request") << bad;
    EXPECT_TRUE(Is(err, ErrBadRequest));
  }
  EXPECT_EQ(store->Revision(), 1u);
  EXPECT_FALSE(store->SetMaxPanes(8));
  EXPECT_FALSE(store->SetMaxPanes(256));
  EXPECT_EQ(store->GetSettings().max_panes, 256);
}

TEST(StoreLimits, RecordLimitComesAfterCapacity) {
  State s = SmallModel();
  Settings settings;
  settings.max_panes = 256;
  s.settings = settings;
  Tab& tab = s.workspaces[1].tabs[0];
  while (tab.panes.size() < 1021) {
    Pane p = TerminalPane(NewId("p"));
    p.parked = p.park_stopped = true;
    tab.panes.push_back(p);
  }
  auto store = Store::FromState(s, "", "");
  auto r = store->CreatePane("t_3", PaneSpec{.kind = "terminal"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pane record limit of 1024 reached; archive or close sessions");
  EXPECT_EQ(As<LimitError>(r.error()), nullptr);
  EXPECT_TRUE(Is(r.error(), ErrInvalidState));
}

// A store whose state folder can be broken after it was opened.
class BrokenDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_.path() + "/kevro";
    path_ = folder_ + "/state.json";
    store_ = Store::FromState(SmallModel(), path_, "/home/u");
    ASSERT_FALSE(store_->Save());
    hook_calls_ = 0;
    store_->SetPersistHook([this](const Error&) { ++hook_calls_; });
  }
  // The folder becomes a regular file: no save can create it again.
  void Break() {
    fs::remove_all(folder_);
    std::ofstream(folder_) << "x";
  }
  TempDir tmp_;
  std::string folder_, path_;
  std::unique_ptr<Store> store_;
  std::atomic<int> hook_calls_{0};
};

TEST_F(BrokenDisk, RollbackOperationsRestoreModelAndRevision) {
  struct Case {
    const char* name;
    std::function<Error(Store&)> op;
  };
  std::vector<Case> cases = {
      {"CreatePane", [](Store& s) { return s.CreatePane("t_1", {.kind = "terminal"}).error(); }},
      {"DeletePane", [](Store& s) { return s.DeletePane("p_1"); }},
      {"MovePaneToTab", [](Store& s) { return s.MovePaneToTab("p_3", "t_1").error(); }},
      {"DeleteTab", [](Store& s) { return s.DeleteTab("t_1").error(); }},
      {"DeleteWorkspace", [](Store& s) { return s.DeleteWorkspace("w_a").error(); }},
      {"SetAutoRestart", [](Store& s) { return s.SetAutoRestart(false); }},
      {"SetMaxPanes", [](Store& s) { return s.SetMaxPanes(100); }},
  };
  Break();
  StateSnapshot before = store_->SnapshotRev();
  for (const Case& c : cases) {
    Error err = c.op(*store_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text().rfind("persist state: create directory " + folder_, 0), 0u)
        << c.name << ": " << err.text();
    StateSnapshot after = store_->SnapshotRev();
    EXPECT_EQ(after.rev, before.rev) << c.name;
    EXPECT_TRUE(after.state == before.state) << c.name;
  }
  EXPECT_EQ(hook_calls_, static_cast<int>(cases.size()));
}

TEST_F(BrokenDisk, OutsideFactsKeepTheNewValueAndLog) {
  testing::LogCapture logs;
  std::vector<std::string>& lines = logs.lines;
  Break();
  uint64_t rev = store_->Revision();
  store_->SetCLIVersion("claude", "2.1.0");
  store_->SetWorkspaceOrigin("w_a", "github.com/o/r", "https://github.com/o/r");
  StateSnapshot snap = store_->SnapshotRev();
  EXPECT_EQ(snap.rev, rev + 2);
  EXPECT_EQ(snap.state.cli_versions.at("claude"), "2.1.0");
  EXPECT_EQ(snap.state.workspaces[0].origin, "github.com/o/r");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("kevro: persist claude cli version: persist state: create directory", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("kevro: persist workspace origin: persist state: ", 0), 0u) << lines[1];
}

// The folder exists but refuses new files: run as nobody when we are root.
TEST(StoreSave, UnwritableFolderFailsToCreateTheTempFile) {
  TempDir tmp;
  std::string folder = tmp.path() + "/kevro";
  fs::create_directory(folder);
  chmod(tmp.path().c_str(), 0755);  // nobody may reach the folder, not write in it
  auto store = Store::FromState(SmallModel(), folder + "/state.json", "");
  int status = testing::RunAsNobody([&] {
    if (geteuid() != 0) chmod(folder.c_str(), 0500);  // not root: refuse by mode instead
    Error err = store->SetAutoRestart(false);
    bool ok = err &&
              err.text().rfind("persist state: create temp file for " + folder + "/state.json: ",
                               0) == 0 &&
              !store->GetSettings().auto_restart.has_value();
    if (!ok) fprintf(stderr, "got: %s\n", err.text().c_str());
    return ok ? 0 : 1;
  });
  if (status == testing::kCannotDrop) GTEST_SKIP() << "cannot drop to nobody here";
  EXPECT_EQ(status, 0);
}

TEST(StoreSettings, SwitchesAndDefaultsAreStoredAsAbsence) {
  TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  auto store = Store::FromState(SmallModel(), path, "");
  auto settings_json = [&]() -> std::string {
    auto loaded = LoadState(path);
    EXPECT_TRUE(loaded.ok());
    if (!loaded->state.settings) return "";
    return *json::Encode(*loaded->state.settings);
  };
  ASSERT_FALSE(store->SetAutoRestart(false));
  EXPECT_NE(ReadAll(path).find("\"settings\": {\n    \"auto_restart\": false\n  }"),
            std::string::npos)
      << ReadAll(path);
  ASSERT_FALSE(store->SetAutoRestart(true));
  EXPECT_EQ(ReadAll(path).find("\"settings\""), std::string::npos);
  EXPECT_FALSE(store->SnapshotRev().state.settings.has_value());

  ASSERT_FALSE(store->SetMaxPanes(100));
  EXPECT_EQ(settings_json(), R"({"max_panes":100})");
  ASSERT_FALSE(store->SetMaxPanes(64));
  EXPECT_EQ(settings_json(), "");
  EXPECT_EQ(PaneCapacityOf(store->SnapshotRev().state).max, 64);

  // Defaults that arrive in a model read as absence too.
  State s = SmallModel();
  s.settings = Settings{.auto_settle_days = 7, .max_panes = 64};
  auto loaded = Store::FromState(s, "", "");
  EXPECT_FALSE(loaded->SnapshotRev().state.settings.has_value());
}

TEST(StoreSettings, RefusalsChangeNothing) {
  auto store = Store::FromState(SmallModel(), "", "");
  struct Case {
    Error err;
    std::string text;
  };
  Case cases[] = {
      {store->SetCacheTTL("10m"), R"(unknown cache_ttl "10m": bad request)"},
      {store->SetCacheTTL(""), R"(unknown cache_ttl "": bad request)"},
      {store->SetProviderCommand("", "claude"), "vendor is required: bad request"},
      {store->SetProviderCommand("claude", "rm -rf"), "unusable command for claude: bad request"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.text(), c.text);
  EXPECT_EQ(store->Revision(), 1u);
  EXPECT_FALSE(store->SetProviderCommand("claude", "claude"));
  EXPECT_FALSE(store->SetProviderCommand("claude", ""));
  EXPECT_TRUE(store->GetSettings().providers.empty());
}

TEST(StorePaneMoves, RefusalsAndMoves) {
  struct Case {
    std::string pane, tab, error;
  };
  Case refusals[] = {
      {"p_1", "t_1", "the pane is already in tab t_1: bad request"},
      {"p_s", "t_s2", "a pane of the system workspace does not move: bad request"},
      {"p_s", "t_1", "a pane moves only between tabs of one workspace: bad request"},
      {"p_1", "t_3", "a pane moves only between tabs of one workspace: bad request"},
      {"p_x", "t_1", "no pane p_x: not found"},
      {"p_1", "t_x", "no tab t_x: not found"},
  };
  auto store = Store::FromState(SmallModel(), "", "");
  for (const Case& c : refusals) {
    auto r = store->MovePaneToTab(c.pane, c.tab);
    EXPECT_EQ(r.error().text(), c.error) << c.pane << " -> " << c.tab;
  }
  // A veto leaves everything as it was.
  auto vetoed = store->MovePaneToTab("p_1", "t_2", [](const Tab& src, const Tab& dst) {
    EXPECT_EQ(src.id, "t_1");
    EXPECT_EQ(dst.id, "t_2");
    return NewError("changed");
  });
  EXPECT_EQ(vetoed.error().text(), "changed");
  EXPECT_EQ(store->Revision(), 1u);

  // One of two panes: both tabs stay and both generations rise.
  auto moved = store->MovePaneToTab("p_1", "t_2");
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(moved->source_removed);
  EXPECT_EQ(store->PaneMembership("p_1").tab_id, "t_2");
  EXPECT_EQ(store->PaneMembership("p_1").generation, 1u);
  EXPECT_EQ(store->PaneMembership("p_2").generation, 1u);
  // The only pane: the source tab goes.
  moved = store->MovePaneToTab("p_2", "t_2");
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->source_removed);
  EXPECT_EQ(moved->source_tab_id, "t_1");
  EXPECT_EQ(store->PaneMembership("p_2").generation, 2u);
  State s = store->SnapshotRev().state;
  ASSERT_EQ(s.workspaces[0].tabs.size(), 1u);
  EXPECT_EQ(s.workspaces[0].tabs[0].panes.size(), 3u);
  EXPECT_EQ(store->Revision(), 3u);
}

TEST(StoreTabs, UniqueNames) {
  Workspace w;
  w.tabs = {Tab{.id = "a", .name = "Fix login"}, Tab{.id = "b", .name = "fix  LOGIN (2)"}};
  struct Case {
    std::string name;
    int limit;
    std::string want;
  };
  Case cases[] = {
      {"Fix login", 60, "Fix login (3)"},
      {"FIX   login", 0, "FIX   login (3)"},
      {"Something new", 60, "Something new"},
      {"A rather long name", 6, "A rath"},
  };
  for (const Case& c : cases) EXPECT_EQ(UniqueTabName(w, "", c.name, c.limit), c.want) << c.name;
  w.tabs.push_back(Tab{.id = "c", .name = "A long tab"});
  EXPECT_EQ(UniqueTabName(w, "", "A long tab name", 10), "A long (2)");
  EXPECT_EQ(UniqueTabName(w, "a", "Fix login", 60), "Fix login");
}

TEST(StoreTabs, NamingAndDeletion) {
  auto store = Store::FromState(SmallModel(), "", "");
  auto tab = store->CreateTab("w_b", "New agent session");
  ASSERT_TRUE(tab.ok());
  auto pane = store->CreatePane(tab->id, {.kind = "agent", .agent = AgentInfo{.vendor = "claude"}});
  ASSERT_TRUE(pane.ok());
  EXPECT_TRUE(store->SetTabAutoNameForPane(pane->id, "three"));   // taken: "three (2)"
  EXPECT_FALSE(store->SetTabAutoNameForPane(pane->id, "again"));  // placeholder used up
  auto [naming, found] = store->TabNamingForPane(pane->id);
  ASSERT_TRUE(found);
  EXPECT_EQ(naming.name, "three (2)");
  EXPECT_EQ(naming.source, "automatic");

  EXPECT_EQ(store->SetTabAutomaticNameForPane(pane->id, "   ", 60).error().text(),
            "empty tab name: invalid state");
  uint64_t rev = store->Revision();
  auto same = store->SetTabAutomaticNameForPane(pane->id, "three", 60);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(store->Revision(), rev);
  ASSERT_FALSE(store->RenameTab(tab->id, "mine"));
  auto kept = store->SetTabAutomaticNameForPane(pane->id, "Card name", 60);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->name, "mine");
  EXPECT_EQ(kept->source, "person");
  EXPECT_FALSE(kept->changed);

  // A stale generation refuses the deletion.
  PaneMembershipInfo m = store->PaneMembership("p_3");
  ASSERT_TRUE(store->MovePaneToTab("p_1", "t_2").ok());
  auto stale = store->DeleteTabIfMembership("t_2", m.workspace_id, m.generation, nullptr);
  EXPECT_TRUE(stale.error() == ErrMembershipChanged);
  m = store->PaneMembership("p_3");
  auto ids = store->DeleteTabIfMembership("t_2", m.workspace_id, m.generation, nullptr);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"p_3", "p_1"}));

  // The system workspace closes itself with its last tab.
  ASSERT_TRUE(store->DeleteTab("t_s2").ok());
  ASSERT_FALSE(store->DeletePane("p_s"));
  EXPECT_EQ(store->SystemWorkspaceID(), "");
  auto again = store->EnsureSystemWorkspace("Ops");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->second);
  EXPECT_EQ(again->first.name, "Machine tasks");
  EXPECT_NE(again->first.id, "w_s");
}

TEST(StorePanes, CreationRules) {
  auto store = Store::FromState(SmallModel(), "", "/home/u");
  struct Case {
    std::string tab;
    PaneSpec spec;
    std::string error;
  };
  Case refusals[] = {
      {"t_s", {.kind = "agent"}, "the machine tasks workspace runs terminals only: bad request"},
      {"t_1",
       {.kind = "terminal", .priority = "urgent"},
       "a starting priority is urgent, high, medium or low, on an agent pane: bad request"},
      {"t_1",
       {.kind = "agent", .priority = "Urgent"},
       "a starting priority is urgent, high, medium or low, on an agent pane: bad request"},
      {"t_1", {.kind = "artifact"}, "an artifact pane names its artifact: bad request"},
      {"t_x", {.kind = "terminal"}, "no tab t_x: not found"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(store->CreatePane(c.tab, c.spec).error().text(), c.error) << c.error;
  }
  EXPECT_EQ(store->Revision(), 1u);
  auto in_ws = store->CreatePane("t_1", {.kind = "terminal"});
  auto home = store->CreatePane("t_3", {.kind = "terminal"});
  auto plugin = store->CreatePane("t_3", {.kind = "plugin", .plugin = PanePlugin{"x", "main"}});
  ASSERT_TRUE(in_ws.ok() && home.ok() && plugin.ok());
  EXPECT_EQ(in_ws->cwd, "/src/alpha");
  EXPECT_EQ(home->cwd, "/home/u");
  EXPECT_EQ(plugin->status, "running");
  std::vector<Pane> resumable = store->ResumablePanes();
  EXPECT_EQ(resumable.size(), 2u);  // the two terminals; never the plug-in pane
  EXPECT_TRUE(store->ResumablePanes().empty());
}

TEST(StoreMaintenance, BeginUpdateReconcile) {
  auto store = Store::FromState(SmallModel(), "", "");
  auto [first, err] = store->BeginMaintenance({.op_id = "a", .kind = "daemon", .version = "1.5.0"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(first.started);
  auto [busy, busy_err] = store->BeginMaintenance({.op_id = "b", .kind = "daemon"});
  EXPECT_TRUE(busy_err == ErrMaintenanceBusy);
  EXPECT_EQ(busy.record.op_id, "a");
  EXPECT_FALSE(store->UpdateMaintenance("b", [](Maintenance&) {}));
  EXPECT_TRUE(store->ReconcileMaintenance("1.4.9", FromUnixSeconds(100)));
  auto m = store->MaintenanceRecord();
  EXPECT_EQ(m->phase, "failed");
  EXPECT_EQ(m->message, "the daemon came back on 1.4.9, not 1.5.0");
  EXPECT_FALSE(store->ReconcileMaintenance("1.5.0", FromUnixSeconds(200)));
  EXPECT_TRUE(store->BeginMaintenance({.op_id = "b", .kind = "provider"}).first.started);
}

// Many threads of mixed operations: every revision a thread sees after its own change is
// above the one it saw before, and no change is lost.
TEST(StoreConcurrency, RevisionsStrictlyIncrease) {
  TempDir tmp;
  auto store = Store::FromState(SmallModel(), tmp.path() + "/state.json", "");
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> changes{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      uint64_t last = 0;
      for (int r = 0; r < kRounds; ++r) {
        switch ((i + r) % 4) {
          case 0: {
            auto p = store->CreatePane("t_3", {.kind = "terminal"});
            if (!p.ok() || store->DeletePane(p->id)) failed = true;
            changes += 2;
            break;
          }
          case 1:
            store->SetPaneLastSeq("p_1", r);
            changes += 1;
            break;
          case 2:
            store->SetCLIVersion(fmt::format("v{}", i), fmt::format("{}", r));
            changes += 1;
            break;
          case 3: {
            StateSnapshot s = store->SnapshotRev();
            if (!testing::FindIn(s.state, "p_1")) failed = true;
            if (s.rev < last) failed = true;  // never older than seen
            break;
          }
        }
        uint64_t now = store->Revision();
        if (now <= last && (i + r) % 4 != 3) failed = true;
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->Revision(), 1u + changes.load());
}

}  // namespace
}  // namespace rorara::state
