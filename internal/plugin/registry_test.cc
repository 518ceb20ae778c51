#include "internal/plugin/registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/plugin/plugin_testing.h"

namespace rorara::plugin {
namespace {

namespace fs = std::filesystem;
using testing::FakePlugin;

Tool MakeTool(std::string name, bool auto_allowed = true, bool secret = false,
              std::string default_policy = "") {
  Tool t;
  t.name = std::move(name);
  t.auto_allowed = auto_allowed;
  t.secret = secret;
  t.default_policy = std::move(default_policy);
  return t;
}

Manifest MakeManifest(std::string id, std::vector<Tool> tools = {}) {
  Manifest m;
  m.id = std::move(id);
  m.title = "Plugin " + m.id;
  m.tools = std::move(tools);
  return m;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    reg_ = std::make_unique<Registry>(
        dir_, [this](const std::string& id) { changes_.push_back(id); }, clock_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<FakePlugin> Add(Manifest m) {
    auto p = std::make_shared<FakePlugin>(std::move(m));
    Error err = reg_->Register(p);
    EXPECT_FALSE(err) << err.text();
    return p;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  FakeClock clock_{*ParseRFC3339("2026-03-14T09:30:00Z")};
  std::vector<std::string> changes_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(RegistryTest, RegisterReserveAndReplace) {
  auto a = Add(MakeManifest("a", {MakeTool("t"), MakeTool("u")}));
  EXPECT_EQ(reg_->Register(std::make_shared<FakePlugin>(MakeManifest("a"))).text(),
            R"(plugin "a" is already registered)");
  EXPECT_EQ(reg_->Register(std::make_shared<FakePlugin>(MakeManifest("b", {MakeTool("u")}))).text(),
            R"(plugin "b": tool "u" is already declared by plugin "a")");
  EXPECT_EQ(reg_->FindTool("u")->plugin_id, "a");
  EXPECT_EQ(reg_->Register(std::make_shared<FakePlugin>(MakeManifest(""))).text(),
            "plugin id is empty");

  // Refused defaults leave no trace: id and tool names can be registered again.
  Manifest c = MakeManifest("c", {MakeTool("v")});
  auto refuser = std::make_shared<FakePlugin>(c);
  refuser->OnConfigure([](const Values&) { return NewError("no"); });
  EXPECT_EQ(reg_->Register(refuser).text(), R"(plugin "c" refused its own defaults: no)");
  EXPECT_FALSE(reg_->Get("c"));
  auto c2 = Add(c);
  EXPECT_EQ(reg_->IDs(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(reg_->Audit("c")->Path(), dir_ + "/plugins/c/audit.log");
  EXPECT_EQ(reg_->Audit("zz"), nullptr);
  EXPECT_EQ(reg_->Settings("c"), state::PluginSettings{});
  EXPECT_FALSE(reg_->Settings("zz").has_value());

  Error unknown = reg_->Replace(std::make_shared<FakePlugin>(MakeManifest("zz")));
  EXPECT_TRUE(Is(unknown, ErrNotFound));
  EXPECT_EQ(unknown.text(), R"(not found: plugin "zz")");
  EXPECT_EQ(reg_->Replace(std::make_shared<FakePlugin>(MakeManifest("c", {MakeTool("t")}))).text(),
            R"(plugin "c": tool "t" is already declared by plugin "a")");

  // A replacement that drops a tool frees its name; the old object keeps its place.
  auto a2 = std::make_shared<FakePlugin>(MakeManifest("a", {MakeTool("t")}));
  ASSERT_FALSE(reg_->Replace(a2));
  EXPECT_EQ(reg_->Get("a"), a2);
  EXPECT_FALSE(reg_->FindTool("u").has_value());
  EXPECT_EQ(reg_->IDs(), (std::vector<std::string>{"a", "c"}));
  Add(MakeManifest("d", {MakeTool("u")}));
  EXPECT_EQ(reg_->FindTool("u")->plugin_id, "d");

  // A manifest that stops declaring a tool in place is not found for it either.
  a2->SetManifest(MakeManifest("a"));
  EXPECT_FALSE(reg_->FindTool("t").has_value());
}

TEST_F(RegistryTest, RegisteringTheSameIdAtOnceFails) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  auto slow = std::make_shared<FakePlugin>(MakeManifest("x", {MakeTool("t")}));
  slow->OnConfigure([&](const Values&) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Error();
  });
  std::thread first([&] { EXPECT_FALSE(reg_->Register(slow)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  EXPECT_EQ(reg_->Register(std::make_shared<FakePlugin>(MakeManifest("x"))).text(),
            R"(plugin "x" is already registered)");
  EXPECT_EQ(reg_->Register(std::make_shared<FakePlugin>(MakeManifest("y", {MakeTool("t")}))).text(),
            R"(plugin "y": tool "t" is already declared by plugin "x")");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(reg_->FindTool("t")->plugin_id, "x");
}

TEST_F(RegistryTest, EnabledAndHold) {
  Manifest always = MakeManifest("always");
  always.always_on = true;
  Manifest off = MakeManifest("off");
  off.default_off = true;
  Add(always);
  Add(off);
  Add(MakeManifest("on"));
  EXPECT_TRUE(reg_->Enabled("always"));
  EXPECT_FALSE(reg_->Enabled("off"));
  EXPECT_TRUE(reg_->Enabled("on"));
  EXPECT_FALSE(reg_->Enabled("nobody"));

  reg_->Hold("always", true);
  EXPECT_FALSE(reg_->Enabled("always"));  // held beats always-on
  reg_->Hold("always", false);
  EXPECT_TRUE(reg_->Enabled("always"));

  ASSERT_TRUE(reg_->Set("off", Change{.enabled = true}).ok());
  EXPECT_TRUE(reg_->Enabled("off"));

  reg_->Hold("ext", true);  // held before it exists
  Add(MakeManifest("ext"));
  EXPECT_FALSE(reg_->Enabled("ext"));
  reg_->Hold("ext", false);
  EXPECT_TRUE(reg_->Enabled("ext"));

  auto closer = reg_->Get("on");
  reg_->CloseAll();
  EXPECT_EQ(std::static_pointer_cast<FakePlugin>(closer)->closed(), 1);
}

// The decision table of a tool's policy in a workspace, row by row: the first row that
// matches gives the result. "*" matches anything; "other" matches what no earlier value of
// that column named.
struct PolicyRow {
  std::string ta, pa, p, o, result;
};
const std::vector<PolicyRow> kPolicyTable = {
    {"off", "*", "*", "*", "off"},      {"on", "*", "off", "always", "auto"},
    {"on", "*", "off", "*", "ask"},     {"on", "*", "auto", "*", "auto"},
    {"on", "*", "*", "always", "auto"}, {"on", "*", "*", "*", "ask"},
    {"*", "off", "*", "*", "off"},      {"*", "*", "off", "*", "off"},
    {"*", "*", "auto", "*", "auto"},    {"*", "*", "*", "always", "auto"},
    {"*", "*", "*", "*", "ask"},
};

std::string FromTable(const std::string& ta, const std::string& pa, const std::string& p,
                      const std::string& o) {
  const auto match = [](const std::string& want, const std::string& have) {
    return want == "*" || want == have;
  };
  for (const PolicyRow& row : kPolicyTable) {
    if (match(row.ta, ta) && match(row.pa, pa) && match(row.p, p) && match(row.o, o)) {
      return row.result;
    }
  }
  return "none";
}

TEST_F(RegistryTest, EffectivePolicyTable) {
  int n = 0;
  for (std::string ta : {"", "on", "off"}) {
    for (std::string pa : {"", "off"}) {
      for (std::string p : {"ask", "auto", "off"}) {
        for (std::string o : {"", "always"}) {
          const std::string id = "p" + std::to_string(n++);
          const std::string t = "t" + id;  // tool names are unique across plug-ins
          Add(MakeManifest(id, {MakeTool(t)}));
          Change c;
          c.tool_policies[t] = p;
          c.workspace_id = "w1";
          AccessChange access;
          if (!pa.empty()) access.plugin = pa;
          if (!ta.empty()) access.tools[t] = ta;
          c.workspace_access = access;
          if (!o.empty()) c.set_override = OverrideRef{t, "w1"};
          rorara::Result<Applied> applied = reg_->Set(id, c);
          ASSERT_TRUE(applied.ok()) << applied.error().text();
          EXPECT_EQ(reg_->Effective(id, t, "w1"), FromTable(ta, pa, p, o))
              << "TA=" << ta << " PA=" << pa << " P=" << p << " O=" << o;
          EXPECT_EQ(reg_->Effective(id, t, "w2"), p) << "another workspace";
          EXPECT_EQ(reg_->Effective(id, t, ""), p) << "no workspace";
        }
      }
    }
  }
  EXPECT_EQ(reg_->Effective("unregistered", "t", "w1"), "ask");
  Add(MakeManifest("shipped", {MakeTool("t", false, false, "off"), MakeTool("u")}));
  EXPECT_EQ(reg_->Effective("shipped", "t", ""), "off");
  EXPECT_EQ(reg_->Effective("shipped", "u", ""), "ask");
  EXPECT_EQ(reg_->Effective("shipped", "not_declared", ""), "ask");
}

TEST_F(RegistryTest, ToolsDiff) {
  Add(MakeManifest("a", {MakeTool("b_tool"), MakeTool("a_tool")}));
  Add(MakeManifest("z", {MakeTool("z_tool")}));
  Manifest off = MakeManifest("o", {MakeTool("o_tool")});
  off.default_off = true;
  Add(off);
  Change c{.workspace_id = "w1", .workspace_access = AccessChange{.plugin = "off"}};
  ASSERT_TRUE(reg_->Set("a", c).ok());
  Change z{.workspace_id = "w2", .workspace_access = AccessChange{.tools = {{"z_tool", "off"}}}};
  ASSERT_TRUE(reg_->Set("z", z).ok());
  auto [added, removed] = reg_->ToolsDiff("w1", "w2");
  EXPECT_EQ(added, (std::vector<std::string>{"a_tool", "b_tool"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"z_tool"}));
  auto same = reg_->ToolsDiff("w1", "w1");
  EXPECT_TRUE(same.first.empty() && same.second.empty());
}

TEST_F(RegistryTest, RecordThenRun) {
  Add(MakeManifest("ssh"));
  audit::Line line{.event = "connect", .initiator = "human", .summary = "Connect: web"};
  bool ran = false;
  ASSERT_FALSE(reg_->RecordThenRun("ssh", line, [&] {
    ran = true;
    return std::pair<RunOutcome, Error>{};
  }));
  EXPECT_TRUE(ran);
  rorara::Result<std::vector<audit::Line>> lines = reg_->Audit("ssh")->Tail(10);
  ASSERT_EQ(lines->size(), 1u);  // neither exit nor asked: one line
  EXPECT_EQ((*lines)[0].plugin, "ssh");
  EXPECT_EQ((*lines)[0].run.size(), 16u);

  Error failed = NewError("exit status 2");
  Error err = reg_->RecordThenRun("ssh", line, [&] {
    return std::pair<RunOutcome, Error>{RunOutcome{.exit = 0, .summary = "done\nwell"}, failed};
  });
  EXPECT_EQ(err, failed);
  lines = reg_->Audit("ssh")->Tail(2);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].run, (*lines)[1].run);
  EXPECT_EQ((*lines)[0].summary, "done well");  // a plug-in's summary lands on one line
  EXPECT_EQ((*lines)[0].exit, 0);
  EXPECT_EQ((*lines)[1].summary, "Connect: web");
  EXPECT_FALSE((*lines)[1].exit.has_value());

  ASSERT_FALSE(reg_->RecordThenRun("ssh", line, [&] {
    return std::pair<RunOutcome, Error>{RunOutcome{.asked = "password"}, Error()};
  }));
  lines = reg_->Audit("ssh")->Tail(1);
  EXPECT_EQ((*lines)[0].asked, "password");
  EXPECT_FALSE((*lines)[0].exit.has_value());
  EXPECT_EQ((*lines)[0].summary, "Connect: web");

  ran = false;
  Error unknown = reg_->RecordThenRun("nope", line, [&] {
    ran = true;
    return std::pair<RunOutcome, Error>{};
  });
  EXPECT_TRUE(Is(unknown, ErrNotFound));
  EXPECT_FALSE(ran);

  // The completion line fails: the action stands and the warning names both.
  const std::string path = reg_->Audit("ssh")->Path();
  err = reg_->RecordThenRun("ssh", line, [&] {
    fs::remove(path);
    fs::create_directory(path);
    return std::pair<RunOutcome, Error>{RunOutcome{.exit = 1}, failed};
  });
  ASSERT_NE(As<ErrAuditAfterRun>(err), nullptr);
  EXPECT_TRUE(Is(err, failed));
  EXPECT_EQ(err.text(), "the action ran but its completion line could not be written: " + path +
                            " is not a regular file\nexit status 2");
  // And the start line fails: nothing runs.
  ran = false;
  err = reg_->RecordThenRun("ssh", line, [&] {
    ran = true;
    return std::pair<RunOutcome, Error>{};
  });
  EXPECT_EQ(err.text(), path + " is not a regular file");
  EXPECT_FALSE(ran);
}

TEST_F(RegistryTest, SetSwitchesPoliciesAndAccess) {
  Manifest m = MakeManifest("p", {MakeTool("t"), MakeTool("s", false, true), MakeTool("n", false),
                                  MakeTool("d", true, false, "auto")});
  Manifest always = MakeManifest("a");
  always.always_on = true;
  Add(m);
  Add(always);

  EXPECT_EQ(reg_->Set("a", Change{.enabled = false}).error().text(),
            "bad request: Plugin a is always on and cannot be turned off");
  EXPECT_FALSE(reg_->Set("a", Change{.enabled = true})->changed);
  EXPECT_FALSE(reg_->Set("p", Change{.enabled = true})->changed);
  rorara::Result<Applied> off = reg_->Set("p", Change{.enabled = false});
  EXPECT_TRUE(off->changed);
  EXPECT_EQ(off->plugin.enabled, false);
  EXPECT_FALSE(reg_->Set("p", Change{.enabled = true})->plugin.enabled.has_value());

  Change auto_secret;
  auto_secret.tool_policies["s"] = "auto";
  EXPECT_EQ(reg_->Set("p", auto_secret).error().text(), R"(bad request: "s" does not allow auto)");
  Change auto_plain;
  auto_plain.tool_policies["n"] = "auto";
  EXPECT_EQ(reg_->Set("p", auto_plain).error().text(), R"(bad request: "n" does not allow auto)");
  Change capital;
  capital.tool_policies["t"] = "Ask";
  EXPECT_EQ(reg_->Set("p", capital).error().text(),
            R"(bad request: "Ask" is not a policy for "t")");
  Change unknown_tool;
  unknown_tool.tool_policies["zz"] = "ask";
  EXPECT_EQ(reg_->Set("p", unknown_tool).error().text(),
            R"(bad request: "zz" is not a tool of plugin "p")");

  // Reset and one policy end with that one policy.
  Change two;
  two.tool_policies = {{"t", "off"}, {"n", "off"}};
  ASSERT_TRUE(reg_->Set("p", two).ok());
  Change reset;
  reset.reset_tools = true;
  reset.tool_policies["d"] = "off";
  rorara::Result<Applied> after = reg_->Set("p", reset);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->plugin.tools.size(), 1u);
  EXPECT_EQ(after->plugin.tools.at("d").policy, "off");

  // A policy equal to the default is stored as nothing, and the empty map disappears.
  Change back;
  back.tool_policies["d"] = "auto";
  after = reg_->Set("p", back);
  EXPECT_TRUE(after->changed);
  EXPECT_TRUE(after->plugin.tools.empty());
  EXPECT_EQ(*json::Encode(after->plugin), "{}");

  EXPECT_EQ(reg_->Set("p", Change{.workspace_access = AccessChange{}}).error().text(),
            "bad request: workspace access needs the workspace it belongs to");
  EXPECT_EQ(
      reg_->Set("p", Change{.workspace_id = "w", .workspace_access = AccessChange{.plugin = "on"}})
          .error()
          .text(),
      R"(bad request: "on" is not a workspace access for plugin "p": a plugin is switched on machine-wide, here it can only be off or inherit)");
  EXPECT_EQ(reg_->Set("p", Change{.workspace_id = "w",
                                  .workspace_access = AccessChange{.tools = {{"t", "maybe"}}}})
                .error()
                .text(),
            R"(bad request: "maybe" is not a workspace access for "t")");
  const Change tool_off{.workspace_id = "w",
                        .workspace_access = AccessChange{.tools = {{"t", "off"}}}};
  EXPECT_TRUE(reg_->Set("p", tool_off)->changed);
  EXPECT_FALSE(reg_->Set("p", tool_off)->changed);
  EXPECT_FALSE(reg_->Set("p", Change{.workspace_id = "w",
                                     .workspace_access = AccessChange{.tools = {{"n", "inherit"}}}})
                   ->changed);

  EXPECT_EQ(reg_->Set("p", Change{.set_override = OverrideRef{"t", ""}}).error().text(),
            "bad request: an override needs the workspace it belongs to");
  EXPECT_EQ(reg_->Set("p", Change{.set_override = OverrideRef{"s", "w"}}).error().text(),
            R"(bad request: "s" does not allow auto)");
  EXPECT_TRUE(reg_->Set("p", Change{.set_override = OverrideRef{"t", "w"}})->changed);
  EXPECT_FALSE(reg_->Set("p", Change{.set_override = OverrideRef{"t", "w"}})->changed);
  EXPECT_FALSE(reg_->Set("p", Change{.clear_override = OverrideRef{"t", "w9"}})->changed);
  ASSERT_TRUE(
      reg_->Set("p", Change{.workspace_id = "w", .workspace_access = AccessChange{.plugin = "off"}})
          .ok());

  // Dropping the workspace removes every trace of it.
  rorara::Result<Applied> dropped = reg_->Set("p", Change{.drop_workspace = "w"});
  EXPECT_TRUE(dropped->changed);
  EXPECT_EQ(*json::Encode(dropped->plugin), "{}");

  EXPECT_EQ(reg_->Set("nope", Change{}).error().text(), R"(not found: plugin "nope")");
  EXPECT_TRUE(Is(reg_->Set("nope", Change{}).error(), ErrNotFound));
  EXPECT_EQ(std::count(changes_.begin(), changes_.end(), "a"), 0);  // nothing changed for "a"
}

TEST_F(RegistryTest, SetValuesAndThePluginsOwnCheck) {
  Manifest m = MakeManifest("ssh");
  SettingField port{.key = "port", .kind = "number", .title = "Port", .default_value = {"22"}};
  SettingField key{.key = "key", .kind = "secret", .title = "Key"};
  SettingField root{.key = "root", .kind = "path", .title = "Root"};
  m.settings = {port, key};
  m.workspace_settings = {root};
  auto p = Add(m);
  std::vector<Values> seen;
  p->OnValidate([&](const Values& v) {
    seen.push_back(v);
    auto it = v.find("port");
    if (it != v.end() && std::get<double>(it->second) == 23)
      return Errorf("{}: port 23 is taken", ErrBadInput);
    return Error();
  });

  Change c;
  c.values = {{"port", {"2222"}}, {"key", {R"("secret")"}}};
  rorara::Result<Applied> a = reg_->Set("ssh", c);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->plugin.values.at("port").text, "2222");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("port"), SettingValue(2222.0));
  EXPECT_FALSE(reg_->Set("ssh", Change{.values = {{"port", {"2222"}}}})->changed);

  // An empty secret removes the stored one.
  rorara::Result<Applied> cleared = reg_->Set("ssh", Change{.values = {{"key", {R"("")"}}}});
  EXPECT_TRUE(cleared->changed);
  EXPECT_FALSE(cleared->plugin.values.count("key"));

  // The plug-in's own refusal stores nothing.
  const state::PluginSettings before = *reg_->Settings("ssh");
  EXPECT_EQ(reg_->Set("ssh", Change{.values = {{"port", {"23"}}}}).error().text(),
            "bad request: port 23 is taken");
  EXPECT_EQ(*reg_->Settings("ssh"), before);

  // Workspace values: coerced and returned, never stored; without a workspace, or with an
  // unknown key, the whole change is refused.
  seen.clear();
  rorara::Result<Applied> ws =
      reg_->Set("ssh", Change{.workspace_id = "w1", .workspace_values = {{"root", {R"("/srv")"}}}});
  ASSERT_TRUE(ws.ok());
  EXPECT_TRUE(ws->changed);
  EXPECT_EQ(ws->workspace_values->at("root").text, R"("/srv")");
  EXPECT_EQ(ws->workspace_id, "w1");
  EXPECT_EQ(ws->plugin, before);
  EXPECT_TRUE(seen.empty());  // no machine values, no check
  EXPECT_EQ(reg_->Set("ssh", Change{.values = {{"port", {"2200"}}},
                                    .workspace_values = {{"root", {R"("/srv")"}}}})
                .error()
                .text(),
            "bad request: workspace values need the workspace they belong to");
  EXPECT_EQ(reg_->Set("ssh", Change{.values = {{"port", {"2200"}}},
                                    .workspace_id = "w1",
                                    .workspace_values = {{"port", {"1"}}}})
                .error()
                .text(),
            R"(bad request: "port" is not a workspace setting of plugin "ssh")");
  EXPECT_EQ(reg_->Set("ssh", Change{.values = {{"nope", {"1"}}}}).error().text(),
            R"(bad request: "nope" is not a setting of plugin "ssh")");
  EXPECT_EQ(*reg_->Settings("ssh"), before);
}

TEST_F(RegistryTest, SetGrants) {
  Add(MakeManifest("ssh"));
  LoginGrant g{.id = "hg_0000000000000001",
               .workspace_id = "w1",
               .machine_id = "m_1",
               .host = "web",
               .source = "vault",
               .target = "10.0.0.1:22",
               .created_at = 1};
  ASSERT_TRUE(reg_->Set("ssh", Change{.set_host_grant = g}).ok());
  LoginGrant newer = g;
  newer.id = "hg_0000000000000002";
  newer.sudo = true;
  EXPECT_EQ(hostGrantSpec.Replaced(hostGrantSpec.Held(*reg_->Settings("ssh")), newer),
            "hg_0000000000000001");
  rorara::Result<Applied> a = reg_->Set("ssh", Change{.set_host_grant = newer});
  std::vector<LoginGrant> held = hostGrantSpec.Held(a->plugin);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, "hg_0000000000000002");
  EXPECT_TRUE(held[0].sudo);

  // Read-only grants keep the stored one.
  LoginGrant ro = g;
  ro.id = "ro_0000000000000001";
  ASSERT_TRUE(reg_->Set("ssh", Change{.set_read_only_grant = ro}).ok());
  ro.id = "ro_0000000000000002";
  a = reg_->Set("ssh", Change{.set_read_only_grant = ro});
  EXPECT_FALSE(a->changed);
  EXPECT_EQ(readOnlyGrantSpec.Held(a->plugin)[0].id, "ro_0000000000000001");

  // A refused grant refuses the whole change.
  LoginGrant bad = g;
  bad.source = "cloud";
  EXPECT_EQ(reg_->Set("ssh", Change{.enabled = false, .set_login_grant = bad}).error().text(),
            "bad request: a remembered login needs an id of the form lg_<16 hex>");
  EXPECT_TRUE(reg_->Enabled("ssh"));

  // Revoke and set in one change replace a grant; revoking the only one drops the key.
  a = reg_->Set("ssh", Change{.revoke_host_grant = "hg_0000000000000002"});
  EXPECT_TRUE(a->changed);
  EXPECT_EQ(json::Encode(a->plugin)->find("host_grants"), std::string::npos);
  EXPECT_FALSE(reg_->Set("ssh", Change{.revoke_host_grant = "hg_0000000000000009"})->changed);
  EXPECT_FALSE(reg_->Set("ssh", Change{.revoke_host_grant = ""})->changed);
}

TEST_F(RegistryTest, ApplyKeepsWhatIsUsable) {
  Manifest m = MakeManifest("ssh", {MakeTool("t"), MakeTool("n", false)});
  m.settings = {
      SettingField{.key = "port", .kind = "number", .title = "Port", .default_value = {"22"}},
      SettingField{.key = "user", .kind = "text", .title = "User"}};
  auto p = Add(m);
  state::PluginSettings stored;
  stored.enabled = false;
  stored.values = {{"port", {R"("x")"}}, {"user", {R"("ops")"}}, {"gone", {"1"}}};
  stored.tools["n"].policy = "auto";
  stored.tools["n"].overrides["w1"] = "always";
  stored.tools["t"].policy = "sometimes";
  stored.tools["t"].workspace_access = {{"w1", "on"}, {"w2", "maybe"}};
  stored.tools["old"].policy = "off";
  stored.workspace_access = {{"w1", "off"}, {"w2", "on"}};
  LoginGrant good{.id = "hg_0000000000000001",
                  .workspace_id = "w",
                  .machine_id = "m",
                  .host = "a",
                  .source = "vault",
                  .target = "t"};
  LoginGrant second = good;
  second.id = "hg_0000000000000003";
  second.host = "b";
  stored.host_grants = {EncodeGrant(good), json::Raw{R"({"id":"hg_x"})"}, EncodeGrant(second)};

  std::vector<Error> problems = reg_->Apply({{"ssh", stored}});
  std::vector<std::string> texts;
  for (const Error& e : problems) texts.push_back(e.text());
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"(plugin "ssh": "n" does not allow auto, it asks instead)",
          R"(plugin "ssh": a stored host grant is not usable (bad request: a host grant needs an id of the form hg_<16 hex>), it is dropped)",
          R"(plugin "ssh": setting "gone" is not one this plugin has any more, it is ignored)",
          R"(plugin "ssh": the stored access "maybe" on "t" for workspace "w2" is not on or off, it is dropped)",
          R"(plugin "ssh": the stored access "on" for workspace "w2" is not one a plugin takes, it is dropped)",
          R"(plugin "ssh": the stored override on "n" for workspace "w1" is not one the plugin allows, it is dropped)",
          R"(plugin "ssh": the stored value is not usable (bad request: "port" must be a number), the default is used instead)",
          R"(plugin "ssh": tool "old" is not one this plugin has any more, its permission is dropped)",
          R"(plugin "ssh": tool "t" has stored policy "sometimes", which is not a policy, it asks instead)",
      }));
  EXPECT_EQ(p->configured(), (Values{{"port", 22.0}, {"user", std::string("ops")}}));
  EXPECT_EQ(p->disabled(), 1);
  state::PluginSettings kept = *reg_->Settings("ssh");
  EXPECT_EQ(kept.enabled, false);
  EXPECT_EQ(kept.values, (std::map<std::string, json::Raw>{{"user", {R"("ops")"}}}));
  EXPECT_EQ(kept.tools.size(), 1u);  // "n" asks by default now, "t" kept its switch
  EXPECT_EQ(kept.tools.at("t").policy, "");
  EXPECT_EQ(kept.tools.at("t").workspace_access,
            (std::map<std::string, std::string>{{"w1", "on"}}));
  EXPECT_EQ(kept.workspace_access, (std::map<std::string, std::string>{{"w1", "off"}}));
  std::vector<LoginGrant> hosts = hostGrantSpec.Held(kept);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].host, "a");
  EXPECT_EQ(hosts[1].host, "b");

  // Disabled again on every apply while stored off; a plug-in missing from the map gets an
  // empty block; a refused configuration is a problem.
  reg_->Apply({{"ssh", stored}});
  EXPECT_EQ(p->disabled(), 2);
  p->OnConfigure([](const Values&) { return NewError("cannot start"); });
  problems = reg_->Apply({});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text(), R"(plugin "ssh": cannot start)");
  EXPECT_EQ(*reg_->Settings("ssh"), state::PluginSettings{});
}

TEST_F(RegistryTest, SetDuringApplySurvives) {
  auto p = Add(MakeManifest("ext", {MakeTool("t")}));
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  p->OnConfigure([&](const Values&) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Error();
  });
  state::PluginSettings stored;
  stored.tools["t"].policy = "off";
  std::thread apply([&] { EXPECT_TRUE(reg_->Apply({{"ext", stored}}).empty()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  // Apply is configuring the plug-in without the lock: a change lands meanwhile.
  rorara::Result<Applied> a = reg_->Set("ext", Change{.enabled = false});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(reg_->Effective("ext", "t", ""), "ask");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  apply.join();
  EXPECT_EQ(reg_->Settings("ext")->enabled, false);
  EXPECT_FALSE(reg_->Enabled("ext"));
  EXPECT_EQ(reg_->Effective("ext", "t", ""), "ask");  // the older block was not stored
  EXPECT_EQ(changes_, std::vector<std::string>{"ext"});

  // Without a change meanwhile the block is stored.
  p->OnConfigure(nullptr);
  reg_->Apply({{"ext", stored}});
  EXPECT_EQ(reg_->Effective("ext", "t", ""), "off");
}

}  // namespace
}  // namespace rorara::plugin
