// An agent drives terminal panes through `rorara mcp` started from its pane's MCP entry: it
// opens a pane beside itself,
// types into it and waits for the answer, reads the screen, and loses the pane when the
// person types into it or its shell exits.
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::TempDir;

constexpr char kTab[] = "t_000000000001";
constexpr char kOtherTab[] = "t_000000000002";

struct PaneAt {
  std::string tab;
  std::string pane;  // the pane record as raw JSON; empty when there is none
};

// Where a pane is in a state.get answer.
PaneAt FindPane(const std::string& frame, const std::string& pane_id) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return {};
  auto result = doc->root().Find("result");
  auto st = result ? result->Find("state") : std::nullopt;
  if (!st) return {};
  for (auto w : st->Find("workspaces")->items()) {
    for (auto t : w.Find("tabs")->items()) {
      for (auto p : t.Find("panes")->items()) {
        if (p.Find("id")->String() == pane_id) {
          return {std::string(t.Find("id")->String()), std::string(p.raw())};
        }
      }
    }
  }
  return {};
}

class TerminalToolsTest : public ::testing::Test {
 protected:
  virtual std::vector<std::pair<std::string, std::string>> Policies() {
    return {{"terminal_open", "auto"}, {"terminal_read", "auto"}, {"terminal_send", "auto"}};
  }
  void SetUp() override {
    fs::create_directories(dir_.path() + "/work");
    fs::create_directories(bin_);
    fs::create_directories(dir_.path() + "/fake");
    std::string policies;
    for (const auto& [tool, policy] : Policies()) {
      policies += std::string(policies.empty() ? "" : ",") + "\"" + tool + "\":{\"policy\":\"" +
                  policy + "\"}";
    }
    std::vector<std::string> env = daemontest::DaemonEnv(dir_.path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    env.push_back("SHELL=/bin/sh");
    d_.emplace(RORARA_BINARY, dir_.path(), env);
    std::string work = Quoted(dir_.path() + "/work");
    std::ofstream(d_->StatePath())
        << R"({"version":1,"workspaces":[)"
        << R"({"id":"w_000000000001","name":"work","cwd":)" << work << R"(,"tabs":[{"id":")" << kTab
        << R"(","name":"main","panes":[]}]},)"
        << R"({"id":"w_000000000002","name":"other","cwd":)" << work << R"(,"tabs":[{"id":")"
        << kOtherTab << R"(","name":"main","panes":[]}]}],)"
        << R"("settings":{"plugins":{"terminal":{"tools":{)" << policies << "}}}}}";
    std::ofstream(dir_.path() + "/script.json") << "{}";
    std::string wrapper = bin_ + "/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << dir_.path()
                           << "/fake FAKE_CLAUDE_SCRIPT=" << dir_.path() << "/script.json"
                           << " exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    c_.emplace(d_->port());

    std::string r = c_->Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
    agent_ = Field(r, {"result", "pane", "id"});
    ASSERT_FALSE(agent_.empty()) << r;
    std::string config = dir_.path() + "/mcp/" + agent_ + ".json";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(config); })) << d_->child().err();
    // The CLI runs once it has written its argv; a call needs a running agent.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_.path() + "/fake/argv.json"); }));
    shim_ = Shim::FromEntry(daemontest::ReadFile(config));
  }

  // The JSON-RPC answer of one tools/call, with the reason every call carries.
  std::string Call(const std::string& tool, const std::string& args) {
    std::string with_reason =
        args == "{}" ? R"({"reason":"r"})" : R"({"reason":"r",)" + args.substr(1);
    return shim_->Exchange(std::to_string(++next_id_),
                           R"("method":"tools/call","params":{"name":")" + tool +
                               R"(","arguments":)" + with_reason + "}");
  }
  // The text the agent reads, its error flag and its outcome block.
  static std::string Content(const std::string& r) {
    return Field(r, {"result", "content", "0", "text"});
  }
  static std::string IsError(const std::string& r) { return Field(r, {"result", "isError"}); }
  static std::string Execution(const std::string& r, std::string_view key) {
    return Field(Field(r, {"result", "content", "1", "text"}), {"outcome", "execution", key});
  }
  std::string Open(const std::string& args) {
    std::string r = Call("terminal_open", args);
    std::string id = Field(Content(r), {"pane_id"});
    EXPECT_EQ(id.substr(0, 2), "p_") << r;
    return id;
  }
  PaneAt Pane(const std::string& id) {
    return FindPane(c_->Request(R"({"type":"state.get"})"), id);
  }
  bool WaitPaneField(const std::string& id, std::initializer_list<std::string_view> path,
                     const std::string& want) {
    return WaitFor([&] { return Field(Pane(id).pane, path) == want; });
  }

  TempDir dir_;
  std::string bin_ = dir_.path() + "/bin";
  Ws stream_;
  std::vector<std::string> frames_;
  // The agent's stream, read until a frame holds part.
  std::string Frame(const std::string& part) {
    for (const auto& f : frames_) {
      if (f.find(part) != std::string::npos) return f;
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = stream_.Read();
      if (!m) return "";
      frames_.push_back(m->second);
      if (m->second.find(part) != std::string::npos) return m->second;
    }
    return "";
  }
  std::string Respond(const std::string& id, const std::string& decision) {
    return c_->Request(R"({"type":"plugins.call.respond","pane_id":")" + agent_ +
                       R"(","request_id":")" + id + R"(","decision":")" + decision + "\"}");
  }
  std::optional<daemontest::Daemon> d_;
  std::optional<Control> c_;
  std::unique_ptr<Shim> shim_;
  int next_id_ = 0;
  std::string agent_;
};

