#include "internal/plugin/terminal/terminal.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/plugin/context.h"
#include "internal/plugin/terminal/terminal_testing.h"

namespace rorara::plugin::terminal {
namespace {

WorkspaceRef Ws(std::string pane = "p_agent", std::string ws = "w_1") {
  return WorkspaceRef{.id = std::move(ws),
                      .name = "work",
                      .caller_cwd = "/home/me",
                      .caller_pane = std::move(pane),
                      .caller_vendor = "claude"};
}

class TerminalTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeHost> host_ = std::make_shared<testing::FakeHost>();
  std::shared_ptr<Plugin> p_ = Plugin::New(host_);
};

TEST_F(TerminalTest, ManifestListsTheEightToolsInOrder) {
  Manifest m = p_->Manifest();
  EXPECT_EQ(m.id, "terminal");
  EXPECT_EQ(m.title, "Terminal");
  EXPECT_TRUE(m.always_on);
  EXPECT_FALSE(m.Validate()) << m.Validate().text();
  struct Row {
    const char* name;
    bool auto_allowed;
    const char* policy;
    const char* required;
  };
  const Row rows[] = {{"terminal_list", true, "auto", nullptr},
                      {"terminal_open", true, "ask", nullptr},
                      {"terminal_read", true, "ask", R"(["pane_id"])"},
                      {"terminal_send", true, "ask", R"(["pane_id"])"},
                      {"terminal_handoff", true, "auto", R"(["pane_id"])"},
                      {"terminal_takeover", true, "ask", R"(["pane_id"])"},
                      {"terminal_type_secret", false, "ask", R"(["pane_id","entry"])"},
                      {"terminal_close", true, "ask", R"(["pane_id"])"}};
  ASSERT_EQ(m.tools.size(), std::size(rows));
  for (size_t i = 0; i < m.tools.size(); ++i) {
    const Tool& t = m.tools[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(t.name, rows[i].name);
    EXPECT_EQ(t.auto_allowed, rows[i].auto_allowed);
    EXPECT_EQ(t.default_policy, rows[i].policy);
    EXPECT_FALSE(t.secret);
    EXPECT_FALSE(t.while_locked);
    EXPECT_EQ(t.ask_reason.empty(), t.name != "terminal_type_secret");
    struct Schema {
      std::string type;
      std::map<std::string, json::Raw> properties;
      std::optional<json::Raw> required;
      static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("type", &Schema::type),
                               json::Field("properties", &Schema::properties),
                               json::Field("required", &Schema::required));
      }
    } schema;
    ASSERT_FALSE(json::Decode(t.input_schema.text, schema)) << t.input_schema.text;
    EXPECT_EQ(schema.type, "object");
    EXPECT_EQ(schema.required ? schema.required->text : "",
              rows[i].required ? rows[i].required : "");
  }
}

TEST_F(TerminalTest, EveryEntryPointNeedsAnAgentPane) {
  const std::string want = "the terminal tools are only for an agent pane: bad request";
  for (const WorkspaceRef& ws : {Ws(""), Ws("p_agent", "")}) {
    for (const Tool& t : Tools()) {
      SCOPED_TRACE(t.name);
      auto call = p_->Call(CallContext{}, t.name, "{}", ws);
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error().text(), want);
      EXPECT_TRUE(Is(call.error(), ErrBadInput));
      EXPECT_EQ(p_->NeedsGrant(t.name, "{}", ws).error().text(), want);
      EXPECT_EQ(p_->Preview(t.name, "{}", ws).error().text(), want);
    }
    EXPECT_EQ(p_->Grant(GrantRequest{.pane_id = "p_t", .kind = "grant"}, ws).text(), want);
  }
}

TEST_F(TerminalTest, ListAnswersEveryPaneInTheHostsOrder) {
  auto empty = p_->Call(CallContext{}, "terminal_list", "{}", Ws());
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->text, "[]");

  host_->SetPanes(
      {{.id = "p_2",
        .title = "build",
        .cwd = "/src",
        .command = "make",
        .running = false,
        .driver = "you",
        .cols = 80},
       {.id = "p_1", .title = "sh <1>", .cwd = "/home", .running = true, .driver = "free"}});
  // Arguments are ignored, whatever they are.
  auto got = p_->Call(CallContext{}, "terminal_list", "not json", Ws());
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->text,
            R"([{"pane_id":"p_2","title":"build","cwd":"/src","command":"make","running":false,)"
            R"("driver":"you"},{"pane_id":"p_1","title":"sh \u003c1\u003e","cwd":"/home",)"
            R"("command":"","running":true,"driver":"free"}])");
  EXPECT_FALSE(got->changed);
  EXPECT_FALSE(got->execution);

  auto need = p_->NeedsGrant("terminal_list", "{}", Ws());
  ASSERT_TRUE(need.ok());
  EXPECT_FALSE(need->needed);
  EXPECT_FALSE(need->request);
  auto preview = p_->Preview("terminal_list", "{}", Ws());
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->command_line, "list the terminal panes in this workspace");
  EXPECT_TRUE(preview->fields.empty());
}

TEST_F(TerminalTest, ToolNamesAreExact) {
  for (const char* name : {"Terminal_list", "terminal_lis", "terminal_list "}) {
    auto call = p_->Call(CallContext{}, name, "{}", Ws());
    ASSERT_FALSE(call.ok());
    EXPECT_TRUE(Is(call.error(), ErrNotFound));
    EXPECT_EQ(call.error().text(), "terminal has no tool " + Quote(name) + ": not found");
    EXPECT_EQ(p_->Preview(name, "{}", Ws()).error().text(), call.error().text());
    auto need = p_->NeedsGrant(name, "{}", Ws());
    ASSERT_TRUE(need.ok());
    EXPECT_FALSE(need->needed);
  }
}

