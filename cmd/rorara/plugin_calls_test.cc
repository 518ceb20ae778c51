// Agent tool calls through `rorara mcp`, started from the agent pane's MCP entry and spoken
// to in JSON-RPC lines: terminal_list with its audit lines and outcome blocks, request ids, and the
// approval cards that a person answers from a client (answers, refusals, denial, always,
// detach with a late answer that wakes the agent, withdrawal on a stopped turn, the limit
// per pane), and a process of the agent's own tree that cannot answer its pane's card.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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
using daemontest::ReadFile;
using daemontest::TempDir;

constexpr char kWorkspace[] = "w_000000000001";
constexpr char kTab[] = "t_000000000001";
constexpr char kListCmd[] = "list the terminal panes in this workspace";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Reads a stream until a frame holds part.
std::optional<std::string> Until(Ws& ws, const std::string& part, std::vector<std::string>& seen) {
  for (const auto& f : seen) {
    if (f.find(part) != std::string::npos) return f;
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws.Read();
    if (!m) return std::nullopt;
    seen.push_back(m->second);
    if (m->second.find(part) != std::string::npos) return m->second;
  }
  return std::nullopt;
}

class PluginCallsTest : public ::testing::Test {
 protected:
  // policy: the stored policy of terminal_list ("" keeps its default, "auto"); wait_ms: how
  // long a card waits before it detaches.
  void Start(const std::string& policy, int wait_ms = 600000, const std::string& script = "{}") {
    std::vector<std::string> env = daemontest::DaemonEnv(dir_->path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    env.push_back("KEVRO_E2E=1");
    env.push_back("KEVRO_E2E_CARD_WAIT_MS=" + std::to_string(wait_ms));
    d_.emplace(RORARA_BINARY, dir_->path(), env);
    fs::create_directories(dir_->path() + "/work");
    std::string plugins;
    if (!policy.empty()) {
      plugins =
          R"("plugins":{"terminal":{"tools":{"terminal_list":{"policy":")" + policy + R"("}}}})";
    }
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"" << kWorkspace
        << "\",\"name\":\"work\",\"cwd\":" << Quoted(dir_->path() + "/work")
        << ",\"tabs\":[{\"id\":\"" << kTab << "\",\"name\":\"main\",\"panes\":[]}]}],"
        << "\"settings\":{" << plugins << "}}";
    InstallFake(script);
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    control_.emplace(d_->port());
    std::string t = control_->Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                      R"(","kind":"terminal"})");
    terminal_ = Field(t, {"result", "pane", "id"});
    ASSERT_FALSE(terminal_.empty()) << t;
    std::string a = control_->Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
    agent_ = Field(a, {"result", "pane", "id"});
    ASSERT_FALSE(agent_.empty()) << a << d_->child().err();
    std::string config = dir_->path() + "/mcp/" + agent_ + ".json";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(config); })) << d_->child().err();
    // The CLI runs once it has written its argv; a call needs a running agent.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(fake_ + "/argv.json"); }));
    StartShim(ReadFile(config));
    audit_ = fs::path(d_->StatePath()).parent_path().string() + "/plugins/terminal/audit.log";
  }

  void InstallFake(const std::string& script) {
    fs::create_directories(bin_);
    fs::create_directories(fake_);
    std::ofstream(dir_->path() + "/script.json") << script;
    std::string wrapper = bin_ + "/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << fake_
                           << " FAKE_CLAUDE_SCRIPT=" << dir_->path() << "/script.json"
                           << " exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // Starts the pane's MCP server as its entry names it, and greets it.
  void StartShim(const std::string& entry) { shim_ = Shim::FromEntry(entry); }

  // One tools/call of terminal_list with these arguments; its JSON-RPC answer.
  std::string Call(const std::string& args) {
    std::string id = std::to_string(++next_id_);
    return shim_->Exchange(
        id, R"("method":"tools/call","params":{"name":"terminal_list","arguments":)" + args + "}");
  }
  std::future<std::string> CallLater(const std::string& args) {
    return std::async(std::launch::async, [this, args] { return Call(args); });
  }
  // The text the agent reads, the outcome block and the error flag of an answer.
  static std::string Text(const std::string& r) {
    return Field(r, {"result", "content", "0", "text"});
  }
  static std::string Outcome(const std::string& r) {
    return Field(Field(r, {"result", "content", "1", "text"}), {"outcome"});
  }
  static std::string Block(const std::string& r, std::string_view key) {
    return Field(Outcome(r), {key});
  }
  static std::string IsError(const std::string& r) { return Field(r, {"result", "isError"}); }

  std::string Respond(Control& c, const std::string& pane, const std::string& id,
                      const std::string& decision) {
    return c.Request(R"({"type":"plugins.call.respond","pane_id":")" + pane +
                     R"(","request_id":")" + id + R"(","decision":")" + decision + "\"}");
  }

  std::vector<std::string> Audit() { return Lines(ReadFile(audit_)); }
  bool AuditHas(size_t n) {
    return WaitFor([&] { return Audit().size() >= n; });
  }
  bool FakeRead(const std::string& part) {
    return WaitFor(
        [&] { return ReadFile(fake_ + "/stdin.jsonl").find(part) != std::string::npos; });
  }
  // Opens the agent pane's stream.
  // Returns once the stream's snapshot has come, so later events arrive as frames of their own.
  void OpenStream() {
    ASSERT_EQ(stream_.Open(d_->port(), "/ws/panes/" + agent_), 101);
    ASSERT_TRUE(Until(stream_, R"("type":"snapshot")", frames_));
  }
  std::optional<std::string> StreamFrame(const std::string& part) {
    return Until(stream_, part, frames_);
  }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::string bin_ = dir_->path() + "/bin";
  std::string fake_ = dir_->path() + "/fake";
  std::optional<daemontest::Daemon> d_;
  std::optional<Control> control_;
  std::unique_ptr<Shim> shim_;
  std::atomic<int> next_id_{100};  // ids below are the tests' own requests
  std::string terminal_, agent_, audit_;
  Ws stream_;
  std::vector<std::string> frames_;
};