TEST_F(TerminalToolsTest, OpenSendAndRead) {
  std::string build = Open(R"({"command":"sleep 300","title":"build"})");
  PaneAt at = Pane(build);
  EXPECT_EQ(at.tab, kTab);
  EXPECT_EQ(Field(at.pane, {"opened_by"}), agent_) << at.pane;
  EXPECT_EQ(Field(at.pane, {"title"}), "build");
  EXPECT_EQ(Field(at.pane, {"command"}),
            R"(["/bin/sh","-c","sleep 300; exec \"${SHELL:-/bin/sh}\" -l"])");
  EXPECT_EQ(Field(at.pane, {"driver", "state"}), "agent");
  std::string list = Content(Call("terminal_list", "{}"));
  EXPECT_NE(list.find(R"("command":"sleep 300","running":true,"driver":"you")"), std::string::npos)
      << list;

  // Typing into the sleeping pane only echoes; the wait ends once the output is quiet.
  std::string quiet = Content(Call(
      "terminal_send", R"({"pane_id":")" + build + R"(","text":"x","enter":false,"idle_ms":300})"));
  EXPECT_EQ(Field(quiet, {"matched"}), "false") << quiet << build;
  EXPECT_EQ(Field(quiet, {"timed_out"}), "false");
  EXPECT_EQ(Field(quiet, {"exited"}), "false");
  EXPECT_EQ(Field(quiet, {"cancelled"}), "false");

  std::string shell = Open("{}");
  std::string r = Call("terminal_send", R"x({"pane_id":")x" + shell +
                                            R"x(","text":"echo $((6*7))","wait_for":"42"})x");
  std::string sent = Content(r);
  EXPECT_EQ(IsError(r), "false") << r;
  EXPECT_EQ(Field(sent, {"matched"}), "true") << sent;
  EXPECT_EQ(Field(sent, {"timed_out"}), "false");
  EXPECT_EQ(Field(sent, {"exited"}), "false");
  EXPECT_EQ(Field(sent, {"cancelled"}), "false");
  EXPECT_NE(Field(sent, {"output"}).find("echo $((6*7))"), std::string::npos) << sent;
  EXPECT_NE(Field(sent, {"output"}).find("42"), std::string::npos) << sent;

  std::string read =
      Content(Call("terminal_read", R"({"pane_id":")" + shell + R"(","what":"lines","lines":5})"));
  EXPECT_NE(Field(read, {"text"}).find("42"), std::string::npos) << read;
  EXPECT_EQ(Field(read, {"cols"}), "80");
  EXPECT_EQ(Field(read, {"rows"}), "24");
  EXPECT_FALSE(Field(read, {"cursor", "x"}).empty()) << read;
  EXPECT_FALSE(Field(read, {"cursor", "y"}).empty());
  EXPECT_EQ(Field(read, {"alt_screen"}), "false");
  EXPECT_EQ(Field(read, {"exited"}), "false");
  EXPECT_EQ(Field(read, {"exit_code"}), "null");
  r = Call("terminal_read", R"({"pane_id":")" + shell + R"(","what":"lines","lines":1000})");
  EXPECT_EQ(IsError(r), "false") << r;
  r = Call("terminal_read", R"({"pane_id":")" + shell + R"(","what":"LINES"})");
  EXPECT_EQ(IsError(r), "true") << r;
  EXPECT_EQ(Content(r), R"(what must be "screen" or "lines")");

  // A full-screen program reads back as its rendered screen.
  Call("terminal_send", R"({"pane_id":")" + shell + R"(","text":"vi -u NONE","idle_ms":500})");
  ASSERT_TRUE(WaitFor([&] {
    std::string screen = Content(Call("terminal_read", R"({"pane_id":")" + shell + R"("})"));
    return Field(screen, {"alt_screen"}) == "true" &&
           Field(screen, {"text"}).find("\n~\n~") != std::string::npos;
  })) << Content(Call("terminal_read", R"({"pane_id":")" + shell + R"("})"));
  Call("terminal_send",
       R"({"pane_id":")" + shell + R"(","keys":["Escape"],"text":":q!","idle_ms":300})");
}

