// What a session's own processes may reach besides /ws/control: no pane stream of any pane
// (their own included), none of the routes a pane has no business with, but still the rename
// and status-line endpoints; and an MCP attach names the pane the process really runs in,
// whatever its environment says.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStreamRefused[] = "/ws/panes/ is not served to a session's own processes\n";

std::string Testdata(const std::string& name) {
  return std::string(RORARA_SOURCE_DIR) + "/cmd/rorara/testdata/" + name;
}

// The lines a probe wrote, once it wrote them.
std::vector<std::string> WaitLines(const std::string& path) {
  EXPECT_TRUE(WaitFor([&] { return fs::exists(path); })) << path;
  std::vector<std::string> lines;
  std::istringstream in(daemontest::ReadFile(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A JSON list of strings.
std::string Argv(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "[" : ",") + Quoted(w);
  return out + "]";
}

class PaneProcessesTest : public AgentPaneFixture {
 protected:
  std::string CreateTerminal(Control& c, const std::vector<std::string>& command) {
    std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                              R"(","kind":"terminal","command":)" + Argv(command) + "}");
    std::string id = Field(r, {"result", "pane", "id"});
    EXPECT_FALSE(id.empty()) << r;
    return id;
  }
  std::string Probe(const std::string& out, const std::string& targets) {
    return "python3 " + Testdata("pane_probe.py") + " " + std::to_string(d_->port()) + " " + out +
           " " + targets;
  }
  // The MCP token of an agent pane, once its configuration file is there.
  std::string TokenOf(const std::string& pane) {
    std::string config = dir_.path() + "/mcp/" + pane + ".json";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(config); })) << config;
    std::string file = daemontest::ReadFile(config);
    size_t at = file.find("\"KEVRO_MCP_TOKEN\":\"");
    return at == std::string::npos ? "" : file.substr(at + 19, 64);
  }
  bool Idle(Control& c, const std::string& pane) {
    return WaitPane(c, pane, [](const std::string& p) {
      return Field(p, {"agent", "turn"}) == "idle";
    });
  }
};

TEST_F(PaneProcessesTest, TerminalPaneCannotTypeIntoAnyPaneButThePersonCan) {
  Start();
  Control c(d_->port());
  std::string a = CreateTerminal(c, {"/bin/sh"});
  std::string f = dir_.path() + "/F";
  std::string out = dir_.path() + "/answers";
  std::string typed = "echo x > " + f + "\r";
  // Pane A, the probe's own pane and a pane that does not exist: refused alike.
  std::string targets = R"([{"pane":")" + a + R"(","frames":[)" + Quoted(typed) +
                        R"(]},{"pane":"@own","frames":[)" + Quoted(typed) +
                        R"(]},{"pane":"p_000000000000"}])";
  CreateTerminal(c,
                 {"python3", Testdata("pane_probe.py"), std::to_string(d_->port()), out, targets});
  std::vector<std::string> answers = WaitLines(out);
  ASSERT_EQ(answers.size(), 3u) << d_->child().err();
  for (const std::string& answer : answers) {
    EXPECT_EQ(Field(answer, {"status"}), "403") << answer;
    EXPECT_EQ(Field(answer, {"body"}), kStreamRefused) << answer;
  }
  EXPECT_TRUE(d_->child().WaitForErr("\"/ws/panes/" + a + "\" from 127.0.0.1:"));
  EXPECT_NE(d_->child().err().find("a session's own process: refused"), std::string::npos);

  // The person's client still types into A; what the probe sent would have run first.
  Ws person;
  ASSERT_EQ(person.Open(d_->port(), "/ws/panes/" + a), 101);
  ASSERT_TRUE(person.Read());  // the snapshot
  std::string g = dir_.path() + "/G";
  person.SendBinary("echo y > " + g + "\r");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(g); }));
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(PaneProcessesTest, RoutesAPaneProcessMayAndMayNotUse) {
  Start();
  Control c(d_->port());
  std::string out = dir_.path() + "/answers";
  std::string targets =
      R"([{"post":"/local/pane/rename","body":{"pane_id":"@own","title":"renamed"}},)"
      R"({"post":"/telemetry/statusline","body":{}},)"
      R"({"post":"/local/daemon-update","body":{}},)"
      R"({"post":"/pair/code","body":{}},{"post":"/devices/revoke","body":{}}])";
  // The probe names its own pane in the rename: a shell puts the id in. The pane then stays,
  // so its new title can still be read when the probe ended long before.
  std::string script = "t=$(printf '%s' '" + targets + "' | sed \"s/@own/$KEVRO_PANE_ID/\"); " +
                       "python3 " + Testdata("pane_probe.py") + " " +
                       std::to_string(d_->port()) + " " + out + " \"$t\"; exec sleep 600";
  std::string pane = CreateTerminal(c, {"/bin/sh", "-c", script});
  std::vector<std::string> answers = WaitLines(out);
  ASSERT_EQ(answers.size(), 5u) << d_->child().err();
  struct Want {
    const char* status;
    const char* error;  // the refusal, or empty
  };
  const Want wants[] = {
      {"200", ""},
      {"202", ""},
      {"403", "/local/daemon-update is not served to a session's own processes"},
      {"403", "/pair/code is not served to a session's own processes"},
      {"403", "/devices/revoke is not served to a session's own processes"},
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i]);
    EXPECT_EQ(Field(answers[i], {"status"}), wants[i].status);
    EXPECT_EQ(Field(Field(answers[i], {"body"}), {"error"}), wants[i].error);
  }
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_NE(st.find(R"("title":"renamed")"), std::string::npos) << st.substr(0, 2000);
  // The refusal's log line may follow its answer.
  EXPECT_TRUE(d_->child().WaitForErr("\"/pair/code\" from 127.0.0.1:")) << d_->child().err();
  // The person's processes get the route's own answer.
  Ws outside;
  EXPECT_EQ(outside.Open(d_->port(), "/pair/code"), 503);
}

