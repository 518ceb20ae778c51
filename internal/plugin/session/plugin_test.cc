// The session_spawn plan against a scripted host: the order of its checks and their texts,
// what it hands the host, NeedsGrant refusing with the plan's refusal, and refusals that
// carry a kind.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/plugin/errors.h"
#include "internal/plugin/session/session.h"

namespace rorara::plugin::session {
namespace {

class ScriptedHost : public Host, public WorkspaceHost {
 public:
  std::set<std::string> scopes{"agent", "workspace"};
  std::string vendor = "claude";
  Error destination_err, settings_err;
  std::vector<std::string> destinations;  // the workspace ids asked for
  Settings resolved_from;

  bool CallerHolds(const Caller&, const std::string& scope) override {
    return scope.empty() || scopes.count(scope) > 0;
  }
  std::pair<Current, bool> CallerSettings(const Caller&) override {
    Current c;
    c.vendor = vendor;
    return {c, !vendor.empty()};
  }
  bool HasVendor(const std::string& v) override { return v == "claude" || v == "codex"; }
  Relation Linked(const Caller&, const std::string&) override { return {}; }
  std::pair<Target, bool> LinkedTarget(const std::string&) override { return {}; }
  std::pair<Settings, bool> PaneSettings(const std::string&) override { return {}; }
  std::pair<std::string, bool> PaneTab(const std::string&) override { return {}; }
  std::string PaneTitle(const std::string&) override { return ""; }
  rorara::Result<std::pair<Settings, Mode>> ResolveSettings(const std::string&,
                                                            const Settings& s) override {
    resolved_from = s;
    if (settings_err) return settings_err;
    Settings out = s;
    if (out.permission_mode.empty()) out.permission_mode = "manual";
    return std::pair{out, Mode{"Manual", "asks", false, 1}};
  }
  std::vector<std::string> SafeModes(const std::string&) override { return {}; }
  std::pair<Target, bool> TargetPane(const std::string&, const std::string&) override {
    return {};
  }
  rorara::Result<session::Destination> Destination(const Caller&, const std::string& id,
                                                   const std::string& tool) override {
    destinations.push_back(id);
    EXPECT_EQ(tool, "session_spawn");
    if (destination_err) return destination_err;
    return session::Destination{id, "name of " + id, "/src/" + id, "ask/ask"};
  }
  // Spawns: each start gives the next pane; receipts are kept by caller and key.
  std::vector<SpawnRequest> spawns;
  std::map<std::string, SpawnReceipt> receipts;
  rorara::Result<Spawned> SpawnAt(const CallContext&, const Caller& c,
                                  const SpawnRequest& req) override {
    spawns.push_back(req);
    Spawned sp;
    sp.pane_id = "p_" + std::to_string(spawns.size());
    sp.tab_id = "t_" + std::to_string(spawns.size());
    sp.workspace_id = req.destination.id;
    sp.settings = req.settings;
    sp.title = req.title;
    sp.handoff_state = "queued";
    if (!req.request_key.empty()) {
      receipts[c.pane_id + '\0' + req.request_key] = SpawnReceipt{req.digest, sp, {}, ""};
    }
    return sp;
  }
  std::pair<Spawned, bool> Location(const std::string&) override { return {}; }
  std::pair<SpawnReceipt, bool> LookupSpawn(const Caller& c, const std::string& key) override {
    auto it = receipts.find(c.pane_id + '\0' + key);
    if (it == receipts.end()) return {SpawnReceipt{}, false};
    return {it->second, true};
  }
};

class SpawnPlanTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<Plugin> plugin_ = Plugin::New(host_);
  WorkspaceRef ws_{.id = "w_a", .name = "alpha", .caller_pane = "p_a"};
};

TEST_F(SpawnPlanTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::string tool, args;
    std::function<void(ScriptedHost&, WorkspaceRef&)> setup;
    std::string want;
    const Error* kind;
  } cases[] = {
      {"another tool", "session_sned", "{}", nullptr,
       "session has no tool \"session_sned\": not found", &ErrNotFound},
      {"outside an agent pane", "session_spawn", "{}",
       [](ScriptedHost&, WorkspaceRef& w) { w.caller_pane.clear(); },
       "the session tools are only for an agent pane: bad request", &ErrBadInput},
      {"no agent scope", "session_spawn", "{}",
       [](ScriptedHost& h, WorkspaceRef&) { h.scopes = {"workspace"}; },
       "session_spawn needs the agent scope, which the device that opened this pane does not "
       "hold: bad request",
       &ErrBadInput},
      {"a given null workspace", "session_spawn", R"({"workspace_id":null})", nullptr,
       "workspace_id must be a string id when provided: bad request", &ErrBadInput},
      {"an unsafe workspace id", "session_spawn", "{\"workspace_id\":\"w_\\u202eb\"}", nullptr,
       "workspace_id must name an existing workspace by id: bad request", &ErrBadInput},
      {"a blank workspace id", "session_spawn", R"({"workspace_id":"  "})", nullptr,
       "workspace_id must name an existing workspace by id: bad request", &ErrBadInput},
      {"another workspace without the scope", "session_spawn", R"({"workspace_id":"w_b"})",
       [](ScriptedHost& h, WorkspaceRef&) { h.scopes = {"agent"}; },
       "session_spawn needs the workspace scope, which the device that opened this pane does "
       "not hold: bad request",
       &ErrBadInput},
      {"the destination's refusal unchanged", "session_spawn", R"({"workspace_id":"w_b"})",
       [](ScriptedHost& h, WorkspaceRef&) {
         h.destination_err = Errorf("no destination workspace w_b on this machine: {}",
                                    ErrNotFound);
       },
       "no destination workspace w_b on this machine: not found", &ErrNotFound},
      {"an unknown vendor", "session_spawn", R"({"vendor":"gemini"})", nullptr,
       "vendor \"gemini\" is not an agent this daemon runs: bad request", &ErrBadInput},
      {"no vendor of its own", "session_spawn", "{}",
       [](ScriptedHost& h, WorkspaceRef&) { h.vendor.clear(); },
       "vendor \"\" is not an agent this daemon runs: bad request", &ErrBadInput},
      {"the settings refusal unchanged", "session_spawn", R"({"permission_mode":"Default"})",
       [](ScriptedHost& h, WorkspaceRef&) {
         h.settings_err = Errorf("permission_mode \"Default\" is not a mode: {}", ErrBadInput);
       },
       "permission_mode \"Default\" is not a mode: bad request", &ErrBadInput},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<ScriptedHost>();
    WorkspaceRef ws = ws_;
    if (c.setup) c.setup(*host, ws);
    Plugin p(host);
    auto plan = p.planSpawn(c.tool, c.args, ws);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().text(), c.want) << c.name;
    EXPECT_TRUE(Is(plan.error(), *c.kind)) << c.name;
    // NeedsGrant answers with the same refusal, before any card.
    auto need = p.NeedsGrant(c.tool, c.args, ws);
    ASSERT_FALSE(need.ok()) << c.name;
    EXPECT_EQ(need.error().text(), c.want) << c.name;
  }
}