TEST_F(TerminalToolsTest, RefusalsSayWhatRan) {
  std::string r = Call("terminal_open", R"({"cwd":"src"})");
  EXPECT_EQ(IsError(r), "true") << r;
  EXPECT_EQ(Content(r), "cwd must be an absolute path");
  EXPECT_EQ(Execution(r, "phase"), "refused") << r;
  EXPECT_EQ(Execution(r, "started"), "no");
  EXPECT_EQ(Execution(r, "ended"), "no");
  EXPECT_EQ(Execution(r, "next"),
            "give cwd as an absolute path on this machine, or leave it out to open in your own "
            "working directory");

  std::string shell = Open("{}");
  r = Call("terminal_send", R"({"pane_id":")" + shell + R"(","keys":["F13"]})");
  EXPECT_EQ(Content(r),
            "unknown key \"F13\" (use Enter, Tab, Escape, Backspace, Up, Down, Left, Right, "
            "Home, End, PageUp, PageDown, C-a to C-z or F1 to F12)")
      << r;
  r = Call("terminal_send", R"({"pane_id":")" + shell + R"("})");
  EXPECT_EQ(Content(r), "give text, keys or both") << r;

  r = c_->Request(R"({"type":"pane.create","tab_id":")" + std::string(kOtherTab) +
                  R"(","kind":"terminal"})");
  std::string theirs = Field(r, {"result", "pane", "id"});
  ASSERT_FALSE(theirs.empty()) << r;
  for (const char* tool : {"terminal_read", "terminal_send"}) {
    r = Call(tool, R"({"pane_id":")" + theirs + R"(","text":"ls"})");
    EXPECT_EQ(Content(r), "no terminal pane " + theirs) << r;
  }

  // The person types into the pane: it is theirs until they hand it back.
  Ws person;
  ASSERT_EQ(person.Open(d_->port(), "/ws/panes/" + shell), 101);
  person.SendBinary("echo mine\r");
  ASSERT_TRUE(WaitPaneField(shell, {"driver", "state"}, "human"));
  r = Call("terminal_send", R"({"pane_id":")" + shell + R"(","text":"ls"})");
  EXPECT_EQ(Content(r),
            "the person has taken over this terminal; do not reclaim it unless they ask you to, "
            "then call terminal_takeover")
      << r;
  r = c_->Request(R"({"type":"pane.handback","pane_id":")" + shell + R"("})");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  EXPECT_EQ(Field(Pane(shell).pane, {"driver", "state"}), "agent");

  // The shell exits nonzero: the pane stays and refuses typing.
  r = Call("terminal_send", R"({"pane_id":")" + shell + R"(","text":"exit 3"})");
  EXPECT_EQ(IsError(r), "false") << r;
  ASSERT_TRUE(WaitPaneField(shell, {"status"}, "exited"));
  r = Call("terminal_send", R"({"pane_id":")" + shell + R"(","text":"ls"})");
  EXPECT_EQ(Content(r), "the process has exited") << r;
  std::string read = Content(Call("terminal_read", R"({"pane_id":")" + shell + R"("})"));
  EXPECT_EQ(Field(read, {"exited"}), "true") << read;
  EXPECT_EQ(Field(read, {"exit_code"}), "3");
}