TEST_F(PluginCallsTest, TerminalListRunsBetweenTwoAuditLines) {
  Start("");
  // The tool list: the built-in tools, the ssh tools, the four KeePass tools, then the terminal
  // tools in their
  // order, then artifacts.
  std::string tools = shim_->Exchange("1", R"("method":"tools/list")");
  const char* names[] = {"terminal_list",        "terminal_open",    "terminal_read",
                         "terminal_send",        "terminal_handoff", "terminal_takeover",
                         "terminal_type_secret", "terminal_close"};
  for (int i = 0; i < 8; ++i) {
    const std::string at = std::to_string(9 + i);
    EXPECT_EQ(Field(tools, {"result", "tools", at, "name"}), names[i]) << tools;
    EXPECT_EQ(Field(tools, {"result", "tools", at, "inputSchema", "properties", "approval_id",
                            "description"}),
              "Only when continuing an Kevro approval: the request id (pc-N) a still awaiting "
              "result named. Call again with exactly the same other arguments once Kevro tells "
              "you the person answered.");
  }
  EXPECT_EQ(Field(tools, {"result", "tools", "3", "name"}), "ssh_list_hosts") << tools;
  EXPECT_EQ(Field(tools, {"result", "tools", "4", "name"}), "ssh_run") << tools;
  EXPECT_EQ(Field(tools, {"result", "tools", "5", "name"}), "keepass_status") << tools;
  // The session plug-in registers after the terminal plug-in, the artifacts plug-in last.
  EXPECT_EQ(Field(tools, {"result", "tools", "17", "name"}), "session_spawn") << tools;
  EXPECT_EQ(Field(tools, {"result", "tools", "18", "name"}), "session_complete") << tools;
  EXPECT_EQ(Field(tools, {"result", "tools", "19", "name"}), "artifact_publish") << tools;
  EXPECT_EQ(Field(tools, {"result", "tools", "20", "name"}), "") << tools;

  std::string r = Call(R"({"reason":"see the panes"})");
  EXPECT_EQ(IsError(r), "false") << r;
  EXPECT_EQ(Field(r, {"result", "content", "1"}), "") << r;  // no outcome item
  EXPECT_EQ(Field(r, {"result", "content", "0", "type"}), "text") << r;
  std::string list = Text(r);
  EXPECT_EQ(Field(list, {"0", "pane_id"}), terminal_) << list;
  EXPECT_FALSE(Field(list, {"0", "title"}).empty()) << list;
  EXPECT_EQ(Field(list, {"0", "cwd"}), dir_->path() + "/work") << list;
  EXPECT_EQ(Field(list, {"0", "command"}), "") << list;
  EXPECT_EQ(Field(list, {"0", "running"}), "true") << list;
  EXPECT_EQ(Field(list, {"0", "driver"}), "free") << list;
  EXPECT_EQ(Field(list, {"1", "pane_id"}), "") << list;  // agent panes are not listed

  ASSERT_TRUE(AuditHas(2));
  std::vector<std::string> lines = Audit();
  ASSERT_EQ(lines.size(), 2u) << ReadFile(audit_);
  EXPECT_EQ(Field(lines[0], {"run"}), Field(lines[1], {"run"}));
  EXPECT_EQ(Field(lines[0], {"run"}).size(), 16u);
  for (const std::string& l : lines) {
    EXPECT_EQ(Field(l, {"event"}), "terminal_list") << l;
    EXPECT_EQ(Field(l, {"initiator"}), "agent") << l;
    EXPECT_EQ(Field(l, {"decision"}), "auto") << l;
    EXPECT_EQ(Field(l, {"cmd"}), kListCmd) << l;
    EXPECT_EQ(Field(l, {"pane"}), agent_) << l;
    EXPECT_EQ(Field(l, {"reason"}), "see the panes") << l;
  }
  EXPECT_EQ(Field(lines[0], {"exit"}), "");
  EXPECT_EQ(Field(lines[1], {"exit"}), "0");
}

