#include "internal/plugin/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"

namespace rorara::plugin {
namespace {

Manifest Base() {
  Manifest m;
  m.id = "x";
  m.title = "X";
  return m;
}

SettingField Field(std::string key, std::string kind) {
  SettingField f;
  f.key = std::move(key);
  f.kind = std::move(kind);
  f.title = "T";
  return f;
}

TEST(ValidateTest, MessageTable) {
  using Edit = std::function<void(Manifest&)>;
  const auto tool = [](std::string name) {
    Tool t;
    t.name = std::move(name);
    return t;
  };
  const auto command = [](std::string id, std::string scope = "machine",
                          std::string result = "text") {
    Command c;
    c.id = std::move(id);
    c.scope = std::move(scope);
    c.result = std::move(result);
    return c;
  };
  struct Case {
    Edit edit;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {[](Manifest&) {}, ""},
      {[](Manifest& m) { m.id.clear(); }, "plugin id is empty"},
      {[](Manifest& m) { m.settings = {Field("", "text")}; },
       R"(plugin "x": setting 0 has no key)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "text"), Field("a", "bool")};
       },
       R"(plugin "x": two settings are called "a")"},
      {[](Manifest& m) { m.settings = {Field("a", "colour")}; },
       R"(plugin "x": setting "a" has kind "colour", which the runtime does not know)"},
      {[](Manifest& m) { m.workspace_settings = {Field("a", "choice")}; },
       R"(plugin "x": workspace setting "a" is a choice with no choices)"},
      {[](Manifest& m) { m.settings = {Field("a", "pick")}; },
       R"(plugin "x": setting "a" is a pick with no picker)"},
      {[&](Manifest& m) {
         m.settings = {Field("a", "pick")};
         m.settings[0].picker = "hosts";
       },
       R"(plugin "x": setting "a" names no command "hosts" to pick from)"},
      {[&](Manifest& m) {
         Command hidden = command("hosts");
         hidden.hidden = true;
         m.commands = {hidden};
         m.settings = {Field("a", "pick")};
         m.settings[0].picker = "hosts";
       },
       ""},
      {[](Manifest& m) {
         m.settings = {Field("a", "text")};
         m.settings[0].accept = {".enc"};
       },
       R"(plugin "x": setting "a" lists accepted extensions but is not a path)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "path")};
         m.settings[0].accept = {".a", ".b", ".c", ".d", ".e", ".f", ".g", ".h", ".i"};
       },
       R"(plugin "x": setting "a" lists 9 accepted extensions, at most 8)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "path")};
         m.settings[0].accept = {".tar.gz"};
       },
       R"(plugin "x": setting "a" accepts ".tar.gz", which is not an extension like ".enc")"},
      {[](Manifest& m) {
         m.settings = {Field("a", "path")};
         m.settings[0].accept = {".KDBX", ".0123456789abcdef"};
       },
       ""},
      {[](Manifest& m) {
         m.settings = {Field("a", "duration")};
         m.settings[0].unit = "seconds";
       },
       R"(plugin "x": setting "a" has unit "seconds" but is not a number)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "number")};
         m.settings[0].unit = "minutes";
       },
       R"(plugin "x": setting "a" has unit "minutes", which the runtime does not know)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "number")};
         m.settings[0].unit = "seconds";
       },
       ""},
      {[](Manifest& m) {
         m.settings = {Field("n", "number")};
         m.settings[0].max = 3;
         m.settings[0].default_value = json::Raw{"5"};
       },
       R"(plugin "x": setting "n" has a default the field itself refuses: bad request: "n" must be at most 3)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "text")};
         m.settings[0].audited = true;
       },
       R"(plugin "x": setting "a" is audited, but only a workspace setting can be audited)"},
      {[](Manifest& m) {
         m.settings = {Field("a", "text")};
         m.workspace_settings = {Field("a", "text")};
         m.workspace_settings[0].audited = true;
       },
       ""},
      {[&](Manifest& m) { m.commands = {command("")}; }, R"(plugin "x": command 0 has no id)"},
      {[&](Manifest& m) {
         m.commands = {command("c"), command("c")};
       },
       R"(plugin "x": two commands are called "c")"},
      {[&](Manifest& m) { m.commands = {command("c", "agent")}; },
       R"(plugin "x": command "c" has scope "agent", which is not "terminal" or "machine")"},
      {[&](Manifest& m) { m.commands = {command("c", "terminal", "needs_input")}; },
       R"(plugin "x": command "c" has result "needs_input", which is not "pane", "clipboard", "text" or "pane_view")"},
      {[&](Manifest& m) {
         m.commands = {command("c", "terminal", "pane")};
         m.commands[0].opens = "vault";
       },
       R"(plugin "x": command "c" opens a client dialog and has result "pane", which is not "text")"},
      {[&](Manifest& m) { m.tools = {tool("")}; }, R"(plugin "x": tool 0 has no name)"},
      {[&](Manifest& m) { m.tools = {tool(std::string(64, 'a'))}; }, ""},
      {[&](Manifest& m) { m.tools = {tool(std::string(65, 'a'))}; },
       R"(plugin "x": tool ")" + std::string(65, 'a') +
           R"(" may only use letters, digits, _ and -, at most 64 characters)"},
      {[&](Manifest& m) { m.tools = {tool("ssh.run")}; },
       R"(plugin "x": tool "ssh.run" may only use letters, digits, _ and -, at most 64 characters)"},
      {[&](Manifest& m) { m.tools = {tool("caf\u00e9")}; },
       R"(plugin "x": tool "café" may only use letters, digits, _ and -, at most 64 characters)"},
      {[&](Manifest& m) { m.tools = {tool("kevro_diagnostics")}; },
       R"(plugin "x": tool "kevro_diagnostics" has the name of a built-in Kevro tool, which a plugin cannot declare)"},
      {[&](Manifest& m) {
         m.tools = {tool("t"), tool("t")};
       },
       R"(plugin "x": two tools are called "t")"},
      {[&](Manifest& m) {
         m.tools = {tool("t")};
         m.tools[0].secret = m.tools[0].auto_allowed = true;
         m.tools[0].default_policy = "auto";
       },
       R"(plugin "x": tool "t" hands out a secret and cannot be auto allowed)"},
      {[&](Manifest& m) {
         m.tools = {tool("t")};
         m.tools[0].input_schema = json::Raw{R"({"properties":{"approval_id":{}}})"};
       },
       R"(plugin "x": tool "t" declares approval_id, an argument Kevro reserves for continuing an approval)"},
      {[&](Manifest& m) {
         m.tools = {tool("t")};
         m.tools[0].input_schema = json::Raw{"{not json"};
       },
       ""},
      {[&](Manifest& m) {
         m.tools = {tool("t")};
         m.tools[0].default_policy = "Ask";
       },
       R"(plugin "x": tool "t" has default policy "Ask", which is not "ask", "auto" or "off")"},
      {[&](Manifest& m) {
         m.tools = {tool("t")};
         m.tools[0].default_policy = "auto";
       },
       R"(plugin "x": tool "t" is not auto allowed and cannot default to auto)"},
      {[](Manifest& m) { m.unlock = InputField{}; }, R"(plugin "x": the unlock field has no key)"},
      {[](Manifest& m) { m.actions = {Action{}}; }, R"(plugin "x": action 0 has no id)"},
      {[](Manifest& m) {
         m.actions = {Action{.id = "a"}, Action{.id = "a"}};
       },
       R"(plugin "x": two actions are called "a")"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Manifest m = Base();
    cases[i].edit(m);
    EXPECT_EQ(m.Validate().text(), cases[i].message) << "case " << i;
  }
}

