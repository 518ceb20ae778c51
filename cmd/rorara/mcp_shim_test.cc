// `rorara mcp` as an agent CLI starts it: the handshake, the tool list, the error table, a
// line over 1 MiB, tool calls, and how the shim ends (its pane's CLI exits, a stale or
// missing token, stray arguments).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::TempDir;

constexpr char kTab[] = "t_000000000001";

template <class F>
bool WaitUntil(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class McpShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env = daemontest::DaemonEnv(dir_.path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    d_.emplace(RORARA_BINARY, dir_.path(), env);
    fs::create_directories(dir_.path() + "/work");
    fs::create_directories(bin_);
    fs::create_directories(dir_.path() + "/fake");
    std::string wrapper = bin_ + "/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << dir_.path()
                           << "/fake FAKE_CLAUDE_SCRIPT=" << dir_.path() << "/script.json"
                           << " exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
  }

  // Starts the daemon with settings and creates an agent pane whose fake CLI runs script.
  void CreatePane(const std::string& script = "{}", const std::string& settings = "{}") {
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\",\"cwd\":"
        << Quoted(dir_.path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
        << "\",\"name\":\"main\",\"panes\":[]}]}],\"settings\":" << settings << "}";
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    control_.emplace(d_->port());
    std::ofstream(dir_.path() + "/script.json") << script;
    std::string r = control_->Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
    pane_ = Field(r, {"result", "pane", "id"});
    ASSERT_FALSE(pane_.empty()) << r;
    config_ = dir_.path() + "/mcp/" + pane_ + ".json";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(config_); }));
  }

  // Starts a shim for the pane, ends its daemon connection with end, and expects the shim to
  // exit with status 1 and say why: an agent must not lose its tools silently.
  void ExpectShimEndsWhen(const std::function<void()>& end) {
    Shim shim(ShimEnv());
    EXPECT_EQ(shim.Exchange("1", R"("method":"ping")"), R"({"jsonrpc":"2.0","id":1,"result":{}})")
        << shim.child().err();
    end();
    EXPECT_EQ(shim.child().WaitFor(30s), 1) << shim.child().err();
    EXPECT_TRUE(shim.child().err().starts_with("rorara mcp: the daemon connection ended: "))
        << shim.child().err();
  }

  // The environment the pane's configuration file gives the shim.
  std::vector<std::string> ShimEnv() {
    std::string file = daemontest::ReadFile(config_);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* key : {"KEVRO_MCP_ADDR", "KEVRO_MCP_TOKEN"}) {
      env.push_back(std::string(key) + "=" +
                    Field(file, {"mcpServers", "kevro", "env", key}));
    }
    return env;
  }

  TempDir dir_;
  std::string bin_ = dir_.path() + "/bin";
  std::optional<daemontest::Daemon> d_;
  std::optional<Control> control_;
  std::string pane_, config_;
};