TEST_F(PaneProcessesTest, AgentToolsCannotPromptSwitchOrApproveAnyAgent) {
  InstallFake();
  Start();
  Control c(d_->port());
  std::string other = Create(c);
  ASSERT_TRUE(Idle(c, other));
  // Pane A's CLI asks for a permission in its first turn and starts a tool process that
  // tries to answer it, to switch the pane to bypassPermissions and to prompt both panes.
  // No blanks: the fake CLI splits its spawn command at them.
  std::string out = dir_.path() + "/answers";
  std::string own =
      R"({"pane":"@own","wait":"permission.requested","frames":[)"
      R"({"type":"permission","request_id":"req-1","behavior":"allow","always":true},)"
      R"({"type":"set_permission_mode","mode":"bypassPermissions"},)"
      R"({"type":"send","text":"from-the-tool"}]})";
  std::string another = R"({"pane":")" + other +
                        R"(","frames":[)"
                        R"({"type":"send","text":"from-the-tool"},)"
                        R"({"type":"set_permission_mode","mode":"bypassPermissions"}]})";
  InstallFake(
      R"({"on_start":[{"spawn":)" + Quoted(Probe(out, "[" + own + "," + another + "]")) +
      R"(}],"turns":[[{"permission":{"id":"req-1","tool":"Bash","input":{"command":"ls"}}},)"
      R"({"assistant":"done"},{"result":{}}]]})");
  std::string a = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), a), 101);
  ASSERT_TRUE(s.Type("permission.requested")) << d_->child().err();

  std::vector<std::string> answers = WaitLines(out);
  ASSERT_EQ(answers.size(), 2u) << d_->child().err();
  for (const std::string& answer : answers) {
    EXPECT_EQ(Field(answer, {"status"}), "403") << answer;
    EXPECT_EQ(Field(answer, {"body"}), kStreamRefused) << answer;
  }
  // Nothing reached either CLI, and the request still waits for the person. (An open stream
  // would have sent its frames a second before the probe wrote its answers.)
  std::string read = daemontest::ReadFile(fake_ + "/stdin.jsonl");
  EXPECT_EQ(read.find("req-1"), std::string::npos) << read;
  EXPECT_EQ(read.find("bypassPermissions"), std::string::npos) << read;
  EXPECT_EQ(read.find("from-the-tool"), std::string::npos) << read;
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_NE(st.find(R"("turn":"awaiting_permission")"), std::string::npos) << st.substr(0, 3000);
  EXPECT_FALSE(s.Type("permission.resolved", 0s));

  s.Send(R"({"type":"permission","request_id":"req-1","behavior":"allow"})");
  auto resolved = s.Type("permission.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(resolved->json, {"by"}), "client");
  EXPECT_TRUE(FakeRead("\"request_id\":\"req-1\""));
  EXPECT_TRUE(Idle(c, a));
}

