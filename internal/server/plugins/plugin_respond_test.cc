#include <gtest/gtest.h>

#include "internal/server/control/control_frames.h"
#include "internal/server/plugins/plugin_card.h"
#include "internal/server/plugins/plugin_pipeline.h"

namespace rorara::server {
namespace {

pendingPluginCall Card(std::vector<std::string> decisions, std::string kind = "call") {
  pendingPluginCall c;
  c.kind = std::move(kind);
  c.decisions = std::move(decisions);
  return c;
}

TEST(PluginAnswerFor, RefusalsInTheirOrder) {
  const pendingPluginCall call = Card({"allow_once", "always_host", "always_terminal", "deny"});
  struct Case {
    std::function<void(ControlRequest&)> set;
    std::string code, message;
  };
  const Case cases[] = {
      {[](ControlRequest& r) { r.secret = json::Raw{R"("s3cret")"}; }, "bad_request",
       "secret is only for a KeePass card from another machine"},
      {[](ControlRequest& r) { r.served_by = json::Raw{"{}"}; }, "bad_request",
       "served_by is only for a KeePass card from another machine"},
      {[](ControlRequest& r) { r.include_sudo = false; }, "bad_request",
       "include_sudo goes only with the always_host decision"},
      {[](ControlRequest& r) { r.include_replace = true; }, "bad_request",
       "include_replace goes only with the always_download decision"},
      {[](ControlRequest& r) { r.relay_result = json::Raw{R"({"content":"no"})"}; }, "bad_request",
       "relay_result is only for a card for another machine"},
      {[](ControlRequest& r) { r.machine_id = "m_1"; }, "bad_request",
       "machine_id is only for allowing a card whose machine Kevro picks"},
      {[](ControlRequest& r) {
         r.inputs = {{"k", "v"}};
       },
       "bad_request", "a plugin call card takes a decision, not inputs"},
      {[](ControlRequest& r) { r.decision = ""; }, "bad_request",
       "\"\" is not one of the decisions this call offers (allow_once, always_host, "
       "always_terminal, deny)"},
      {[](ControlRequest& r) { r.decision = "Allow_once"; }, "bad_request",
       "\"Allow_once\" is not one of the decisions this call offers (allow_once, always_host, "
       "always_terminal, deny)"},
      {[](ControlRequest& r) { r.decision = "always_host"; }, "forbidden",
       "allowing commands on a host needs a device that can open the vault"},
      {[](ControlRequest& r) { r.decision = "always_terminal"; }, "forbidden",
       "allowing finished terminals needs a device that can open the vault"},
  };
  for (const Case& c : cases) {
    ControlRequest req;
    req.decision = "allow_once";
    req.scope_set = ScopeSet::Of({"view", "agent", "workspace"});
    c.set(req);
    Result<pluginCallAnswer> got = pluginAnswerFor(call, req);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(WireErrorOf(got.error()).code, c.code) << c.message;
    EXPECT_EQ(got.error().text(), c.message);
  }
}

TEST(PluginAnswerFor, ScopesAndTheAnswer) {
  pendingPluginCall call = Card({"allow_once", "always_host", "deny"});
  call.needs_scope = "workspace";
  ControlRequest req;
  req.caller = "local#4";
  req.decision = "allow_once";
  req.scope_set = ScopeSet::Of({"view", "agent"});
  EXPECT_EQ(pluginAnswerFor(call, req).error().text(),
            "allowing this card needs a device with the workspace scope");
  // A denial needs no scope.
  req.decision = "deny";
  ASSERT_TRUE(pluginAnswerFor(call, req).ok());
  EXPECT_EQ(pluginAnswerFor(call, req)->device, "local#4");

  req.scope_set = ScopeSet::Of({"view", "agent", "workspace", "machine"});
  req.decision = "always_host";
  req.include_sudo = true;
  Result<pluginCallAnswer> got = pluginAnswerFor(call, req);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->decision, "always_host");
  EXPECT_TRUE(got->include_sudo);
  EXPECT_FALSE(got->include_replace);

  call.needs_scope = "agent";
  call.also_needs_scope = "vault";
  req.decision = "allow_once";
  req.include_sudo.reset();
  EXPECT_EQ(scopeRefusal(call, req.scope_set),
            "allowing this card needs a device that can open the vault");
  EXPECT_EQ(scopeRefusal(call, ScopeSet::All()),
            "allowing this card needs a device that can open the vault");
  call.also_needs_scope = "machine";
  EXPECT_EQ(scopeRefusal(call, ScopeSet::All()), "");
}

TEST(PluginAnswerFor, UnlockCardsTakeInputsOrADenial) {
  const pendingPluginCall unlock = Card({}, "unlock");
  ControlRequest req;
  req.caller = "local#2";
  req.decision = "allow_once";
  EXPECT_EQ(pluginAnswerFor(unlock, req).error().text(),
            "an unlock card takes inputs or the deny decision, not \"allow_once\"");
  req.decision.clear();
  EXPECT_EQ(pluginAnswerFor(unlock, req).error().text(), "an unlock card needs inputs");
  req.inputs = {{"password", "x"}};
  Result<pluginCallAnswer> got = pluginAnswerFor(unlock, req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->inputs.at("password"), "x");
  EXPECT_EQ(got->device, "local");  // the caller label up to its "#"
  req.decision = "deny";
  EXPECT_EQ(pluginAnswerFor(unlock, req)->decision, "deny");
  EXPECT_EQ(pluginAnswerFor(unlock, req)->device, "local");
}

}  // namespace
}  // namespace rorara::server