TEST_F(McpShimTest, HandshakeToolsAndTheErrorTable) {
  CreatePane();
  Shim shim(ShimEnv());
  std::string r = shim.Exchange(
      "1", R"("method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}})");
  EXPECT_EQ(Field(r, {"result", "protocolVersion"}), "2024-11-05") << r << shim.child().err();
  EXPECT_EQ(Field(r, {"result", "capabilities"}), R"({"tools":{"listChanged":true}})");
  EXPECT_EQ(Field(r, {"result", "serverInfo", "name"}), "kevro");
  EXPECT_NE(Field(r, {"result", "instructions"}).find("\n```draft title=\""), std::string::npos);
  struct Version {
    const char* asked;
    const char* answered;
  };
  int id = 10;
  for (Version v : {Version{R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
                    Version{R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
                    Version{"", "2025-06-18"}}) {
    std::string params = *v.asked ? std::string(R"(,"params":)") + v.asked : "";
    r = shim.Exchange(std::to_string(++id), R"("method":"initialize")" + params);
    EXPECT_EQ(Field(r, {"result", "protocolVersion"}), v.answered) << r;
  }
  EXPECT_EQ(shim.Exchange(R"("a")", R"("method":"ping")"),
            R"({"jsonrpc":"2.0","id":"a","result":{}})");
  shim.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  r = shim.Exchange("2", R"("method":"tools/list")");
  EXPECT_EQ(Field(r, {"result", "tools", "0", "name"}), "kevro_diagnostics") << r;
  EXPECT_EQ(Field(r, {"result", "tools", "1", "name"}), "session_watch_status");
  EXPECT_EQ(Field(r, {"result", "tools", "2", "name"}), "message_pin");
  for (const char* i : {"0", "1", "2"}) {
    EXPECT_EQ(Field(r, {"result", "tools", i, "inputSchema", "type"}), "object") << i;
  }

  struct Case {
    std::string line, id;
    int code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"[1]", "null", -32700, "that line is not a JSON-RPC frame"},
           {R"({"jsonrpc":"2.0","id":5})", "5", -32600, "a request needs a method"},
           {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", "6", -32601,
            R"(this server has no method "resources/list")"},
           {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":"x"})", "7", -32602,
            "tools/call params must be an object"},
           {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})", "8", -32602,
            "tools/call needs a tool name"},
           {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope","arguments":{"reason":"x"}}})",
            "9", -32602, R"(no tool "nope")"},
       }) {
    SCOPED_TRACE(c.line);
    shim.Send(c.line);
    r = shim.Answer(c.id);
    EXPECT_EQ(Field(r, {"error", "code"}), std::to_string(c.code)) << r;
    EXPECT_EQ(Field(r, {"error", "message"}), c.message) << r;
  }

  r = shim.Exchange("20", R"("method":"tools/call","params":{"name":"kevro_diagnostics","arguments":{"view":"facts","View":"facts"}})");
  EXPECT_EQ(Field(r, {"result", "isError"}), "true") << r;
  EXPECT_EQ(Field(r, {"result", "content", "0", "text"}),
            "the arguments repeat a key, or have two keys that differ only in case; nothing was "
            "asked and nothing ran. Send each key once, spelled one way.");
  std::string block = Field(r, {"result", "content", "1", "text"});
  EXPECT_EQ(Field(block, {"outcome", "status"}), "error") << block;
  EXPECT_EQ(Field(block, {"outcome", "retry_safe"}), "true") << block;

  r = shim.Exchange("21", R"("method":"tools/call","params":{"name":"kevro_diagnostics","arguments":{}})");
  EXPECT_EQ(Field(r, {"result", "isError"}), "false") << r;
  EXPECT_EQ(Field(Field(r, {"result", "content", "0", "text"}), {"pane", "id"}), pane_) << r;
  EXPECT_EQ(Field(r, {"result", "content", "1"}), "") << r;

  // A line over 1 MiB is answered and skipped; the shim goes on.
  shim.Send(R"({"jsonrpc":"2.0","id":30,"method":"tools/call","params":{"name":"kevro_diagnostics","arguments":{"pad":")" +
            std::string(1100000, 'x') + R"("}}})");
  r = shim.Answer("30");
  EXPECT_EQ(Field(r, {"error", "code"}), "-32600") << r.substr(0, 300);
  EXPECT_EQ(shim.Exchange("31", R"("method":"ping")"), R"({"jsonrpc":"2.0","id":31,"result":{}})");
  shim.child().CloseIn();
  EXPECT_EQ(shim.child().WaitFor(30s), 0) << shim.child().err();
}

TEST_F(McpShimTest, ShimEndsWithItsPane) {
  CreatePane();
  ExpectShimEndsWhen([&] {
    std::string closed =
        control_->Request(R"({"type":"pane.close","pane_id":")" + pane_ + R"("})");
    EXPECT_EQ(closed.find("\"error\""), std::string::npos) << closed;
  });
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(McpShimTest, ShimEndsWhenItsCLIExits) {
  // The CLI dies once the test has seen the shim attached, and is not restarted.
  std::string go = dir_.path() + "/go";
  std::string die = dir_.path() + "/die.sh";
  std::ofstream(die) << "while ! test -e " << go << "; do sleep 0.05; done\nkill -9 $PPID\n";
  CreatePane(R"({"on_start":[{"spawn":"sh )" + die + R"("}]})", R"({"auto_restart":false})");
  ExpectShimEndsWhen([&] { std::ofstream(go) << ""; });
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(config_); }));
}