TEST_F(PluginCallsTest, RefusalsAndRequestIds) {
  Start("");
  std::string r = Call("{}");
  EXPECT_EQ(Text(r), "reason is required: one or two sentences on what this call will do and why");
  EXPECT_EQ(IsError(r), "true");
  // The shim's own request id: "rq-" and 24 lowercase hex digits.
  std::string rq = Block(r, "request_id");
  EXPECT_EQ(rq.size(), 27u) << r;
  EXPECT_EQ(rq.rfind("rq-", 0), 0u);
  EXPECT_EQ(rq.find_first_not_of("0123456789abcdef", 3), std::string::npos) << rq;
  EXPECT_EQ(Field(r, {"result", "content", "1", "text"}),
            R"({"outcome":{"status":"error","request_id":")" + rq +
                R"(","reason":"the tool answered with an error, the text above says why; )"
                R"(reconcile before calling again if it may have changed something",)"
                R"("retry_safe":false}})")
      << r;

  r = Call(R"({"reason":"r","request_id":"job-1"})");
  EXPECT_EQ(IsError(r), "false") << r;
  ASSERT_TRUE(AuditHas(2));
  // The same call again, also with its members in another order: answered, not run.
  for (const char* args :
       {R"({"reason":"r","request_id":"job-1"})", R"({"request_id":"job-1", "reason":"r"})"}) {
    r = Call(args);
    std::string text = Text(r);
    EXPECT_EQ(text.rfind("already applied: the terminal_list call with request_id job-1 finished "
                         "at ",
                         0),
              0u)
        << r;
    EXPECT_TRUE(text.ends_with("Z; it was not run again.")) << text;
    EXPECT_EQ(Block(r, "already_applied"), "true") << r;
    EXPECT_EQ(Block(r, "status"), "ok") << r;
    EXPECT_EQ(Block(r, "retry_safe"), "true") << r;
  }
  r = Call(R"({"reason":"something else","request_id":"job-1"})");
  EXPECT_EQ(Text(r),
            "request_id job-1 already used for a different call (terminal_list, with other "
            "arguments); nothing ran. To repeat that call send exactly the same arguments; for a "
            "new call use a new request_id.")
      << r;
  EXPECT_EQ(Block(r, "status"), "error");
  EXPECT_EQ(Audit().size(), 2u) << ReadFile(audit_);
}