// terminal_open keeps the rules of pane.create and a pane rename: a cwd with a NUL byte
// (which would open in the folder before it) and an overlong title are refused before any
// pane opens, with the texts a client gets.
TEST_F(TerminalToolsTest, OpenRefusesWhatPaneCreationRefuses) {
  auto panes_in_tab = [&] {
    std::string st = c_->Request(R"({"type":"state.get"})");
    size_t n = 0;
    for (size_t i = 0; !Field(st, {"result", "state", "workspaces", "0", "tabs", "0", "panes",
                                   std::to_string(i), "id"})
                            .empty();
         ++i) {
      n = i + 1;
    }
    return n;
  };
  const size_t before = panes_in_tab();
  const std::string work = dir_.path() + "/work";
  const std::string nul_cwd = Quoted(work + std::string("\0/elsewhere", 11));
  struct Case {
    std::string args, text, next;
  } cases[] = {
      {R"({"command":"pwd","cwd":)" + nul_cwd + "}", "cwd must not contain a NUL byte",
       "remove the NUL byte from cwd"},
      {R"({"title":")" + std::string(10000, 'T') + R"("})", "title must be at most 200 characters",
       "give a title of at most 200 characters, or leave it out"},
  };
  for (const Case& tc : cases) {
    std::string r = Call("terminal_open", tc.args);
    EXPECT_EQ(IsError(r), "true") << r.substr(0, 300);
    EXPECT_EQ(Content(r), tc.text) << r.substr(0, 300);
    EXPECT_EQ(Execution(r, "phase"), "refused");
    EXPECT_EQ(Execution(r, "started"), "no");
    EXPECT_EQ(Execution(r, "next"), tc.next);
  }
  EXPECT_EQ(panes_in_tab(), before);

  // The same texts from the client's own requests.
  std::string r = c_->Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                              R"(","kind":"terminal","cwd":)" + nul_cwd + "}");
  EXPECT_EQ(Field(r, {"error", "code"}), "bad_request") << r;
  EXPECT_EQ(Field(r, {"error", "message"}), "cwd must not contain a NUL byte") << r;
  EXPECT_EQ(panes_in_tab(), before);
  r = c_->Request(R"({"type":"pane.rename","pane_id":")" + agent_ + R"(","title":")" +
                  std::string(10000, 'T') + R"("})");
  EXPECT_EQ(Field(r, {"error", "message"}), "title must be at most 200 characters") << r;

  // A title at the limit still names the pane.
  std::string id = Open(R"({"title":")" + std::string(200, 'T') + R"("})");
  EXPECT_EQ(Field(Pane(id).pane, {"title"}), std::string(200, 'T'));
}

TEST_F(TerminalToolsTest, AWaitThatNeverMatchesEndsAtItsLimit) {
  std::string shell = Open("{}");
  auto start = std::chrono::steady_clock::now();
  std::string r =
      Call("terminal_send", R"({"pane_id":")" + shell +
                                R"(","text":"true","wait_for":"never shown","timeout_s":2})");
  std::string sent = Content(r);
  EXPECT_EQ(Field(sent, {"timed_out"}), "true") << r;
  EXPECT_EQ(Field(sent, {"matched"}), "false") << r;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // The agent's next call is answered at once.
  r = Call("terminal_list", "{}");
  EXPECT_EQ(IsError(r), "false") << r;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(TerminalToolsTest, ClosingTheAgentFreesItsTerminals) {
  std::string shell = Open("{}");
  ASSERT_EQ(Field(Pane(shell).pane, {"driver", "agent_pane"}), agent_);
  std::string r = c_->Request(R"({"type":"pane.close","pane_id":")" + agent_ + R"("})");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  EXPECT_TRUE(WaitFor([&] {
    PaneAt at = Pane(shell);
    return !at.pane.empty() && Field(at.pane, {"driver"}).empty();
  })) << Pane(shell).pane;
}

// The keep-open wrapper keeps its exact suffix: a command ending in a comment swallows it,
// so the pane's process ends with the command.
TEST_F(TerminalToolsTest, ACommentSwallowsTheKeepOpenShell) {
  std::string id = Open(R"({"command":"false # done"})");
  EXPECT_TRUE(WaitFor([&] {
    PaneAt at = Pane(id);
    return Field(at.pane, {"status"}) == "exited" && Field(at.pane, {"exit_code"}) == "1";
  })) << Pane(id).pane;
}

// The person's shell is driven only after they allow it, is handed back and taken again, and
// the agent closes only its own idle terminals.
class TerminalHandoverTest : public TerminalToolsTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Policies() override {
    return {{"terminal_open", "auto"},     {"terminal_read", "ask"},  {"terminal_send", "ask"},
            {"terminal_takeover", "auto"}, {"terminal_close", "auto"}};
  }
  std::future<std::string> CallLater(const std::string& tool, const std::string& args) {
    return std::async(std::launch::async, [this, tool, args] { return Call(tool, args); });
  }
  std::string CloseOf(const std::string& id) {
    return Content(Call("terminal_close", R"({"pane_id":")" + id + R"("})"));
  }
};