TEST(ManifestJsonTest, ExternalFormRoundTrips) {
  const std::string text =
      R"({"id":"notes","title":"Notes","description":"d","settings":[{"key":"root","kind":"path","title":"Root","default":"/tmp","accept":[".md"]}],)"
      R"("commands":[{"id":"open","title":"Open","description":"","scope":"terminal","result":"pane","while_locked":true}],)"
      R"("tools":[{"name":"note_read","description":"Read","input_schema":{"type":"object"},"auto_allowed":true,"secret":false,"default_policy":"auto"}],)"
      R"("actions":[{"id":"sync","title":"Sync"}],"unlock":{"key":"pw","title":"Password","secret":true,"confirm":true},"always_on":true})";
  Manifest m;
  ASSERT_FALSE(json::Decode(text, m));
  EXPECT_EQ(m.settings.at(0).default_value.text, R"("/tmp")");
  EXPECT_TRUE(m.tools.at(0).auto_allowed);
  EXPECT_TRUE(m.always_on);
  EXPECT_FALSE(m.Validate());
  EXPECT_EQ(*json::Encode(m), text);

  Status s{.state = "ready"};
  EXPECT_EQ(*json::Encode(s), R"({"state":"ready"})");
  Execution e{.phase = "exited", .started = "yes", .ended = "yes", .exit_code = 0};
  EXPECT_EQ(*json::Encode(e), R"({"phase":"exited","started":"yes","ended":"yes","exit_code":0})");
  Preview p;
  p.always_ask = true;
  p.command_line = "uptime";
  EXPECT_EQ(*json::Encode(p), R"({"command_line":"uptime"})");
}

TEST(ManifestTest, SmallRules) {
  EXPECT_TRUE(ValidFileExtension(".enc"));
  EXPECT_FALSE(ValidFileExtension("enc"));
  EXPECT_FALSE(ValidFileExtension("."));
  EXPECT_FALSE(ValidFileExtension(".0123456789abcdefg"));
  EXPECT_TRUE(IsBuiltinToolName("message_pin"));
  EXPECT_FALSE(IsBuiltinToolName("ssh_run"));
  EXPECT_TRUE(AutoAllowed(Tool{.auto_allowed = true}));
  EXPECT_FALSE(AutoAllowed(Tool{.auto_allowed = true, .secret = true}));

  Preview p;
  p.RememberForSession("", "label", {"wider"});
  EXPECT_FALSE(p.session_rememberable);
  p.RememberForSession("host:web", "web", {"host:*"});
  EXPECT_TRUE(p.session_rememberable);
  EXPECT_EQ(p.remember_within, std::vector<std::string>{"host:*"});
}

