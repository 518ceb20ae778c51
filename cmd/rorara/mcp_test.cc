// The per-pane MCP configuration and its sweep; connections from a session's own processes: a
// command in a terminal pane, or one an agent CLI starts (also after a double fork), may greet and
// ping but is refused everything that is not served to an MCP shim; the same frames from outside
// the daemon's tree are served.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::TempDir;

constexpr char kRefused[] = "is not served to a session's own processes";
// No blanks: the fake CLI splits its spawn command at them.
constexpr char kFrames[] =
    R"([{"type":"ping"},{"type":"plugins.settings","plugin_id":"x"},)"
    R"({"type":"plugins.call.respond","request_id":"pc-1","decision":"allow"}])";

std::string Probe() {
  return std::string(RORARA_SOURCE_DIR) + "/cmd/rorara/testdata/control_probe.py";
}

// The answers the probe wrote, once it wrote them.
std::vector<std::string> WaitAnswers(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::vector<std::string> lines;
  std::istringstream in(daemontest::ReadFile(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class McpPaneTest : public ::testing::Test {
 protected:
  void Start() {
    std::vector<std::string> env = daemontest::DaemonEnv(dir_->path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    d_.emplace(RORARA_BINARY, dir_->path(), env);
    fs::create_directories(dir_->path() + "/work");
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\",\"cwd\":"
        << Quoted(dir_->path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
        << "\",\"name\":\"main\",\"panes\":[]}]}],\"settings\":{}}";
    ASSERT_TRUE(d_->Start()) << d_->child().err();
  }

  // The fake claude first on PATH, spawning the probe at start.
  void InstallFake(const std::string& out, bool twice) {
    std::string spawn = "python3 " + Probe() + " " + std::to_string(d_->port()) + " " + out + " " +
                        kFrames + (twice ? " double" : "");
    InstallScript("{\"on_start\":[{\"spawn\":" + Quoted(spawn) + "}]}");
  }
  void InstallScript(const std::string& script) {
    fs::create_directories(bin_);
    fs::create_directories(dir_->path() + "/fake");
    std::ofstream(dir_->path() + "/script.json") << script;
    std::string wrapper = bin_ + "/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << dir_->path()
                           << "/fake FAKE_CLAUDE_SCRIPT=" << dir_->path() << "/script.json"
                           << " exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    // The daemon resolved the CLIs at its start and keeps a miss for a while: the fake
    // installed since is found once the client asks for a fresh resolution.
    if (d_ && d_->started()) {
      Control c(d_->port());
      c.Request(R"({"type":"provider.resolve","vendor":"claude"})");
    }
  }

  static void ExpectRefusedAfterPing(const std::vector<std::string>& answers) {
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_NE(answers[0].find("\"ok\""), std::string::npos) << answers[0];  // hello
    EXPECT_NE(answers[1].find("\"ok\""), std::string::npos) << answers[1];  // ping
    for (int i : {2, 3}) {
      EXPECT_EQ(Field(answers[i], {"error", "code"}), "forbidden") << answers[i];
      EXPECT_NE(answers[i].find(kRefused), std::string::npos) << answers[i];
    }
    EXPECT_NE(answers[2].find("plugins.settings is not served"), std::string::npos);
    EXPECT_NE(answers[3].find("plugins.call.respond is not served"), std::string::npos);
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::string bin_ = dir_->path() + "/bin";
  std::optional<daemontest::Daemon> d_;
};

std::string CreateAgent(Control& c) {
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
      R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
  std::string id = Field(r, {"result", "pane", "id"});
  EXPECT_FALSE(id.empty()) << r;
  return id;
}

std::string Attach(Control& c, const std::string& token) {
  return c.Request(R"({"type":"plugins.mcp.attach","token":")" + token + R"("})");
}

std::string CallTool(Control& c, const std::string& name, const std::string& args,
                     const std::string& extra = "") {
  return c.Request(R"({"type":"plugins.mcp.call","name":")" + name + R"(","arguments":)" + args +
                   extra + "}");
}

TEST_F(McpPaneTest, AgentPaneGetsItsConfigFileAndTheCLIItsFlags) {
  Start();
  InstallScript("{}");
  Control c(d_->port());
  std::string pane = CreateAgent(c);
  std::string dir = dir_->path() + "/mcp";
  std::string path = dir + "/" + pane + ".json";
  std::string argv_file = dir_->path() + "/fake/argv.json";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(argv_file); })) << d_->child().err();

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = daemontest::ReadFile(path);
  std::string head = R"({"mcpServers":{"kevro":{"args":["mcp"],"command":)" +
                     Quoted(fs::canonical(RORARA_BINARY).string()) +
                     R"(,"env":{"KEVRO_MCP_ADDR":"127.0.0.1:)" + std::to_string(d_->port()) +
                     R"(","KEVRO_MCP_TOKEN":")";
  std::string tail = R"("},"type":"stdio"}}})";
  ASSERT_EQ(file.substr(0, head.size()), head) << file;
  ASSERT_GE(file.size(), head.size() + 64 + tail.size()) << file;
  std::string token = file.substr(head.size(), 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(file.substr(head.size() + 64), tail) << file;

  std::string argv = daemontest::ReadFile(argv_file);
  EXPECT_NE(argv.find(R"("--mcp-config", )" + Quoted(path)), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--allowedTools", "mcp__kevro")"), std::string::npos) << argv;

  // Closing the pane ends its session and removes its file.
  std::string closed = c.Request(R"({"type":"pane.close","pane_id":")" + pane + R"("})");
  EXPECT_EQ(closed.find("\"error\""), std::string::npos) << closed;
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(path); }));
}