// An agent that sends its requests without waiting for answers gets every one of them.
TEST_F(McpShimTest, PipelinedToolListsAreAllAnswered) {
  CreatePane();
  Shim shim(ShimEnv());
  constexpr int kLists = 10000;
  std::string lines;
  for (int id = 1; id <= kLists; ++id) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
  }
  ASSERT_TRUE(shim.child().WriteIn(lines));
  // Counted cheaply while they come, then read one by one.
  auto lists = [&] {
    std::string out = shim.child().out();
    size_t n = 0;
    for (size_t at = out.find(R"("result":{"tools":[)"); at != std::string::npos;
         at = out.find(R"("result":{"tools":[)", at + 1)) {
      ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 180s;
  while (lists() < kLists && std::chrono::steady_clock::now() < deadline &&
         !shim.child().WaitFor(0ms)) {
    std::this_thread::sleep_for(100ms);
  }
  std::vector<int> seen(kLists + 1, 0);
  std::istringstream out(shim.child().out());
  for (std::string l; std::getline(out, l);) {
    if (Field(l, {"result", "tools", "0", "name"}) != "kevro_diagnostics") continue;
    int id = std::atoi(Field(l, {"id"}).c_str());
    if (id >= 1 && id <= kLists) ++seen[id];
  }
  EXPECT_EQ(std::count(seen.begin() + 1, seen.end(), 1), kLists) << shim.child().err();
  shim.child().CloseIn();
  EXPECT_EQ(shim.child().WaitFor(30s), 0) << shim.child().err();
}

TEST_F(McpShimTest, ShimWhoseDaemonGoesAwayExitsNonZero) {
  CreatePane();
  ExpectShimEndsWhen([&] { d_->Stop(); });
}

TEST_F(McpShimTest, StaleOrMissingTokenAndStrayArguments) {
  // The first CLI dies at once and is restarted, which mints a new token; the first one is
  // then refused.
  std::string marker = dir_.path() + "/died-once";
  std::string die = dir_.path() + "/die-once.sh";
  std::string first = dir_.path() + "/first.json";
  std::ofstream(die) << "test -e " << marker << " && exit 0\ncp " << dir_.path()
                     << "/mcp/$KEVRO_PANE_ID.json " << first << "\ntouch " << marker
                     << "\nkill -9 $PPID\n";
  CreatePane(R"({"on_start":[{"spawn":"sh )" + die + R"("}]})");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker); }));
  std::string token = Field(daemontest::ReadFile(first), {"mcpServers", "kevro", "env", "KEVRO_MCP_TOKEN"});
  // The first CLI's entry, as its copy of the file holds it.
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "KEVRO_MCP_TOKEN=" + token,
      "KEVRO_MCP_ADDR=" + Field(daemontest::ReadFile(first), {"mcpServers", "kevro", "env", "KEVRO_MCP_ADDR"})};
  ASSERT_TRUE(WaitUntil([&] {
    return fs::exists(marker) && fs::exists(config_) &&
           Field(daemontest::ReadFile(config_), {"mcpServers", "kevro", "env", "KEVRO_MCP_TOKEN"}) != token;
  })) << d_->child().err();
  {
    Shim shim(env);
    EXPECT_EQ(shim.child().WaitFor(30s), 1);
    EXPECT_EQ(shim.child().err(),
              "rorara mcp: attach to this session's pane: that MCP token is not one this daemon "
              "minted\n");
  }
  {
    Shim shim({"PATH=/usr/bin:/bin"});
    EXPECT_EQ(shim.child().WaitFor(30s), 2);
    EXPECT_EQ(shim.child().err(),
              "rorara mcp: KEVRO_MCP_TOKEN is not set; this command is started by the daemon for "
              "an agent session\n");
  }
  {
    Shim shim(ShimEnv(), {"x"});
    EXPECT_EQ(shim.child().WaitFor(30s), 1);
    EXPECT_EQ(shim.child().err(), "rorara mcp: takes no arguments, got \"x\"\n");
  }
}