TEST(ErrorsTest, SentinelsRefusalsAndEntryRefs) {
  Error locked = EntryRef("keepass_locked");
  EXPECT_EQ(locked.text(), "KeePass locked: unlock KeePass and try again");
  EXPECT_TRUE(Is(locked, ErrNotReady));
  Error gone = EntryRef("entry_gone", "Servers/web");
  EXPECT_EQ(gone.text(),
            "entry gone: the KeePass entry was deleted or moved to the recycle bin; pick another "
            "entry (Servers/web)");
  EXPECT_TRUE(Is(gone, ErrBadInput));
  EXPECT_EQ(EntryRef("strange").text(), "strange");
  EXPECT_TRUE(Is(EntryRef("strange"), ErrBadInput));
  EXPECT_EQ(As<EntryRefError>(gone)->detail, "Servers/web");

  Error refused = Refused(Errorf("wrap: {}", ErrBadInput), "fix it");
  EXPECT_TRUE(IsRefusal(refused));
  EXPECT_TRUE(Is(refused, ErrBadInput));
  EXPECT_EQ(ExecutionOf(Errorf("outer: {}", refused))->next, "fix it");
  EXPECT_FALSE(IsRefusal(LaunchFailed(NewError("no exe"), "install it")));
  EXPECT_EQ(ExecutionOf(LaunchFailed(NewError("no exe"), "x"))->phase, "launch_failed");
  EXPECT_FALSE(IsRefusal(NewError("plain")));

  EXPECT_TRUE(Is(ErrLoginGrantChanged, ErrCallChanged));
  EXPECT_FALSE(Is(ErrCallChanged, ErrLoginGrantChanged));
  EXPECT_EQ(NeedsCard("the host web").text(),
            "a person has to say yes to the host web before this call runs; call again and it "
            "asks on a card naming it");
  EXPECT_EQ(As<NeedsCardError>(NeedsCard("d"))->detail, "d");
}

TEST(ErrorsTest, CommandLineLimits) {
  EXPECT_FALSE(CheckCommandLineOn("windows", "ssh_run", "command", std::string(30720, 'a')));
  Error over = CheckCommandLineOn("windows", "ssh_run", "command", std::string(30721, 'a'));
  EXPECT_EQ(over.text(),
            "ssh_run: command is 30721 bytes, over the 30720 bytes one command line can carry: "
            "bad request");
  EXPECT_TRUE(IsRefusal(over));
  EXPECT_FALSE(CheckCommandLineOn("linux", "t", "f", std::string(131071, 'a')));
  EXPECT_TRUE(CheckCommandLineOn("linux", "t", "f", std::string(131072, 'a')));
  EXPECT_FALSE(CheckCommandLine("t", "f", ""));
  std::string nul = std::string(200000, 'a');
  nul[5] = '\0';
  Error e = CheckCommandLine("ssh_run", "command", nul);
  EXPECT_EQ(e.text(),
            "ssh_run: command holds a NUL byte, which no command line can carry: bad request");
  EXPECT_EQ(ExecutionOf(e)->next, "remove the NUL byte from command and call again");
}

TEST(CallContextTest, ValuesAndCopies) {
  CallContext base;
  EXPECT_EQ(CallerOf(base), "");
  EXPECT_FALSE(HostGrantOf(base).has_value());
  EXPECT_FALSE(RanOnReadOnlyGrant(base));

  std::vector<LoginGate> gates = {{"web", "vault", "10.0.0.1:22", ""}};
  CallContext c = WithRunID(WithCaller(base, "device d_1"), "0123456789abcdef");
  c = WithHostGrant(WithReadOnlyGrant(c), gates);
  gates[0].host = "changed";
  EXPECT_EQ(CallerOf(c), "device d_1");
  EXPECT_EQ(RunIDOf(c), "0123456789abcdef");
  EXPECT_TRUE(RanOnReadOnlyGrant(c));
  std::vector<LoginGate> read = *HostGrantOf(c);
  EXPECT_EQ(read[0].host, "web");
  read[0].host = "mine";
  EXPECT_EQ(HostGrantOf(c)->at(0).host, "web");
  EXPECT_EQ(CallerOf(base), "");  // the parent is unchanged

  c = WithSessionAnswer(c, {"k", true});
  EXPECT_TRUE(SessionAnswerOf(c)->unasked);
  c = WithDownloadGrant(c, {gates[0], "/home/u/dl", true});
  EXPECT_EQ(DownloadGrantOf(c)->folder, "/home/u/dl");
  bool asked = false;
  c = WithBrowserLoginDecided(c, {{}, [&] {
                                    asked = true;
                                    return true;
                                  }});
  EXPECT_TRUE(BrowserLoginDecidedOf(c)->still_allowed());
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace rorara::plugin