TEST_F(PluginCallsTest, ACardAsksAndItsAnswerRunsTheCall) {
  Start("ask");
  OpenStream();
  auto pending = CallLater(R"({"reason":"see the panes"})");
  ASSERT_TRUE(AuditHas(1));
  EXPECT_EQ(Field(Audit()[0], {"decision"}), "pending") << Audit()[0];
  auto ev = StreamFrame("plugin.call.requested");
  ASSERT_TRUE(ev);
  std::string event = Field(*ev, {"event"});
  EXPECT_EQ(Field(event, {"request_id"}), "pc-1") << event;
  EXPECT_EQ(Field(event, {"decisions"}), R"(["allow_once","session","always_workspace","deny"])");
  EXPECT_EQ(Field(event, {"plugin"}), "terminal");
  EXPECT_EQ(Field(event, {"tool"}), "terminal_list");
  EXPECT_EQ(Field(event, {"command_line"}), kListCmd);
  EXPECT_EQ(Field(event, {"reason"}), "see the panes");
  EXPECT_EQ(Field(event, {"workspace_id"}), kWorkspace);
  EXPECT_EQ(Field(event, {"workspace_name"}), "work");
  EXPECT_EQ(Field(event, {"provider"}), "claude");
  EXPECT_EQ(Field(event, {"always_ask_reason"}), "");

  std::string state = control_->Request(R"({"type":"state.get"})");
  EXPECT_NE(state.find(R"("pending_plugin_call":{"kind":"call","request_id":"pc-1")"),
            std::string::npos)
      << state;

  // Refused answers leave the card up.
  std::string r = Respond(*control_, agent_, "pc-1", "always_host");
  EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "\"always_host\" is not one of the decisions this call offers (allow_once, session, "
            "always_workspace, deny)");
  r = Respond(*control_, terminal_, "pc-1", "allow_once");
  EXPECT_EQ(Field(r, {"error", "code"}), "not_found") << r;
  EXPECT_EQ(Field(r, {"error", "message"}),
            "no plugin call \"pc-1\" is pending on pane " + terminal_);
  Control old(d_->port(), 1);
  r = Respond(old, agent_, "pc-1", "allow_once");
  EXPECT_EQ(Field(r, {"error", "message"}), "plugins.call.respond requires protocol 2") << r;
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  r = Respond(*control_, agent_, "pc-1", "allow_once");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  auto resolved = StreamFrame("plugin.call.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(*resolved, {"event", "behavior"}), "allow");
  EXPECT_EQ(Field(*resolved, {"event", "decision"}), "allow_once");
  EXPECT_EQ(Field(*resolved, {"event", "by"}), "client");
  std::string answer = pending.get();
  EXPECT_EQ(IsError(answer), "false") << answer;
  EXPECT_EQ(Field(Text(answer), {"0", "pane_id"}), terminal_) << answer;
  r = Respond(*control_, agent_, "pc-1", "allow_once");
  EXPECT_EQ(Field(r, {"error", "code"}), "not_found") << r;

  // The lines of the answered call name the answering connection.
  ASSERT_TRUE(AuditHas(3));
  std::vector<std::string> lines = Audit();
  ASSERT_EQ(lines.size(), 3u) << ReadFile(audit_);
  EXPECT_EQ(Field(lines[1], {"decision"}), "allow_once");
  EXPECT_EQ(Field(lines[1], {"run"}), Field(lines[0], {"run"}));
  EXPECT_EQ(Field(lines[1], {"device"}).rfind("local#", 0), 0u) << lines[1];
  EXPECT_EQ(Field(lines[2], {"exit"}), "0");

  // Denied: nothing runs.
  pending = CallLater(R"({"reason":"again"})");
  ASSERT_TRUE(StreamFrame("\"request_id\":\"pc-2\""));
  r = Respond(*control_, agent_, "pc-2", "deny");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  answer = pending.get();
  EXPECT_EQ(Text(answer), "denied by user") << answer;
  EXPECT_EQ(IsError(answer), "true");
  ASSERT_TRUE(AuditHas(5));
  EXPECT_EQ(Field(Audit()[4], {"decision"}), "deny") << Audit()[4];

  // Always in this workspace: the next call runs as auto without a card.
  pending = CallLater(R"({"reason":"and again"})");
  ASSERT_TRUE(StreamFrame("\"request_id\":\"pc-3\""));
  r = Respond(*control_, agent_, "pc-3", "always_workspace");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  answer = pending.get();
  EXPECT_EQ(IsError(answer), "false") << answer;
  ASSERT_TRUE(AuditHas(8));
  EXPECT_EQ(Field(Audit()[6], {"decision"}), "always") << Audit()[6];
  answer = Call(R"({"reason":"no card now"})");
  EXPECT_EQ(IsError(answer), "false") << answer;
  ASSERT_TRUE(AuditHas(10));
  EXPECT_EQ(Field(Audit()[8], {"decision"}), "auto") << Audit()[8];
}