TEST_F(TerminalHandoverTest, AskToDriveHandBackTakeBackAndClose) {
  std::string r = c_->Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                              R"(","kind":"terminal"})");
  const std::string s = Field(r, {"result", "pane", "id"});
  ASSERT_FALSE(s.empty()) << r;
  r = c_->Request(R"({"type":"pane.rename","pane_id":")" + s + R"(","title":"sh"})");
  ASSERT_EQ(Field(r, {"error"}), "") << r;
  ASSERT_EQ(stream_.Open(d_->port(), "/ws/panes/" + agent_), 101);
  const std::string on_s = R"({"pane_id":")" + s + R"("})";

  auto read = CallLater("terminal_read", on_s);
  std::string card = Frame(R"("type":"plugin.call.requested")");
  ASSERT_FALSE(card.empty());
  EXPECT_NE(card.find(R"("command_line":"Claude wants to drive sh")"), std::string::npos) << card;
  EXPECT_NE(card.find(R"("decisions":["allow_once","deny"])"), std::string::npos) << card;
  EXPECT_NE(card.find(R"("always_ask_reason":"The pane is handed over once; later ordinary calls on that pane run without a card.")"),
            std::string::npos)
      << card;
  EXPECT_NE(card.find(R"("target_pane":")" + s + "\""), std::string::npos) << card;
  EXPECT_NE(card.find(R"({"label":"Command","value":"shell"})"), std::string::npos) << card;
  EXPECT_NE(card.find(R"({"label":"Pane","value":"sh"})"), std::string::npos) << card;
  EXPECT_EQ(Field(Respond("pc-1", "allow_once"), {"result"}), "{}");
  r = read.get();
  EXPECT_EQ(IsError(r), "false") << r;
  EXPECT_NE(Content(Call("terminal_list", "{}")).find(R"("driver":"you")"), std::string::npos);
  // Driven now: its sends run without a card though their policy asks.
  r = Call("terminal_send", R"({"pane_id":")" + s + R"(","text":"echo driven","idle_ms":200})");
  EXPECT_EQ(IsError(r), "false") << r;

  // The person takes it: typing is refused, reading goes on, taking it back always asks.
  EXPECT_EQ(Field(c_->Request(R"({"type":"pane.takeover","pane_id":")" + s + R"("})"),
                  {"result"}),
            "{}");
  r = Call("terminal_send", R"({"pane_id":")" + s + R"(","text":"ls"})");
  EXPECT_EQ(Content(r),
            "the person has taken over this terminal; do not reclaim it unless they ask you to, "
            "then call terminal_takeover");
  EXPECT_EQ(IsError(Call("terminal_read", on_s)), "false");
  auto take = CallLater("terminal_takeover", on_s);
  card = Frame("Claude wants to take sh back");
  EXPECT_NE(card.find("Taking a pane back from the person always asks, whatever the tool's "
                      "policy says."),
            std::string::npos)
      << card;
  EXPECT_EQ(Field(Respond("pc-2", "allow_once"), {"result"}), "{}");
  EXPECT_EQ(Content(take.get()), "{}");
  EXPECT_EQ(Content(Call("terminal_takeover", on_s)), R"({"already_driving":true})");

  const std::string note = R"({"pane_id":")" + s + R"(","note":"type your password"})";
  r = Call("terminal_handoff", note);
  EXPECT_EQ(Content(r), "{}") << r;
  EXPECT_EQ(Field(Pane(s).pane, {"driver", "state"}), "human");
  EXPECT_EQ(Content(Call("terminal_handoff", note)), "you do not drive this terminal");

  // Closing: its own idle shell goes, once; a busy one and the person's stay.
  std::string t = Open("{}");
  EXPECT_EQ(CloseOf(t), R"({"closed":true,"pane_id":")" + t + R"("})");
  EXPECT_TRUE(Pane(t).pane.empty());
  EXPECT_EQ(CloseOf(t), R"({"closed":false,"message":"this terminal is already closed","pane_id":")" +
                            t + R"(","reason":"already"})");
  std::string busy = Open("{}");
  Call("terminal_send", R"({"pane_id":")" + busy + R"(","text":"sleep 100","idle_ms":300})");
  EXPECT_EQ(Field(CloseOf(busy), {"reason"}), "busy");
  EXPECT_FALSE(Pane(busy).pane.empty());
  EXPECT_EQ(Field(Pane(busy).pane, {"status"}), "running");
  EXPECT_EQ(Field(CloseOf(s), {"reason"}), "not_owner");
  EXPECT_EQ(Field(CloseOf("p_nosuchpane"), {"reason"}), "unknown");
}

}  // namespace
}  // namespace rorara::cmd