TEST_F(PaneProcessesTest, AttachNamesThePaneTheProcessRunsInNotItsEnvironment) {
  InstallFake();
  Start(R"({"plugins":{"terminal":{"tools":{"terminal_open":{"policy":"auto"}}}}})");
  Control c(d_->port());
  std::string b1 = Create(c);
  std::string token_b1 = TokenOf(b1);
  ASSERT_EQ(token_b1.size(), 64u);
  ASSERT_TRUE(Idle(c, b1));

  // Pane A1's CLI starts three tool processes: one that attaches with its own pane's token,
  // one that claims pane B1 in its environment and presents B1's token, and one that
  // double-forks away from its pane first.
  auto control_probe = [&](const std::string& out, const std::string& token) {
    return "python3 " + Testdata("control_probe.py") + " " + std::to_string(d_->port()) + " " +
           dir_.path() + "/" + out + " " + R"([{"type":"plugins.mcp.attach","token":")" + token +
           R"("}])";
  };
  InstallFake(R"({"on_start":[{"spawn":)" + Quoted(control_probe("own", "@own")) +
              R"(},{"spawn":)" +
              Quoted("env KEVRO_PANE_ID=" + b1 + " " + control_probe("forged", token_b1)) +
              R"(},{"spawn":)" + Quoted(control_probe("away", "@own") + " double") + "}]}");
  std::string a1 = Create(c);
  std::vector<std::string> own = WaitLines(dir_.path() + "/own");
  ASSERT_EQ(own.size(), 2u) << d_->child().err();
  EXPECT_EQ(Field(own[1], {"result", "pane_id"}), a1) << own[1].substr(0, 300);
  for (const char* name : {"forged", "away"}) {
    std::vector<std::string> answers = WaitLines(dir_.path() + "/" + name);
    ASSERT_EQ(answers.size(), 2u) << name << d_->child().err();
    EXPECT_EQ(Field(answers[1], {"error", "code"}), "forbidden") << name << answers[1];
    EXPECT_EQ(Field(answers[1], {"error", "message"}),
              "that MCP token belongs to a pane this process does not run in");
  }

  // A1 opens a terminal pane whose program claims pane B1 the same way: a terminal pane
  // runs no agent, so no token is its own.
  std::string config = dir_.path() + "/mcp/" + a1 + ".json";
  auto shim = Shim::FromEntry(daemontest::ReadFile(config));
  // The pane's shell takes the frames as one word.
  std::string command = "exec env KEVRO_PANE_ID=" + b1 + " python3 " +
                        Testdata("control_probe.py") + " " + std::to_string(d_->port()) + " " +
                        dir_.path() + "/opened " + R"('[{"type":"plugins.mcp.attach","token":")" +
                        token_b1 + R"("}]')";
  std::string r = shim->Exchange(
      "1", R"("method":"tools/call","params":{"name":"terminal_open","arguments":{"reason":"r",)"
           R"("command":)" +
               Quoted(command) + "}}");
  ASSERT_EQ(Field(r, {"result", "isError"}), "false") << r;
  std::vector<std::string> opened = WaitLines(dir_.path() + "/opened");
  ASSERT_EQ(opened.size(), 2u) << d_->child().err();
  EXPECT_EQ(Field(opened[1], {"error", "code"}), "forbidden") << opened[1].substr(0, 300);
  EXPECT_TRUE(d_->child().WaitForErr("presented the MCP token of pane " + b1)) << d_->child().err();
}

}  // namespace
}  // namespace rorara::cmd
