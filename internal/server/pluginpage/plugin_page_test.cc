// The plug-ins page over real /ws/control connections, with the built-in terminal plug-in
// and its audit log in a temporary state folder.
#include "internal/server/pluginpage/plugin_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/plugin/registry.h"
#include "internal/server/control/control_testing.h"
#include "internal/server/server.h"
#include "internal/server/skills/skills.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::Daemon;
using testing::Frame;

// A fresh folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/rorara_pluginpage_XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class PluginPage : public ::testing::Test {
 protected:
  void SetUp() override {
    Options opts;
    opts.state_path = dir_.path() + "/state.json";
    daemon_ = std::make_unique<Daemon>(state::DefaultState("/tmp"), opts);
    ws_ = daemon_->store().SnapshotRev().state.workspaces.at(0).id;
    client_ = std::make_unique<Client>(daemon_->port());
    client_->Hello();
    audit_ = dir_.path() + "/plugins/terminal/audit.log";
  }
  Frame Ask(const std::string& params) {
    int64_t id = next_++;
    return client_->Call(id, R"({"id":)" + std::to_string(id) + "," + params + "}");
  }
  std::string Ok(const std::string& params) {
    Frame f = Ask(params);
    EXPECT_EQ(f.Str("type"), "ok") << params << " -> " << f.text;
    auto v = f.At("result");
    return v ? std::string(v->raw()) : "";
  }
  int ChangedEvents() {
    int n = 0;
    for (const Frame& e : client_->events) n += e.Str("event") == "plugins.changed";
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Client> client_;
  std::string ws_, audit_;
  int64_t next_ = 10;
};

TEST_F(PluginPage, ListsTheKeePassAndTerminalPlugins) {
  std::string list = Ok(R"("type":"plugins.list")");
  // The ssh plug-in registers first, then KeePass (with no database chosen it says how to
  // choose one), then the terminal plug-in.
  EXPECT_EQ(list.rfind(R"({"plugins":[{"id":"ssh","title":"SSH",)", 0), 0u) << list;
  EXPECT_NE(list.find(R"(,{"id":"keepass","title":"KeePass",)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("status":{"state":"missing","detail":"Choose your .kdbx file under )"
                      R"(Database path, or type where a new one should go and press Create )"
                      R"(database."},"summary":"No database chosen")"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(
                R"(,{"id":"terminal","title":"Terminal","description":"Lets agents list, )"
                R"(open and read the terminal panes of their own workspace.","enabled":true,)"
                R"("always_on":true,"status":{"state":"ready"},"summary":"Agents can work in this )"
                R"(machine's terminal panes","settings":[],"values":{},"workspace_settings":[],)"
                R"("workspace_values":{},"commands":[],"tools":[{"name":"terminal_list",)"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("tools_supported":{"claude":true,"codex":true},"actions":[],"recent":[],)"
                      R"("audit_path":")" +
                      audit_ + R"(","terminal_grants":[],"secret_grants":[]},{"id":"session",)"),
            std::string::npos)
      << list;
}