TEST_F(McpPaneTest, StartSweepsConfigFilesLeftBehind) {
  std::string dir = dir_->path() + "/mcp";
  fs::create_directories(dir + "/d.json");
  for (const char* f : {"p_a.json", "p_a.settings.json", "a.txt"})
    std::ofstream(dir + "/" + f) << "{}";
  Start();
  ASSERT_TRUE(
      d_->child().WaitForErr("kevro: removed 2 mcp config file(s) left behind by a previous run"))
      << d_->child().err();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "d.json"}));
}

TEST_F(McpPaneTest, TerminalPaneCommandIsRefusedAndOutsideIsServed) {
  Start();
  Control c(d_->port());
  std::string out = dir_->path() + "/answers";
  std::string cmd = "[" + Quoted("python3") + "," + Quoted(Probe()) + "," +
                    Quoted(std::to_string(d_->port())) + "," + Quoted(out) + "," + Quoted(kFrames) +
                    "]";
  std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                            R"(","kind":"terminal","command":)" + cmd + "}");
  ASSERT_FALSE(Field(r, {"result", "pane", "id"}).empty()) << r;
  ExpectRefusedAfterPing(WaitAnswers(out));
  // Logged once for the connection, with the peer's pid.
  ASSERT_TRUE(d_->child().WaitForErr("a session's own process; refusing plugins.settings"));
  std::string err = d_->child().err();
  EXPECT_EQ(err.find("refusing plugins.call.respond"), std::string::npos) << err;
  EXPECT_NE(err.find("from pid "), std::string::npos) << err;

  // The test process is outside the daemon's tree.
  for (std::string frame :
       {R"({"type":"plugins.settings","plugin_id":"x"})",
        R"({"type":"plugins.call.respond","request_id":"pc-1","decision":"allow"})"}) {
    std::string a = c.Request(frame);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a.find(kRefused), std::string::npos) << a;
  }
}