TEST_F(TerminalTest, GrantMakesTheCallerDriverAndLeavesOneMark) {
  host_->SetPanes({{.id = "p_t", .title = "sh", .driver = "free"}});
  Caller me{.pane_id = "p_agent", .workspace_id = "w_1"};
  ASSERT_FALSE(p_->Grant(GrantRequest{.pane_id = "p_t", .kind = "grant"}, Ws()));
  EXPECT_EQ(host_->grants(), (std::vector<std::pair<std::string, std::string>>{{"p_t", "grant"}}));
  EXPECT_EQ(host_->Driver(me, "p_t").agent_pane, "p_agent");
  EXPECT_TRUE(p_->takeGranted(me, "p_t"));
  EXPECT_FALSE(p_->takeGranted(me, "p_t"));

  Error gone = p_->Grant(GrantRequest{.pane_id = "p_x", .kind = "grant"}, Ws());
  EXPECT_EQ(gone.text(), "no terminal pane p_x: not found");
  EXPECT_TRUE(Is(gone, ErrNotFound));
  EXPECT_FALSE(p_->takeGranted(me, "p_x"));
}

TEST(TerminalRules, DriverWordsAndLabels) {
  EXPECT_EQ(DriverWord({.state = "agent", .agent_pane = "p_me"}, "p_me"), "you");
  EXPECT_EQ(DriverWord({.state = "agent", .agent_pane = "p_other"}, "p_me"), "other_agent");
  EXPECT_EQ(DriverWord({.state = "human", .agent_pane = "p_me"}, "p_me"), "person");
  EXPECT_EQ(DriverWord({.state = "free"}, "p_me"), "free");
  EXPECT_EQ(DriverWord({}, "p_me"), "free");
  EXPECT_EQ(vendorLabel("claude"), "Claude");
  EXPECT_EQ(vendorLabel("codex"), "Codex");
  EXPECT_EQ(vendorLabel(""), "An agent");
}

TEST(TerminalRules, KeepOpenWrapperRoundTrips) {
  auto argv = KeepOpenArgv("linux", "make -j4 && ./run");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "/bin/sh");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(argv[2], "make -j4 && ./run; exec \"${SHELL:-/bin/sh}\" -l");
  EXPECT_EQ(argv[2].size() - std::string("make -j4 && ./run").size(), 29u);
  EXPECT_EQ(UnwrapKeepOpen(argv), "make -j4 && ./run");
  EXPECT_TRUE(KeepOpenArgv("linux", "").empty());
  EXPECT_TRUE(KeepOpenArgv("windows", "dir").empty());

  const std::vector<std::vector<std::string>> not_wrapped = {
      {"/bin/sh", "-c", "make"},
      {"/bin/sh", "-c"},
      {"/bin/bash", "-c", "make; exec \"${SHELL:-/bin/sh}\" -l"},
      {"/bin/sh", "-c", "make; exec \"${SHELL:-/bin/sh}\" -l", "x"},
      {}};
  for (const auto& a : not_wrapped) EXPECT_FALSE(UnwrapKeepOpen(a));
}

TEST(TerminalRules, ArgumentsDecodeOrRefuseWithTheDocumentedShape) {
  struct Args {
    std::string pane_id;
    int64_t lines = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("pane_id", &Args::pane_id),
                             json::Field("lines", &Args::lines));
    }
  };
  for (std::string_view blank : {"", "  \n", "null", " null "}) {
    Args a{.pane_id = "kept"};
    EXPECT_FALSE(decodeArgs(blank, a));
    EXPECT_EQ(a.pane_id, "kept");
  }
  Args a;
  EXPECT_FALSE(decodeArgs(R"({"pane_id":"p_1","lines":5})", a));
  EXPECT_EQ(a.pane_id, "p_1");
  EXPECT_EQ(a.lines, 5);
  for (std::string_view bad : {R"({"lines":"five"})", "{", "[1]"}) {
    Error err = decodeArgs(bad, a);
    EXPECT_EQ(err.text(), "the arguments are not the documented shape: bad request") << bad;
    EXPECT_TRUE(Is(err, ErrBadInput));
  }
}

TEST(TerminalRules, RefusalsWrapTheFrameworksSentinels) {
  EXPECT_EQ(errPersonHolds().text(),
            "the person has taken over this terminal; do not reclaim it unless they ask you to, "
            "then call terminal_takeover: not ready");
  EXPECT_EQ(errSecretWaiting().text(), std::string(kSecretWaitingSentence) + ": not ready");
  for (const Error* e : {&errPersonHolds(), &errProcessExited(), &errNotDriverSend(),
                         &errNotDriverHandoff(), &errPaneChangedHands(), &errSecretWaiting()}) {
    EXPECT_TRUE(Is(*e, ErrNotReady)) << e->text();
  }
  EXPECT_EQ(errNothingToSendArgs().text(), "give text, keys or both: bad request");
  EXPECT_TRUE(Is(errNothingToSendArgs(), ErrBadInput));
  EXPECT_TRUE(Is(errCommandText(), ErrBadInput));
}

}  // namespace
}  // namespace rorara::plugin::terminal