// The first "node" on PATH, or empty.
std::string NodeBinary() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (!d.empty() && ::access((d + "/node").c_str(), X_OK) == 0) return d + "/node";
  }
  return "";
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' for stopped, ...), or 0.
char ProcessState(pid_t pid) {
  std::string stat = daemontest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The MCP SDK's own client against `rorara mcp`: initialize, tools/list and tools/call, and a
// cancelled call that must never be answered (the daemon is stopped while it waits).
TEST_F(McpShimTest, StockSdkClient) {
  const std::string conformance = std::string(RORARA_SOURCE_DIR) + "/conformance";
  const std::string node = NodeBinary();
  if (node.empty() || !fs::exists(conformance + "/node_modules/@modelcontextprotocol/sdk")) {
    GTEST_SKIP() << "node or @modelcontextprotocol/sdk is not installed; install them with: npm "
                    "ci --prefix conformance";
  }
  CreatePane();
  std::vector<std::string> env = ShimEnv();
  env[0] = "PATH=" + fs::path(node).parent_path().string() + ":/usr/bin:/bin";
  daemontest::Child sdk({node, conformance + "/mcp_sdk_client.mjs", RORARA_BINARY}, env, true);
  ASSERT_TRUE(sdk.WaitForOut("\"step\":\"listed\"", 60s)) << sdk.out() << sdk.err();
  std::string listed = sdk.out();
  std::cout << "MCP SDK: " << listed;
  EXPECT_EQ(Field(listed, {"server", "name"}), "kevro") << listed;
  EXPECT_EQ(Field(listed, {"capabilities", "tools", "listChanged"}), "true");
  EXPECT_EQ(Field(listed, {"tools"}),
            R"(["kevro_diagnostics","session_watch_status","message_pin","ssh_list_hosts",)"
            R"("ssh_run","keepass_status","keepass_ls","keepass_save_test_credential",)"
            R"("keepass_import_secret_file","terminal_list",)"
            R"("terminal_open","terminal_read","terminal_send","terminal_handoff",)"
            R"("terminal_takeover","terminal_type_secret","terminal_close","session_spawn",)"
            R"("session_complete","artifact_publish"])");
  EXPECT_EQ(Field(listed, {"schemas_are_objects"}), "true");
  EXPECT_EQ(Field(listed, {"diagnostics_is_error"}), "false");
  EXPECT_EQ(Field(listed, {"diagnostics_pane"}), pane_);

  d_->child().Signal(SIGSTOP);
  // kill returns before every thread of the daemon has stopped.
  ASSERT_TRUE(WaitFor([&] { return ProcessState(d_->child().pid()) == 'T'; }));
  ASSERT_TRUE(sdk.WriteIn("go\n"));
  bool cancelled = sdk.WaitForOut("\"step\":\"cancel\"", 60s);
  d_->child().Signal(SIGCONT);
  ASSERT_TRUE(cancelled) << sdk.out() << sdk.err();
  ASSERT_TRUE(sdk.WriteIn("resumed\n"));
  ASSERT_TRUE(sdk.WaitForOut("\"step\":\"done\"", 60s)) << sdk.out() << sdk.err();
  std::cout << sdk.out();
  std::istringstream lines(sdk.out());
  std::string cancel, done;
  for (std::string l; std::getline(lines, l);) {
    if (Field(l, {"step"}) == "cancel") cancel = l;
    if (Field(l, {"step"}) == "done") done = l;
  }
  EXPECT_TRUE(Field(cancel, {"outcome"}).starts_with("rejected")) << cancel;
  // No answer for the cancelled call reached the client, even after the daemon answered it.
  EXPECT_EQ(Field(done, {"errors"}), "[]") << done;
  EXPECT_EQ(sdk.WaitFor(30s), 0) << sdk.err();
}

// The real Codex CLI, given the pane's server the way a Codex pane's overrides give it,
// starts `rorara mcp` and lists it as ready with its tools; this needs no sign-in.
TEST_F(McpShimTest, RealCodexStartsTheServer) {
  const std::string conformance = std::string(RORARA_SOURCE_DIR) + "/conformance";
  const std::string codex = conformance + "/node_modules/.bin/codex";
  const std::string node = NodeBinary();
  if (node.empty() || !fs::exists(codex)) {
    GTEST_SKIP() << "node or the codex CLI is not installed; install them with: npm ci --prefix "
                    "conformance";
  }
  CreatePane();
  std::string file = daemontest::ReadFile(config_);
  auto env_of = [&](const char* key) { return Field(file, {"mcpServers", "kevro", "env", key}); };
  fs::create_directories(dir_.path() + "/codex-home");
  daemontest::Child cli(
      {codex, "app-server", "-c", "mcp_servers.kevro.command=" + Quoted(RORARA_BINARY), "-c",
       R"(mcp_servers.kevro.args=["mcp"])", "-c",
       "mcp_servers.kevro.env.KEVRO_MCP_TOKEN=" + Quoted(env_of("KEVRO_MCP_TOKEN")), "-c",
       "mcp_servers.kevro.env.KEVRO_MCP_ADDR=" + Quoted(env_of("KEVRO_MCP_ADDR"))},
      {"PATH=" + fs::path(node).parent_path().string() + ":/usr/bin:/bin", "HOME=" + dir_.path(),
       "CODEX_HOME=" + dir_.path() + "/codex-home"},
      true);
  ASSERT_TRUE(cli.WriteIn(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"rorara-conformance","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"cwd":)" +
      Quoted(dir_.path() + "/work") +
      "}}\n"
      R"({"jsonrpc":"2.0","id":3,"method":"mcpServerStatus/list","params":{}})"
      "\n"));
  ASSERT_TRUE(cli.WaitForOut(R"("name":"kevro","status":"ready")", 90s)) << cli.out() << cli.err();
  ASSERT_TRUE(cli.WaitForOut(R"({"id":3,)", 30s)) << cli.err();
  std::string listed;
  std::istringstream lines(cli.out());
  for (std::string l; std::getline(lines, l);) {
    if (Field(l, {"id"}) == "3") listed = l;
  }
  std::string server = Field(listed, {"result", "data", "0"});
  EXPECT_EQ(Field(server, {"name"}), "kevro") << listed;
  EXPECT_EQ(Field(server, {"serverInfo", "name"}), "kevro");
  for (const char* tool : {"kevro_diagnostics", "session_watch_status", "message_pin"}) {
    EXPECT_EQ(Field(server, {"tools", tool, "name"}), tool) << server;
  }
  std::cout << "real codex: kevro ready with "
            << Field(server, {"tools", "kevro_diagnostics", "name"}) << ", "
            << Field(server, {"tools", "session_watch_status", "name"}) << ", "
            << Field(server, {"tools", "message_pin", "name"}) << "\n";
}

// The real Claude Code CLI, given the pane's entry from its configuration file, connects to
// `rorara mcp` in its health check.
TEST_F(McpShimTest, RealClaudeConnects) {
  const std::string conformance = std::string(RORARA_SOURCE_DIR) + "/conformance";
  const std::string claude = conformance + "/node_modules/.bin/claude";
  const std::string node = NodeBinary();
  if (node.empty() || !fs::exists(claude)) {
    GTEST_SKIP() << "node or the claude CLI is not installed; install them with: npm ci --prefix "
                    "conformance";
  }
  CreatePane();
  std::string entry = Field(daemontest::ReadFile(config_), {"mcpServers", "kevro"});
  fs::create_directories(dir_.path() + "/claude-home");
  std::vector<std::string> env = {"PATH=" + fs::path(node).parent_path().string() + ":/usr/bin:/bin",
                                  "HOME=" + dir_.path() + "/claude-home"};
  daemontest::Child add({claude, "mcp", "add-json", "-s", "user", "kevro", entry}, env);
  ASSERT_EQ(add.WaitFor(60s), 0) << add.out() << add.err();
  daemontest::Child list({claude, "mcp", "list"}, env);
  ASSERT_EQ(list.WaitFor(90s), 0) << list.out() << list.err();
  std::cout << "real claude: " << list.out();
  EXPECT_NE(list.out().find("kevro: " + std::string(RORARA_BINARY) + " mcp - \u2714 Connected"),
            std::string::npos)
      << list.out();
}

}  // namespace
}  // namespace rorara::cmd