TEST_F(McpPaneTest, AttachBindsTheConnectionToItsPane) {
  Start();
  InstallScript("{}");
  Control c(d_->port());
  std::string pane = CreateAgent(c);
  std::string token = TokenOf(dir_->path() + "/mcp/" + pane + ".json");
  ASSERT_EQ(token.size(), 64u);

  Control bad(d_->port());
  std::string r = Attach(bad, std::string(64, 'a'));
  EXPECT_EQ(Field(r, {"error", "code"}), "forbidden") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "that MCP token is not one this daemon minted");
  Control old(d_->port(), 1);
  r = Attach(old, token);
  EXPECT_EQ(Field(r, {"error", "message"}), "plugins.mcp.attach requires protocol 2") << r;
  Control early(d_->port());
  r = early.Request(R"({"type":"plugins.mcp.tools"})");
  EXPECT_EQ(Field(r, {"error", "code"}), "conflict") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "this connection has not attached to a pane yet");

  Control shim(d_->port());
  r = Attach(shim, token);
  EXPECT_EQ(Field(r, {"result", "pane_id"}), pane) << r;
  EXPECT_EQ(Field(r, {"result", "workspace_id"}), "w_000000000001");
  EXPECT_EQ(Field(r, {"result", "provider"}), "claude");
  EXPECT_EQ(Field(r, {"result", "tools", "0", "name"}), "kevro_diagnostics") << r;
  EXPECT_EQ(Field(r, {"result", "tools", "1", "name"}), "session_watch_status");
  EXPECT_EQ(Field(r, {"result", "tools", "2", "name"}), "message_pin");
  EXPECT_EQ(Field(r, {"result", "tools", "2", "input_schema", "type"}), "object");
  for (const char* type : {"state.get", "ping", "hello"}) {
    r = shim.Request(R"({"type":")" + std::string(type) + R"("})");
    EXPECT_EQ(Field(r, {"error", "code"}), "forbidden") << r;
    EXPECT_EQ(Field(r, {"error", "message"}), std::string(type) + " is not served to an MCP shim");
  }
  r = Attach(shim, token);
  EXPECT_EQ(Field(r, {"error", "code"}), "conflict") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "this connection has already attached to a pane");
  // A state change reaches the other connections but not the shim.
  std::string made = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                               R"(","kind":"terminal"})");
  ASSERT_FALSE(Field(made, {"result", "pane", "id"}).empty()) << made;
  ASSERT_TRUE(c.WaitEvent("\"state.changed\""));
  r = shim.Request(R"({"type":"plugins.mcp.tools"})");
  EXPECT_EQ(Field(r, {"result", "tools", "0", "name"}), "kevro_diagnostics") << r;

  r = CallTool(shim, "kevro_diagnostics", "{}");
  for (const std::string& e : shim.events()) {
    EXPECT_EQ(e.find("\"state.changed\""), std::string::npos) << e.substr(0, 200);
  }
  EXPECT_EQ(Field(r, {"result", "is_error"}), "false") << r;
  EXPECT_EQ(Field(r, {"result", "outcome"}), "") << r;
  std::string report = Field(r, {"result", "content"});
  EXPECT_EQ(Field(report, {"pane", "id"}), pane) << report;
  EXPECT_EQ(Field(report, {"pane", "vendor"}), "claude");
  EXPECT_EQ(Field(report, {"protocol_versions", "0"}), "2");

  // The other two built-in tools.
  r = CallTool(shim, "session_watch_status", "{}");
  EXPECT_EQ(Field(Field(r, {"result", "content"}), {"no_watch"}),
            "this session has no watch: nothing is checked and nothing wakes it")
      << r;
  r = CallTool(shim, "message_pin", R"({"target":"status"})");
  EXPECT_EQ(Field(r, {"result", "content"}),
            "reason is required: one or two sentences on what this call will do and why")
      << r;
  r = CallTool(shim, "message_pin", R"({"target":"status","reason":"the person asked"})");
  EXPECT_EQ(Field(Field(r, {"result", "content"}), {"status"}), "status") << r;
  r = CallTool(shim, "message_pin", R"({"target":"other","reason":"the person asked"})");
  EXPECT_EQ(Field(r, {"result", "content"}),
            "message_pin: target must be latest, final, message_id or status; nothing was pinned");
  {
    // The agent pins its finished reply; the person sees it among the pane's pins.
    Stream s;
    ASSERT_EQ(s.Open(d_->port(), pane), 101);
    s.Send(R"({"type":"send","text":"hi"})");
    ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  }
  r = CallTool(shim, "message_pin", R"({"target":"latest","reason":"the person asked"})");
  std::string receipt = Field(r, {"result", "content"});
  EXPECT_EQ(Field(receipt, {"status"}), "saved") << r;
  EXPECT_EQ(Field(receipt, {"role"}), "assistant") << r;
  EXPECT_NE(PaneIn(Field(c.Request(R"({"type":"state.get"})"), {"result"}), pane)
                .find(Field(receipt, {"message_id"})),
            std::string::npos);

  // Refusals that nothing ran for are tool results, not errors.
  r = CallTool(shim, "kevro_diagnostics", R"({"view":"facts","VIEW":"facts"})");
  EXPECT_EQ(Field(r, {"result", "is_error"}), "true") << r;
  EXPECT_EQ(Field(r, {"result", "content"}),
            "the arguments repeat a key, or have two keys that differ only in case; nothing was "
            "asked and nothing ran. Send each key once, spelled one way.");
  EXPECT_EQ(Field(r, {"result", "outcome", "retry_safe"}), "true") << r;
  r = CallTool(shim, "kevro_diagnostics", R"({"request_id":5})");
  EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << r;
  r = CallTool(shim, "nothing_here", R"({"reason":"x"})");
  EXPECT_EQ(Field(r, {"error", "code"}), "not_found") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "no tool \"nothing_here\"") << r;
}