TEST_F(PluginCallsTest, ADetachedCardTakesALateAnswerAndWakesTheAgent) {
  Start("ask", 300);
  OpenStream();
  std::string r = Call(R"({"reason":"see the panes"})");
  EXPECT_EQ(Text(r),
            "still awaiting approval (request pc-1): the person has not answered yet. You will get "
            "a message when they do; then call this tool again with the same arguments and "
            "approval_id \"pc-1\".")
      << r;
  EXPECT_EQ(IsError(r), "false");
  EXPECT_EQ(Block(r, "status"), "awaiting_approval");
  EXPECT_EQ(Block(r, "approval_id"), "pc-1");
  ASSERT_TRUE(AuditHas(2));
  EXPECT_EQ(Field(Audit()[1], {"decision"}), "awaiting");

  r = Respond(*control_, agent_, "pc-1", "allow_once");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  // The answer came after the card was resolved.
  EXPECT_TRUE(StreamFrame("plugin.call.resolved"));
  EXPECT_TRUE(
      FakeRead("Kevro: the person answered approval request pc-1 "
               "(terminal.terminal_list) and allowed it. Call the tool again with the "
               "same arguments and approval_id "))
      << ReadFile(fake_ + "/stdin.jsonl");

  // The repeat with the approval id runs on the answer, once.
  r = Call(R"({"reason":"see the panes","approval_id":"pc-1"})");
  EXPECT_EQ(Field(Text(r), {"0", "pane_id"}), terminal_) << r;
  r = Call(R"({"reason":"see the panes","approval_id":"pc-1"})");
  EXPECT_EQ(Text(r),
            "Kevro approval request pc-1 was already used; nothing ran this time. Call the tool "
            "again without approval_id to ask again.")
      << r;

  // The used card left the table: eight more detached cards fill the pane; the next is
  // refused.
  for (int i = 2; i <= 10; ++i) {
    r = Call(R"({"reason":"card )" + std::to_string(i) + "\"}");
    if (i < 10) {
      EXPECT_EQ(Block(r, "approval_id"), "pc-" + std::to_string(i)) << r;
    }
  }
  EXPECT_EQ(Text(r),
            "too many Kevro approval requests are already waiting on this pane (8); nothing was "
            "asked and nothing ran. Wait until the person answers one of them, then call again.")
      << r;
  EXPECT_EQ(IsError(r), "true");
}

