// The session host's queries and destinations over a small store: scopes of the pane's
// creator, settings and their resolution against a vendor catalog, targets and links,
// workspace switches, and every destination refusal.
#include "internal/server/sessions/session_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/contract.h"
#include "internal/agent/event.h"
#include "internal/agent/support.h"
#include "internal/base/error.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/registry.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/agent/agent_testing.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/settings.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;
using plugin::session::Caller;
using plugin::session::Destination;
using plugin::session::Settings;
using plugin::session::Target;

// A claude that only offers its catalog: manual, plan, auto and a dangerous bypass.
class CatalogAdapter : public agent::Adapter, public agent::CatalogProvider {
 public:
  agent::Catalog Catalog() override {
    agent::Catalog c;
    auto mode = [](std::string v, bool dangerous, int rank) {
      agent::PermissionModeEntry e;
      e.value = v;
      e.label = "L:" + v;
      e.description = "D:" + v;
      e.dangerous = dangerous;
      e.rank = rank;
      return e;
    };
    c.permission_modes = {mode("manual", false, 1), mode("plan", false, 0),
                          mode("auto", false, 2), mode("bypass", true, 3)};
    return c;
  }
  Result<std::vector<agent::Event>> ReadHistory(const std::string&, const std::string&) override {
    return std::vector<agent::Event>{};
  }
  Result<std::shared_ptr<agent::Session>> Start(const Context&, const agent::Spec&) override {
    return Errorf("no CLI here");
  }
  std::string TelemetryLevel() override { return ""; }
  std::string Vendor() override { return "claude"; }
};

state::Pane Agent(std::string id, std::optional<std::vector<std::string>> scopes = std::nullopt) {
  state::Pane p = state::testing::AgentPane(std::move(id), "claude");
  p.title = "T " + p.id;
  p.creator_scopes = std::move(scopes);
  p.agent->model = "opus";
  p.agent->effort = "high";
  p.agent->permission_mode = "auto";
  return p;
}

class SessionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/alpha", "/beta", "/home"}) fs::create_directories(tmp_.path() + d);
    state::State s;
    state::Workspace a{.id = "w_a", .name = "alpha", .cwd = tmp_.path() + "/alpha"};
    state::Tab t1{.id = "t_1", .name = "one"};
    state::Pane observed = Agent("p_obs");
    observed.agent->observed = true;
    state::Pane term;
    term.id = "p_t";
    term.kind = std::string(state::kKindTerminal);
    term.status = "running";
    state::Pane viewer = Agent("p_view", std::vector<std::string>{"view"});
    state::Pane agent_only = Agent("p_agent", std::vector<std::string>{"agent"});
    state::Pane exited = Agent("p_exit");
    exited.status = "exited";
    exited.parked = true;
    t1.panes = {Agent("p_a"), observed, term, viewer, agent_only, exited};
    a.tabs = {t1};
    state::Workspace b{.id = "w_b", .name = "beta", .cwd = tmp_.path() + "/beta"};
    b.plugins["session"]["workspace_messaging"] = json::Raw{"true"};
    b.plugins["session"]["workspace_spawning"] = json::Raw{"\"true\""};
    state::Tab t2{.id = "t_2", .name = "two"};
    t2.panes = {Agent("p_b")};
    b.tabs = {t2};
    state::Workspace c{.id = "w_c", .name = "no folder"};
    state::Workspace gone{.id = "w_gone", .name = "gone", .cwd = tmp_.path() + "/missing"};
    state::Workspace off{.id = "w_off", .name = "off", .cwd = tmp_.path() + "/beta"};
    state::Workspace sys{.id = "w_sys", .name = "system", .cwd = tmp_.path() + "/beta"};
    sys.system = true;
    s.workspaces = {a, b, c, gone, off, sys};
    store_ = state::Store::FromState(s, "", tmp_.path() + "/home");
    Options opts;
    opts.agent_adapters = {std::make_shared<CatalogAdapter>()};
    srv_ = Server::New(store_.get(), opts);
    state::PluginSettings ps;
    ps.tools["session_spawn"].workspace_access["w_off"] = "off";
    ps.tools["session_send"].workspace_access["w_off"] = "off";
    srv_->plugins().Apply({{"session", ps}});
    host_ = std::make_unique<sessionHost>(*srv_);
  }

  state::testing::TempDir tmp_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<sessionHost> host_;
  const Caller me_{"p_a", "w_a"};
};