TEST_F(SpawnPlanTest, APlanThatHoldsGoesOnToThePolicy) {
  auto plan = plugin_->planSpawn(
      "session_spawn",
      R"({"title":"Helper","handoff":"Fix it","workspace_id":" w_b ","model":"opus","effort":"high"})",
      ws_);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->caller, (Caller{"p_a", "w_a"}));
  EXPECT_EQ(plan->destination, (Destination{"w_b", "name of w_b", "/src/w_b", "ask/ask"}));
  EXPECT_EQ(plan->vendor, "claude");  // the caller's own
  EXPECT_EQ(plan->title, "Helper");
  EXPECT_EQ(plan->handoff, "Fix it");
  EXPECT_EQ(host_->resolved_from, (Settings{"opus", "high", ""}));
  EXPECT_EQ(plan->settings, (Settings{"opus", "high", "manual"}));
  EXPECT_EQ(plan->mode.label, "Manual");
  EXPECT_EQ(host_->destinations, (std::vector<std::string>{"w_b"}));

  // Without a workspace the destination is the caller's own.
  ASSERT_TRUE(plugin_->planSpawn("session_spawn", "null", ws_).ok());
  EXPECT_EQ(host_->destinations.back(), "w_a");

  auto need = plugin_->NeedsGrant("session_spawn", "{}", ws_);
  ASSERT_TRUE(need.ok());
  EXPECT_FALSE(need->needed);
  EXPECT_FALSE(need->request);
}

TEST(KindedError, ItsKindAndItsClassBothMatch) {
  static const Error kQueueFull = Sentinel("queue full");
  Error err = KindedError(Errorf("the target has 5 messages waiting: {}", ErrNotReady), kQueueFull);
  EXPECT_EQ(err.text(), "the target has 5 messages waiting: not ready");
  EXPECT_TRUE(Is(err, kQueueFull));
  EXPECT_TRUE(Is(err, ErrNotReady));
  EXPECT_FALSE(Is(err, ErrBadInput));
}

}  // namespace
}  // namespace rorara::plugin::session