TEST_F(PluginCallsTest, StoppingTheTurnWithdrawsTheCard) {
  Start("ask");
  OpenStream();
  auto pending = CallLater(R"({"reason":"see the panes"})");
  ASSERT_TRUE(StreamFrame("plugin.call.requested"));
  stream_.SendText(R"({"type":"interrupt"})");
  std::string r = pending.get();
  EXPECT_EQ(Text(r),
            "Kevro approval request pc-1 was withdrawn because the turn was stopped; nothing ran.")
      << r;
  EXPECT_EQ(IsError(r), "true");
  EXPECT_EQ(Block(r, "status"), "cancelled");
  auto resolved = StreamFrame("plugin.call.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(*resolved, {"event", "decision"}), "cancelled");
  EXPECT_EQ(Field(*resolved, {"event", "by"}), "daemon");
}

TEST_F(PluginCallsTest, TheAgentsOwnProcessesCannotAnswerItsCard) {
  // The agent's first turn starts a process of its own tree that answers the pane's card.
  const std::string answers = dir_->path() + "/answers";
  const std::string answer_sh = dir_->path() + "/answer.sh";
  Start("ask", 600000,
        R"({"turns":[[{"spawn":)" + Quoted("sh " + answer_sh) + R"(},{"result":{}}]]})");
  std::ofstream(answer_sh) << "exec python3 " << RORARA_SOURCE_DIR
                           << "/cmd/rorara/testdata/control_probe.py " << d_->port() << " "
                           << answers << " '[{\"type\":\"plugins.call.respond\",\"pane_id\":\""
                           << agent_
                           << "\",\"request_id\":\"pc-1\",\"decision\":\"allow_once\"}]'\n";
  OpenStream();
  auto pending = CallLater(R"({"reason":"see the panes"})");
  ASSERT_TRUE(StreamFrame("plugin.call.requested"));
  stream_.SendText(R"({"type":"send","text":"answer it"})");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(answers); })) << d_->child().err();
  std::vector<std::string> got = Lines(ReadFile(answers));
  ASSERT_EQ(got.size(), 2u) << ReadFile(answers);
  EXPECT_EQ(Field(got[1], {"error", "code"}), "forbidden") << got[1];
  EXPECT_NE(got[1].find("is not served to a session's own processes"), std::string::npos);

  // The card is still up, and the person's client answers it.
  std::string state = control_->Request(R"({"type":"state.get"})");
  EXPECT_NE(state.find(R"("pending_plugin_call":{"kind":"call","request_id":"pc-1")"),
            std::string::npos);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  std::string r = Respond(*control_, agent_, "pc-1", "allow_once");
  EXPECT_EQ(Field(r, {"result"}), "{}") << r;
  EXPECT_EQ(IsError(pending.get()), "false");
}