TEST_F(SessionHostTest, CallerScopesAndSettings) {
  struct Case {
    std::string pane, scope;
    bool holds;
  } cases[] = {
      {"p_a", "workspace", true},     // no recorded scope list: every scope
      {"p_view", "view", true},       {"p_view", "agent", false},
      {"p_view", "", true},           {"p_agent", "agent", true},
      {"p_agent", "workspace", false}, {"p_none", "", false},  // unknown panes hold nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_->CallerHolds(Caller{c.pane, "w_a"}, c.scope), c.holds) << c.pane << c.scope;
  }

  auto [cur, ok] = host_->CallerSettings(me_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cur.vendor, "claude");
  EXPECT_EQ(cur.settings, (Settings{"opus", "high", "auto"}));
  EXPECT_FALSE(cur.profile);
  EXPECT_FALSE(cur.dangerous);
  EXPECT_EQ(cur.rank, 2);
  EXPECT_FALSE(host_->CallerSettings(Caller{"p_obs", "w_a"}).second);  // observed
  EXPECT_FALSE(host_->CallerSettings(Caller{"p_t", "w_a"}).second);
  EXPECT_FALSE(host_->CallerSettings(Caller{"p_none", "w_a"}).second);
  // Observed panes still have settings to read.
  EXPECT_EQ(host_->PaneSettings("p_obs"), std::pair(Settings{"opus", "high", "auto"}, true));
  EXPECT_FALSE(host_->PaneSettings("p_t").second);
}