TEST_F(PluginPage, WorkspaceSwitchesAreAuditedAndAnnounced) {
  Client old(daemon_->port());
  old.Hello(1, "[1]");
  EXPECT_EQ(Ok(R"("type":"plugins.settings","plugin":"terminal","workspace_id":")" + ws_ +
               R"(","workspace_access":{"plugin":"off","tools":{"terminal_send":"off"}})"),
            "{}");
  std::vector<std::string> lines = Lines(audit_);
  ASSERT_EQ(lines.size(), 2u);
  const std::string summary =
      R"("summary":"Turned off terminal tools in workspace \"default\"; Turned off terminal_send in workspace \"default\"")";
  for (const std::string& l : lines) {
    EXPECT_NE(l.find(R"("event":"settings:access")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("initiator":"human")"), std::string::npos) << l;
    EXPECT_NE(l.find(summary), std::string::npos) << l;
  }
  EXPECT_EQ(lines[0].find(R"("exit")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("exit":0)"), std::string::npos);
  EXPECT_EQ(ChangedEvents(), 1);
  // The protocol-1 connection hears nothing: its next answer comes with no event before it.
  old.Call(2, R"({"id":2,"type":"ping"})");
  for (const Frame& e : old.events) EXPECT_NE(e.Str("event"), "plugins.changed");

  std::string list = Ok(R"("type":"plugins.list","workspace_id":")" + ws_ + R"(")");
  EXPECT_NE(list.find(R"("workspace_access":"off","tools_supported")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("name":"terminal_send")"), std::string::npos);
  EXPECT_NE(list.find(R"("workspace_access":"off"})"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("recent":[{"ts":)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("event":"settings:access","initiator":"human")"), std::string::npos);
  // state.get never carries plug-in settings.
  std::string state = Ok(R"("type":"state.get")");
  EXPECT_EQ(state.find("workspace_access"), std::string::npos) << state;
}

TEST_F(PluginPage, PoliciesAreStoredWithoutAuditLines) {
  EXPECT_EQ(Ok(R"("type":"plugins.settings","plugin":"terminal","tool_policies":{"terminal_list":"ask"})"),
            "{}");
  EXPECT_FALSE(fs::exists(audit_));
  EXPECT_EQ(ChangedEvents(), 1);
  EXPECT_NE(Ok(R"("type":"plugins.list")").find(R"("name":"terminal_list",)"), std::string::npos);
  EXPECT_EQ(Ok(R"("type":"plugins.settings","plugin":"terminal","tool_policies":{"terminal_list":"ask"})"),
            "{}");
  EXPECT_EQ(ChangedEvents(), 1);
}

TEST_F(PluginPage, Refusals) {
  struct Case {
    std::string params, code, message;
  };
  const std::vector<Case> cases = {
      {R"("type":"plugins.settings")", "bad_request", "plugin is required"},
      {R"("type":"plugins.settings","plugin":"terminal","clear_override":{"tool":"terminal_list"})",
       "bad_request", "clear_override needs both tool and workspace_id"},
      {R"("type":"plugins.settings","plugin":"terminal","workspace_access":{})", "bad_request",
       "workspace_access needs workspace_id"},
      {R"("type":"plugins.settings","plugin":"terminal","workspace_id":"w_000000000000","workspace_access":{"plugin":"off"})",
       "not_found", "no workspace w_000000000000"},
      {R"("type":"plugins.settings","plugin":"terminal","revoke_secret_grant":"sg_1")",
       "bad_request", "revoke_secret_grant must be a workspace secret grant id (sg_ and 16 hex)"},
      {R"("type":"plugins.settings","plugin":"ssh","revoke_terminal_grant":"tg_0123456789abcdef")",
       "bad_request", "revoke_terminal_grant is only for the terminal plugin"},
      {R"("type":"plugins.options","plugin":"terminal","command":"x")", "not_found",
       R"(terminal has no command "x")"},
      {R"("type":"plugins.run","plugin":"nope","command":"x")", "not_found", R"(no plugin "nope")"},
      {R"("type":"plugins.action","plugin":"terminal","action":"install_skill_claude")",
       "not_found", R"(terminal has no action "install_skill_claude")"},
  };
  for (const Case& c : cases) {
    Frame f = Ask(c.params);
    EXPECT_EQ(f.Str("error.code"), c.code) << c.params << " -> " << f.text;
    EXPECT_EQ(f.Str("error.message"), c.message) << c.params;
  }
  EXPECT_FALSE(fs::exists(audit_));
  EXPECT_EQ(ChangedEvents(), 0);
  Client old(daemon_->port());
  old.Hello(1, "[1]");
  Frame f = old.Call(3, R"({"id":3,"type":"plugins.run","plugin":"terminal","command":"x"})");
  EXPECT_EQ(f.Str("error.message"), "plugins.run requires protocol 2") << f.text;
}

TEST_F(PluginPage, DeletingAWorkspaceDropsItsSwitches) {
  Frame created = Ask(R"("type":"workspace.create","name":"second")");
  ASSERT_EQ(created.Str("type"), "ok") << created.text;
  std::string w2;
  for (const state::Workspace& w : daemon_->store().SnapshotRev().state.workspaces) {
    if (w.name == "second") w2 = w.id;
  }
  ASSERT_FALSE(w2.empty());
  Ok(R"("type":"plugins.settings","plugin":"terminal","workspace_id":")" + w2 +
     R"(","workspace_access":{"plugin":"off","tools":{"terminal_send":"off"}})");
  Ok(R"("type":"workspace.delete","workspace_id":")" + w2 + R"(")");
  std::vector<std::string> lines = Lines(audit_);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(R"("event":"settings:override")"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(
                R"(Dropped 0 always allow grant(s) and 2 per-workspace tool switch(es) of deleted workspace \")" +
                w2 + R"(\")"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(ReadFile(dir_.path() + "/state.json").find(w2), std::string::npos);
}

TEST_F(PluginPage, AnAuditLogThatCannotBeWrittenRefusesTheSwitch) {
  fs::create_directories(audit_);
  Frame f = Ask(R"("type":"plugins.settings","plugin":"terminal","workspace_id":")" + ws_ +
                R"(","workspace_access":{"plugin":"off"})");
  EXPECT_EQ(f.Str("error.code"), "conflict") << f.text;
  EXPECT_EQ(f.Str("error.message").rfind("plugin audit log cannot be written: " + audit_ + ": ", 0),
            0u)
      << f.text;
  EXPECT_EQ(Ok(R"("type":"plugins.list","workspace_id":")" + ws_ + R"(")").find("\"workspace_access\""),
            std::string::npos);
  EXPECT_TRUE(daemon_->server().plugins().Settings("terminal")->workspace_access.empty());
}

plugin::audit::Line L(std::string event, std::string run, std::optional<int64_t> exit = {},
                      std::string decision = "", std::string asked = "") {
  plugin::audit::Line l;
  l.event = std::move(event);
  l.run = std::move(run);
  l.exit = exit;
  l.decision = std::move(decision);
  l.asked = std::move(asked);
  return l;
}

TEST(FoldAuditRuns, OneRowPerRun) {
  // Oldest first here; the fold takes newest first.
  auto fold = [](std::vector<plugin::audit::Line> oldest_first, int max) {
    std::reverse(oldest_first.begin(), oldest_first.end());
    std::vector<std::string> out;
    for (const auto& l : foldAuditRuns(oldest_first, max)) {
      out.push_back(l.event + "/" + l.run + (l.exit ? "=" + std::to_string(*l.exit) : "") +
                    (l.asked.empty() ? "" : "?" + l.asked) + (l.decision.empty() ? "" : ":" + l.decision));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(fold({}, 21), V{});
  EXPECT_EQ(fold({L("a", "1")}, 0), V{});
  EXPECT_EQ(fold({L("a", "1"), L("a", "1", 0)}, 21), V{"a/1=0"});
  EXPECT_EQ(fold({L("a", "1"), L("a", "2"), L("a", "2", 1)}, 21), (V{"a/2=1", "a/1"}));
  EXPECT_EQ(fold({L("t", "1", {}, "pending"), L("t", "1", {}, "deny"), L("t", "1", 0, "deny")}, 21),
            V{"t/1=0:deny"});
  EXPECT_EQ(fold({L("t", "1", {}, "allow_once")}, 21), V{"t/1:allow_once"});
  // Asked, then run again with the input under a new run id: one row carrying the key.
  EXPECT_EQ(fold({L("c", "1"), L("c", "1", {}, "", "pw"), L("c", "2"), L("c", "2", 0)}, 21),
            V{"c/2=0?pw"});
  std::vector<plugin::audit::Line> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(L("a", std::to_string(i), 0));
  V got = fold(thirty, 21);
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.front(), "a/29=0");
}

TEST(RecentAuditRows, TailsGrowUpTo2000Lines) {
  std::vector<int> asked;
  // One long run that asks again and again folds to one row, so the tail keeps growing.
  auto tail = [&](int n) -> Result<std::vector<plugin::audit::Line>> {
    asked.push_back(n);
    std::vector<plugin::audit::Line> lines;
    for (int i = 0; i < n; ++i) lines.push_back(i % 2 ? L("a", "1") : L("a", "1", {}, "", "k"));
    return lines;
  };
  EXPECT_EQ(recentAuditRows(tail).size(), 1u);
  EXPECT_EQ(asked, (std::vector<int>{60, 120, 240, 480, 960, 1920, 2000}));
}

TEST(AuditMillis, Rfc3339) {
  plugin::audit::Line l;
  l.ts = "2024-01-02T03:04:05Z";
  EXPECT_EQ(auditMillis(l), 1704164645000);
  l.ts = "2024-01-02T03:04:05.25+01:00";
  EXPECT_EQ(auditMillis(l), 1704164645000 - 3600000 + 250);
  l.ts = "yesterday";
  EXPECT_EQ(auditMillis(l), 0);
}

TEST(CommandBlockedReason, ByStatus) {
  plugin::Command c;
  plugin::Status locked{.state = "locked"};
  EXPECT_EQ(commandBlockedReason("p", false, {.state = "ready"}, c), "p is turned off");
  EXPECT_EQ(commandBlockedReason("p", true, locked, c), "Locked: run Unlock first");
  c.while_locked = true;
  EXPECT_EQ(commandBlockedReason("p", true, locked, c), "");
  EXPECT_EQ(statusReason({.state = "missing", .summary = "see /usr/bin/x"}),
            "Not set up: see the Tools page");
  EXPECT_EQ(statusReason({.state = "error", .summary = "  broken   again "}), "broken again");
  EXPECT_EQ(clampReason(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(clampReason(std::string(81, 'x')), std::string(79, 'x') + "…");
}

TEST(Skills, TheDaemonSkillIsWrittenOnceAndNeverOverAForeignFile) {
  TempDir home;
  fs::create_directories(home.path() + "/.claude");
  setenv("CODEX_HOME", (home.path() + "/codex").c_str(), 1);
  fs::create_directories(home.path() + "/codex/skills/kevro");
  std::ofstream(home.path() + "/codex/skills/kevro/SKILL.md") << "mine\n";
  auto claude = installKevroSkillIn(home.path(), "claude", "1.2.3");
  ASSERT_TRUE(claude.ok()) << claude.error().text();
  EXPECT_EQ(*claude, skillOutcome::kInstalled);
  std::string text = ReadFile(home.path() + "/.claude/skills/kevro/SKILL.md");
  EXPECT_EQ(text.rfind("---\nname: \"kevro\"\n", 0), 0u);
  EXPECT_EQ(kevroSkillStamp(text), "1.2.3");
  EXPECT_EQ(*installKevroSkillIn(home.path(), "claude", "1.2.3"), skillOutcome::kCurrent);
  EXPECT_EQ(*installKevroSkillIn(home.path(), "codex", "1.2.3"), skillOutcome::kForeign);
  EXPECT_EQ(ReadFile(home.path() + "/codex/skills/kevro/SKILL.md"), "mine\n");
  TempDir bare;
  EXPECT_EQ(*installKevroSkillIn(bare.path(), "claude", "1"), skillOutcome::kAbsent);
  EXPECT_FALSE(fs::exists(bare.path() + "/.claude"));
  EXPECT_EQ(kevroSkillStamp("---\r\nname: x\r\n---\r\n\r\n<!-- kevro-skill-version: 9 -->\r\n"), "9");
  EXPECT_EQ(kevroSkillStamp("---\n---\ntext\n<!-- kevro-skill-version: 9 -->\n"), std::nullopt);
  unsetenv("CODEX_HOME");
}

TEST(Skills, APluginSkillIsInstalledOnce) {
  TempDir home;
  plugin::Manifest m;
  m.id = "demo";
  m.description = "Says\t\"hi\" \\ there";
  m.skill = "Use the demo.\n\n";
  auto first = installPluginSkillIn(home.path(), "claude", m);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string target = fs::canonical(home.path()).string() + "/.claude/skills/kevro-demo/SKILL.md";
  EXPECT_EQ(first->message, "Installed " + target);
  EXPECT_EQ(ReadFile(target),
            "---\nname: \"kevro-demo\"\ndescription: \"Says \\\"hi\\\" \\\\ there\"\n---\n\nUse the demo.\n");
  EXPECT_EQ(installPluginSkillIn(home.path(), "claude", m)->message, "Already installed at " + target);
  m.skill = "Changed.";
  auto changed = installPluginSkillIn(home.path(), "claude", m);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text(),
            target + " already holds a different skill, so it was left alone: not ready");
  EXPECT_EQ(pluginActions(m).size(), 2u);
  m.skill = "  \n";
  EXPECT_TRUE(pluginActions(m).empty());
}

}  // namespace
}  // namespace rorara::server