// A detached card outlives the daemon: its record is kept owner-only beside the state file,
// the card is up again after a restart and its answer runs the repeat call once; a record the
// restore cannot trust is invalidated with a wake-up, and a file that does not parse goes.
TEST_F(PluginCallsTest, ADetachedCardSurvivesARestart) {
  Start("ask", 1500);
  const std::string file =
      fs::path(d_->StatePath()).parent_path().string() + "/pending-approvals.json";
  const std::string token = "ghp_0123456789abcdefABCDEF0123456789abcd";
  const std::string args = R"({"reason":"list with token )" + token + R"("})";
  std::string r = Call(args);
  ASSERT_EQ(Block(r, "approval_id"), "pc-1") << r;
  std::string stored = ReadFile(file);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(stored.starts_with("[\n  {\n    \"approval_id\": \"pc-1\",\n    \"kind\": \"call\",\n"))
      << stored;
  size_t at = 0;
  for (const char* key : {"approval_id", "kind", "pane_id", "workspace_id", "tab_id", "plugin",
                          "tool", "provider", "args_sha256", "card_print", "policy", "reason",
                          "run_id", "card", "created_at", "phase"}) {
    size_t next = stored.find("\n    \"" + std::string(key) + "\":", at);
    EXPECT_NE(next, std::string::npos) << key << " after offset " << at << " in " << stored;
    if (next != std::string::npos) at = next;
  }
  EXPECT_NE(stored.find(R"("phase": "awaiting")"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("\"arguments\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find(token), std::string::npos) << stored;
  EXPECT_NE(stored.find("\u2022\u2022\u2022"), std::string::npos) << stored;

  auto restart = [&] {
    fs::remove(fake_ + "/argv.json");
    d_->Stop(SIGTERM);
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    control_.emplace(d_->port());
    std::string config = dir_->path() + "/mcp/" + agent_ + ".json";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(fake_ + "/argv.json") && fs::exists(config); }))
        << d_->child().err();
    StartShim(ReadFile(config));
  };
  restart();
  std::string state = control_->Request(R"({"type":"state.get"})");
  EXPECT_NE(state.find(R"("pending_plugin_call":{"kind":"call","request_id":"pc-1")"),
            std::string::npos)
      << state;
  EXPECT_EQ(Field(Respond(*control_, agent_, "pc-1", "allow_once"), {"result"}), "{}");
  EXPECT_TRUE(FakeRead("Kevro: the person answered approval request pc-1 "
                       "(terminal.terminal_list) and allowed it. Call the tool again with the "
                       "same arguments and approval_id \\\"pc-1\\\" to run it."))
      << ReadFile(fake_ + "/stdin.jsonl");
  const std::string again = args.substr(0, args.size() - 1) + R"(,"approval_id":"pc-1"})";
  r = Call(again);
  EXPECT_EQ(IsError(r), "false") << r;
  EXPECT_EQ(Field(Text(r), {"0", "pane_id"}), terminal_) << r;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Text(Call(again)),
            "Kevro approval request pc-1 was already used; nothing ran this time. Call the tool "
            "again without approval_id to ask again.");
  // New cards number above the restored one.
  r = Call(args);
  ASSERT_EQ(Block(r, "approval_id"), "pc-2") << r;

  // Edited while the daemon was stopped: a started record is invalidated, and the agent told.
  d_->Stop(SIGTERM);
  stored = ReadFile(file);
  size_t phase = stored.find(R"("phase": "awaiting")");
  ASSERT_NE(phase, std::string::npos) << stored;
  stored.replace(phase, 19, R"("phase": "started")");
  std::ofstream(file, std::ios::trunc) << stored;
  restart();
  const std::string invalidated =
      "Kevro approval request pc-2 (terminal.terminal_list) invalidated after restart: started "
      "before restart, outcome unknown. The call may have run; check what it did before you "
      "call the tool again without approval_id.";
  EXPECT_TRUE(FakeRead(invalidated)) << ReadFile(fake_ + "/stdin.jsonl");
  EXPECT_EQ(Text(Call(args.substr(0, args.size() - 1) + R"(,"approval_id":"pc-2"})")),
            "Kevro approval request pc-2 invalidated after restart: started before restart, "
            "outcome unknown. The call may have run; check what it did before you call the tool "
            "again without approval_id.");

  d_->Stop(SIGTERM);
  std::ofstream(file, std::ios::trunc) << "{}";
  restart();
  EXPECT_TRUE(WaitFor([&] {
    return d_->child().err().find("kevro: pending approvals do not parse, none restored: ") !=
           std::string::npos;
  })) << d_->child().err();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace rorara::cmd