TEST_F(McpPaneTest, AttachFromAPaneNeedsThatPanesToken) {
  Start();
  InstallScript("{}");
  Control c(d_->port());
  std::string a = CreateAgent(c);
  std::string token_a = TokenOf(dir_->path() + "/mcp/" + a + ".json");
  ASSERT_EQ(token_a.size(), 64u);
  // Pane A's CLI has read its script once it wrote its arguments.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_->path() + "/fake/argv.json"); }));
  // Pane B's CLI starts a process that presents pane A's token, then its own.
  std::string out = dir_->path() + "/answers";
  std::string frames = R"([{"type":"plugins.mcp.attach","token":")" + token_a +
                       R"("},{"type":"plugins.mcp.attach","token":"@own"}])";
  std::string spawn =
      "python3 " + Probe() + " " + std::to_string(d_->port()) + " " + out + " " + frames;
  InstallScript("{\"on_start\":[{\"spawn\":" + Quoted(spawn) + "}]}");
  std::string b = CreateAgent(c);
  std::vector<std::string> answers = WaitAnswers(out);
  ASSERT_EQ(answers.size(), 3u) << d_->child().err();
  EXPECT_EQ(Field(answers[1], {"error", "code"}), "forbidden") << answers[1];
  EXPECT_EQ(Field(answers[1], {"error", "message"}),
            "that MCP token belongs to a pane this process does not run in");
  EXPECT_EQ(Field(answers[2], {"result", "pane_id"}), b) << answers[2];
}

TEST_F(McpPaneTest, AgentCLIChildrenAreRefusedAlsoAfterADoubleFork) {
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "double fork" : "child");
    d_.reset();
    dir_ = std::make_unique<TempDir>();
    bin_ = dir_->path() + "/bin";
    Start();
    std::string out = dir_->path() + "/answers";
    InstallFake(out, twice);
    Control c(d_->port());
    std::string r = c.Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
    ASSERT_FALSE(Field(r, {"result", "pane", "id"}).empty()) << r << d_->child().err();
    ExpectRefusedAfterPing(WaitAnswers(out));
    d_.reset();
  }
}

}  // namespace
}  // namespace rorara::cmd