TEST_F(SessionHostTest, ResolveSettings) {
  struct Case {
    std::string mode, effort;
    std::string want_mode;  // empty: refused with want_err
    std::string want_err;
  } cases[] = {
      {"", "", "manual", ""},
      {"default", "", "manual", ""},
      {"plan", "high", "plan", ""},
      {"Default", "",  "",
       "permission_mode \"Default\" is not a mode claude offers; it offers manual, plan, auto, "
       "bypass: bad request"},
      {"manual", "two words", "", ""},
  };
  for (const auto& c : cases) {
    auto r = host_->ResolveSettings("claude", Settings{"opus", c.effort, c.mode});
    if (!c.want_mode.empty()) {
      ASSERT_TRUE(r.ok()) << c.mode << ": " << r.error().text();
      EXPECT_EQ(r->first, (Settings{"opus", c.effort, c.want_mode}));
      EXPECT_EQ(r->second.label, "L:" + c.want_mode);
      EXPECT_EQ(r->second.description, "D:" + c.want_mode);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.mode << c.effort;
    EXPECT_TRUE(Is(r.error(), plugin::ErrBadInput)) << r.error().text();
    EXPECT_FALSE(r.error().text().starts_with("agent.")) << r.error().text();
    if (!c.want_err.empty()) {
      EXPECT_EQ(r.error().text(), c.want_err);
    }
  }
  auto bypass = host_->ResolveSettings("claude", Settings{"", "", "bypass"});
  ASSERT_TRUE(bypass.ok());
  EXPECT_TRUE(bypass->second.dangerous);
  EXPECT_EQ(bypass->second.rank, 3);

  EXPECT_EQ(host_->SafeModes("claude"), (std::vector<std::string>{"manual", "plan", "auto"}));
  EXPECT_TRUE(host_->SafeModes("codex").empty());
  EXPECT_TRUE(host_->HasVendor("claude"));
  EXPECT_FALSE(host_->HasVendor("codex"));
}

TEST_F(SessionHostTest, TargetsLinksAndSwitches) {
  EXPECT_EQ(host_->LinkedTarget("p_a"),
            std::pair(Target{"p_a", "T p_a", "claude", true, false}, true));
  EXPECT_EQ(host_->LinkedTarget("p_exit"),
            std::pair(Target{"p_exit", "T p_exit", "claude", false, true}, true));
  for (const char* not_a_session : {"p_obs", "p_t", "p_none"}) {
    EXPECT_FALSE(host_->LinkedTarget(not_a_session).second) << not_a_session;
  }
  EXPECT_TRUE(host_->TargetPane("p_b", "w_b").second);
  EXPECT_EQ(host_->TargetPane("p_b", "w_a"), std::pair(Target{}, false));

  auto [tp, ok] = host_->WorkspaceTarget("p_b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(tp.second.id, "w_b");
  EXPECT_EQ(tp.second.name, "beta");
  EXPECT_FALSE(host_->WorkspaceTarget("p_obs").second);
  EXPECT_FALSE(host_->WorkspaceTarget("p_t").second);
  EXPECT_EQ(host_->Linked(me_, "p_b"), "");  // no link between them

  EXPECT_EQ(host_->PaneTitle("p_b"), "T p_b");
  EXPECT_EQ(host_->PaneTitle("p_none"), "");
  EXPECT_EQ(host_->PaneTab("p_b"), std::pair(std::string("t_2"), true));
  EXPECT_FALSE(host_->PaneTab("p_none").second);

  // Only the boolean true switches a workspace on; the text "true" does not.
  EXPECT_TRUE(host_->WorkspaceMessaging("w_b"));
  EXPECT_FALSE(host_->WorkspaceSpawning("w_b"));
  EXPECT_FALSE(host_->WorkspaceMessaging("w_a"));
  EXPECT_FALSE(host_->WorkspaceMessaging("w_none"));

  EXPECT_EQ(host_->ThisMachineID(), host_->MachineID());
  auto shared = host_->SharedProject("w_sys");  // a system workspace is not refused here
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, std::pair(std::string("system"), std::string()));
  EXPECT_EQ(host_->SharedProject("w_none").error().text(),
            "no destination workspace w_none on this machine: not found");
  auto presets = host_->DonePresets("w_sys");
  EXPECT_TRUE(Is(presets.error(), plugin::ErrNotFound)) << presets.error().text();
  EXPECT_TRUE(Is(host_->DonePresets("w_a").error(), plugin::ErrNotReady));
}

TEST_F(SessionHostTest, Destinations) {
  const std::string tmp = tmp_.path();
  struct Case {
    std::string name;
    Caller caller;
    std::string workspace, tool;
    std::optional<Destination> want;
    std::string err;
    const Error* kind;
  } cases[] = {
      {"own workspace", me_, "w_a", "session_spawn",
       Destination{"w_a", "alpha", tmp + "/alpha", "ask/ask"}, "", nullptr},
      {"another workspace", me_, "w_b", "session_spawn",
       Destination{"w_b", "beta", tmp + "/beta", "ask/ask"}, "", nullptr},
      {"a folderless workspace is the home folder", me_, "w_c", "session_spawn",
       Destination{"w_c", "no folder", tmp + "/home", "ask/ask"}, "", nullptr},
      {"a move does not look at the folder", me_, "w_gone", "session_move",
       Destination{"w_gone", "gone", tmp + "/missing", "ask/ask"}, "", nullptr},
      {"own workspace with the agent scope alone", Caller{"p_agent", "w_a"}, "w_a",
       "session_spawn", Destination{"w_a", "alpha", tmp + "/alpha", "ask/ask"}, "", nullptr},
      {"a move needs the workspace scope", Caller{"p_agent", "w_a"}, "w_a", "session_move",
       std::nullopt, "destination needs the caller's agent and workspace scopes: bad request",
       &plugin::ErrBadInput},
      {"another workspace needs it too", Caller{"p_agent", "w_a"}, "w_b", "session_spawn",
       std::nullopt, "destination needs the caller's agent and workspace scopes: bad request",
       &plugin::ErrBadInput},
      {"no agent scope", Caller{"p_view", "w_a"}, "w_a", "session_spawn", std::nullopt,
       "destination needs the caller's agent and workspace scopes: bad request",
       &plugin::ErrBadInput},
      {"the caller moved", Caller{"p_a", "w_b"}, "w_b", "session_spawn", std::nullopt,
       "the calling pane changed workspace: not ready", &plugin::ErrNotReady},
      {"a gone caller", Caller{"p_none", "w_a"}, "w_a", "session_spawn", std::nullopt,
       "the calling pane changed workspace: not ready", &plugin::ErrNotReady},
      {"off in the destination", me_, "w_off", "session_spawn", std::nullopt,
       "the session tool is off in the source or destination workspace: not ready",
       &plugin::ErrNotReady},
      {"missing", me_, "w_000000000000", "session_spawn", std::nullopt,
       "no destination workspace w_000000000000 on this machine: not found",
       &plugin::ErrNotFound},
      {"system like missing", me_, "w_sys", "session_spawn", std::nullopt,
       "no destination workspace w_sys on this machine: not found", &plugin::ErrNotFound},
      {"folder gone", me_, "w_gone", "session_spawn", std::nullopt,
       "destination folder \"" + tmp + "/missing\" is unavailable: not ready",
       &plugin::ErrNotReady},
  };
  for (const auto& c : cases) {
    auto r = host_->Destination(c.caller, c.workspace, c.tool);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.name;
  }

  // The caller's own workspace off refuses every destination.
  state::PluginSettings ps;
  ps.tools["session_spawn"].workspace_access["w_a"] = "off";
  srv_->plugins().Apply({{"session", ps}});
  EXPECT_EQ(host_->Destination(me_, "w_b", "session_spawn").error().text(),
            "the session tool is off in the source or destination workspace: not ready");
}

}  // namespace
}  // namespace rorara::server
