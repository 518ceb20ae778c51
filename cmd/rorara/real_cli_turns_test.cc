// Whole turns of the real agent CLIs, pinned in conformance/package.json, through the built
// daemon: the CLI runs in an agent pane, a WebSocket client is the person's client, and the
// scripted model endpoint (conformance/model_endpoint.py, scripts in conformance/scripts/)
// plays the model on loopback. Each vendor gets one daemon and one endpoint for all its
// turns: a text turn, a command that asks (allowed and denied), terminal_open behind an
// approval card and a terminal_read of its output, the card denied, kevro_diagnostics paging
// this machine's incidents, session_spawn plans the daemon refuses, an awaited spawn whose
// child reports and resumes its parent, ssh_list_hosts over the HOME's ~/.ssh/config, a
// provider profile that names the endpoint itself, and a KeePass listing on a locked database
// that waits behind unlock cards (a wrong password, then the right one). Every test prints
// what the CLI asked of the endpoint.
// Without the pinned CLIs the tests skip with a note.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/real_cli_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/agent/claude/loginusage.h"
#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/rollout.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/event.h"
#include "internal/base/base64.h"
#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"
#include "internal/kdbx/kdbx_testing.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kProfileKeyEnv[] = "SCRIPTED_PROFILE_KEY";
constexpr char kProfileKey[] = "scripted-profile-key";
constexpr auto kTurnLimit = 120s;  // a CLI's start and a turn on a busy machine

struct ClaudeCli {
  static constexpr char kVendor[] = "claude";
  static constexpr char kMode[] = "default";
  static constexpr char kProfilePath[] = "/profile";  // the CLI adds /v1/messages
};
struct CodexCli {
  static constexpr char kVendor[] = "codex";
  static constexpr char kMode[] = "manual";
  static constexpr char kProfilePath[] = "/profile/v1";  // the CLI adds /responses
};

// The daemon, the endpoint and the person's control connection one vendor's tests share.
struct World {
  daemontest::TempDir dir{"rorara_real_cli"};
  std::unique_ptr<ModelEndpoint> endpoint;
  std::optional<daemontest::Daemon> d;
  std::unique_ptr<Control> control;
  std::string broken;  // why the world could not be set up
};

std::string Work(const World& w) { return w.dir.path() + "/work"; }

template <class Cli>
class RealCliTurns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PinnedCli(Cli::kVendor).empty()) return;
    world_ = new World;
    World& w = *world_;
    fs::create_directories(Work(w));
    w.endpoint = std::make_unique<ModelEndpoint>(
        std::string(RORARA_SOURCE_DIR) + "/conformance/scripts/" + Cli::kVendor + ".json",
        w.dir.path(),
        std::vector<std::pair<std::string, std::string>>{{"environment", kEndpointKey},
                                                         {"profile", kProfileKey}});
    std::string why;
    if (!w.endpoint->Started(&why)) {
      w.broken = "the model endpoint did not start: " + why;
      return;
    }
    std::vector<std::string> env = RealCliEnv(Cli::kVendor, w.dir.path(), w.endpoint->Url());
    env.push_back(std::string(kProfileKeyEnv) + "=" + kProfileKey);
    w.d.emplace(RORARA_BINARY, w.dir.path(), env);
    const std::string profile = R"({"id":"scripted","name":"Scripted","vendor":")" +
                                std::string(Cli::kVendor) + R"(","base_url":)" +
                                Quoted(w.endpoint->Url() + Cli::kProfilePath) + R"(,"key_env":")" +
                                kProfileKeyEnv + "\"" +
                                // A Codex profile names no auth style.
                                (std::string(Cli::kVendor) == "claude" ? R"(,"auth_style":"api_key")" : "") +
                                "}";
    std::ofstream(w.d->StatePath())
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":)"
        << Quoted(Work(w)) << R"(,"tabs":[{"id":")" << kTab
        << R"(","name":"main","panes":[]}]}],"settings":{"provider_profiles":[)" << profile
        << R"(],"plugins":{"terminal":{"tools":{"terminal_open":{"policy":"ask"}}},)"
        << R"("ssh":{"tools":{"ssh_list_hosts":{"policy":"auto"}}}}}})";
    if (!w.d->Start()) {
      w.broken = "the daemon did not start: " + w.d->child().err();
      return;
    }
    w.control = std::make_unique<Control>(w.d->port());
  }

  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    if (!world_) GTEST_SKIP() << NotInstalledNote(Cli::kVendor);
    ASSERT_TRUE(world_->broken.empty()) << world_->broken;
    seen_ = world_->endpoint->Requests().size();
  }

  // What the CLI asked of the endpoint during this test, for the log of the run; the pane
  // closes, so the next test's CLI runs alone.
  void TearDown() override {
    if (!world_ || !world_->endpoint) return;
    if (!pane_.empty()) {
      (void)world_->control->Request(R"({"type":"pane.close","pane_id":")" + pane_ + "\"}");
    }
    std::cout << Cli::kVendor << " asked the endpoint in this test:\n"
              << world_->endpoint->Summary(seen_);
  }

  World& w() { return *world_; }

  // A new agent pane whose first message is prompt, and its stream.
  std::string Create(const std::string& prompt, Stream& s, const std::string& agent_extra = "") {
    std::string r = w().control->Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":")" + Cli::kVendor + R"(","permission_mode":")" +
        Cli::kMode + "\"" + agent_extra + R"(},"first_message":)" + Quoted(prompt) + "}");
    std::string id = Field(r, {"result", "pane", "id"});
    EXPECT_FALSE(id.empty()) << r << w().d->child().err();
    if (!id.empty()) {
      EXPECT_EQ(s.Open(w().d->port(), id), 101);
    }
    pane_ = id;
    return id;
  }

  // Waits for the pane stream's event of this type (and pred); a failure names the frame it
  // waited for and lists the events the stream did show. A stream that stays silent longer
  // than its client's read limit is opened again after the last event seen.
  ::testing::AssertionResult Await(Stream& s, const std::string& type, const std::string& what,
                                   Ev* out = nullptr,
                                   const std::function<bool(const Ev&)>& pred = {}) {
    auto deadline = std::chrono::steady_clock::now() + kTurnLimit;
    auto match = [&](const Ev& e) { return e.type == type && (!pred || pred(e)); };
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(
          deadline - std::chrono::steady_clock::now());
      if (auto ev = s.Until(match, std::max(left, 1s))) {
        if (out) *out = *ev;
        return ::testing::AssertionSuccess();
      }
      uint64_t last = 0;
      for (const Ev& e : s.events) last = std::max(last, e.seq);
      if (s.Open(w().d->port(), pane_, last ? std::to_string(last) : "") != 101) break;
    }
    std::string shown;
    for (const Ev& e : s.events) shown += " " + e.type;
    return ::testing::AssertionFailure()
           << "waited for the pane stream's " << type << " event (" << what << ") for "
           << kTurnLimit.count() << "s and it never came; the stream showed:" << shown
           << "\nthe daemon's log:\n"
           << w().d->child().err();
  }

  // The last assistant message of the turn with its text, then the turn's end.
  void ExpectReplyAndEnd(Stream& s, const std::string& text) {
    Ev said;
    EXPECT_TRUE(Await(
        s, "message.assistant", "the scripted text \"" + text + "\"", &said, [&](const Ev& e) {
          return Field(e.json, {"streaming"}) != "true" && e.json.find(text) != std::string::npos;
        }));
    Ev finished;
    ASSERT_TRUE(Await(s, "turn.finished", "the end of the turn", &finished));
    EXPECT_EQ(Field(finished.json, {"stop_reason"}), "end_turn") << finished.json;
  }

  // The script's rule answered this many rounds (a prompt, then each tool result).
  void ExpectRule(const std::string& rule, int64_t last_reply) {
    int64_t most = -1;
    for (const EndpointRequest& r : w().endpoint->Requests()) {
      if (r.rule == rule) most = std::max(most, r.reply);
    }
    EXPECT_EQ(most, last_reply) << "the rule \"" << rule << "\" of the script answered up to reply "
                                << most << ":\n"
                                << w().endpoint->Summary();
  }

  std::string Respond(const std::string& request_id, const std::string& decision) {
    return w().control->Request(R"({"type":"plugins.call.respond","pane_id":")" + pane_ +
                                R"(","request_id":")" + request_id + R"(","decision":")" +
                                decision + "\"}");
  }

  std::string RespondInputs(const std::string& request_id, const std::string& inputs) {
    return w().control->Request(R"({"type":"plugins.call.respond","pane_id":")" + pane_ +
                                R"(","request_id":")" + request_id + R"(","inputs":)" + inputs +
                                "}");
  }

  // The command turns: the CLI asks before it writes the marker file; answer decides.
  void CommandTurn(const std::string& which, const std::string& behavior,
                   const std::string& reply) {
    Stream s;
    Create("Write the " + which + " marker file.", s);
    Ev asked;
    ASSERT_TRUE(Await(s, "permission.requested",
                      "the CLI asking before it writes " + which + ".txt", &asked));
    EXPECT_NE(asked.json.find(which + ".txt"), std::string::npos) << asked.json;
    const std::string id = Field(asked.json, {"request_id"});
    s.Send(R"({"type":"permission","request_id":)" + Quoted(id) + R"(,"behavior":")" + behavior +
           "\"}");
    Ev resolved;
    ASSERT_TRUE(Await(s, "permission.resolved", "the answer " + behavior, &resolved));
    EXPECT_EQ(Field(resolved.json, {"request_id"}), id) << resolved.json;
    EXPECT_EQ(Field(resolved.json, {"behavior"}), behavior) << resolved.json;
    EXPECT_EQ(Field(resolved.json, {"by"}), "client") << resolved.json;
    Ev result;
    ASSERT_TRUE(Await(s, "tool.result", "the command's result", &result));
    EXPECT_EQ(Field(result.json, {"ok"}), behavior == "allow" ? "true" : "false") << result.json;
    ExpectReplyAndEnd(s, reply);
    ExpectRule("command " + which, 1);
  }

  static inline World* world_ = nullptr;
  size_t seen_ = 0;
  std::string pane_;
};

struct CliNames {
  template <class T>
  static std::string GetName(int) {
    return T::kVendor;
  }
};
using Clis = ::testing::Types<ClaudeCli, CodexCli>;
TYPED_TEST_SUITE(RealCliTurns, Clis, CliNames);

TYPED_TEST(RealCliTurns, TextTurn) {
  Stream s;
  this->Create("Say the scripted greeting.", s);
  Ev started;
  ASSERT_TRUE(this->Await(s, "session.started", "the CLI's session", &started));
  std::cout << TypeParam::kVendor << " " << Field(started.json, {"cli_version"}) << ", model "
            << Field(started.json, {"model"}) << "\n";
  this->ExpectReplyAndEnd(s, "Hello from the scripted model.");
  this->ExpectRule("text turn", 0);
  for (const EndpointRequest& r : this->w().endpoint->Requests()) {
    EXPECT_EQ(r.key, r.method == "POST" ? "environment" : "none") << r.method << " " << r.path;
  }
}

TYPED_TEST(RealCliTurns, CommandAllowed) {
  this->CommandTurn("allowed", "allow", "The allowed command ran.");
  EXPECT_EQ(daemontest::ReadFile(Work(this->w()) + "/allowed.txt"), "allowed\n");
}

TYPED_TEST(RealCliTurns, CommandDenied) {
  this->CommandTurn("denied", "deny", "The command was refused.");
  EXPECT_FALSE(fs::exists(Work(this->w()) + "/denied.txt"));
}

TYPED_TEST(RealCliTurns, TerminalOpenBehindACardThenRead) {
  Stream s;
  this->Create("Open a terminal and read what it printed.", s);
  Ev card;
  ASSERT_TRUE(this->Await(s, "plugin.call.requested", "the approval card of terminal_open", &card));
  EXPECT_EQ(Field(card.json, {"tool"}), "terminal_open") << card.json;
  EXPECT_EQ(Field(card.json, {"provider"}), TypeParam::kVendor) << card.json;
  const std::string request_id = Field(card.json, {"request_id"});
  std::string r = this->Respond(request_id, "allow_once");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  Ev resolved;
  ASSERT_TRUE(this->Await(s, "plugin.call.resolved", "the card answered allow_once", &resolved));
  EXPECT_EQ(Field(resolved.json, {"request_id"}), request_id) << resolved.json;

  Ev opened;
  ASSERT_TRUE(this->Await(s, "tool.result", "terminal_open's result", &opened));
  EXPECT_EQ(Field(opened.json, {"ok"}), "true") << opened.json;
  const std::string terminal = Field(Field(opened.json, {"output"}), {"pane_id"});
  ASSERT_FALSE(terminal.empty()) << opened.json;
  std::string state = this->w().control->Request(R"({"type":"state.get"})");
  std::string pane = PaneIn(Field(state, {"result"}), terminal);
  EXPECT_EQ(Field(pane, {"kind"}), "terminal") << terminal << " in " << state;

  Ev read;
  ASSERT_TRUE(this->Await(
      s, "tool.result", "terminal_read showing the marker", &read,
      [](const Ev& e) { return e.json.find("conformance-terminal-marker") != std::string::npos; }));
  EXPECT_EQ(Field(read.json, {"ok"}), "true") << read.json;
  this->ExpectReplyAndEnd(s, "The terminal printed its marker.");
  this->ExpectRule("terminal behind a card", 2);
}

TYPED_TEST(RealCliTurns, TerminalCardDenied) {
  Stream s;
  this->Create("Open a terminal the person will refuse.", s);
  Ev card;
  ASSERT_TRUE(this->Await(s, "plugin.call.requested", "the approval card of terminal_open", &card));
  std::string r = this->Respond(Field(card.json, {"request_id"}), "deny");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  ASSERT_TRUE(this->Await(s, "plugin.call.resolved", "the card answered deny"));
  Ev result;
  ASSERT_TRUE(this->Await(s, "tool.result", "terminal_open's refusal", &result));
  EXPECT_EQ(Field(result.json, {"ok"}), "false") << result.json;
  EXPECT_NE(result.json.find("denied by user"), std::string::npos) << result.json;
  this->ExpectReplyAndEnd(s, "The person refused the terminal.");
}

// Closing a terminal the agent opened: the close asks on a card that says what runs there,
// and the pane is gone once it is allowed.
TYPED_TEST(RealCliTurns, TerminalClosedBehindACard) {
  Stream s;
  this->Create("Open a scratch terminal, then close it.", s);
  Ev card;
  ASSERT_TRUE(this->Await(s, "plugin.call.requested", "the approval card of terminal_open", &card));
  EXPECT_EQ(Field(card.json, {"tool"}), "terminal_open") << card.json;
  EXPECT_EQ(Field(this->Respond(Field(card.json, {"request_id"}), "allow_once"), {"error"}), "");
  Ev opened;
  ASSERT_TRUE(this->Await(s, "tool.result", "terminal_open's result", &opened));
  const std::string terminal = Field(Field(opened.json, {"output"}), {"pane_id"});
  ASSERT_FALSE(terminal.empty()) << opened.json;

  Ev closing;
  ASSERT_TRUE(this->Await(s, "plugin.call.requested", "the approval card of terminal_close",
                          &closing, [](const Ev& e) {
                            return Field(e.json, {"tool"}) == "terminal_close";
                          }));
  EXPECT_EQ(Field(closing.json, {"command_line"}), "close scratch") << closing.json;
  EXPECT_NE(closing.json.find(R"({"label":"Running","value":"nothing, the shell is idle"})"),
            std::string::npos)
      << closing.json;
  EXPECT_NE(closing.json.find(R"({"label":"Reason","value":"Done with the scratch shell."})"),
            std::string::npos)
      << closing.json;
  std::cout << TypeParam::kVendor << " showed the close card: " << closing.json << "\n";
  EXPECT_EQ(Field(this->Respond(Field(closing.json, {"request_id"}), "allow_once"), {"error"}), "");
  Ev closed;
  ASSERT_TRUE(this->Await(s, "tool.result", "terminal_close's answer", &closed, [](const Ev& e) {
    return e.json.find("closed") != std::string::npos;
  }));
  std::cout << TypeParam::kVendor << " got: " << closed.json << "\n";
  EXPECT_EQ(Field(closed.json, {"ok"}), "true") << closed.json;
  EXPECT_EQ(Field(Field(closed.json, {"output"}), {"closed"}), "true") << closed.json;
  std::string state = this->w().control->Request(R"({"type":"state.get"})");
  EXPECT_EQ(PaneIn(Field(state, {"result"}), terminal), "") << state;
  this->ExpectReplyAndEnd(s, "The scratch terminal is closed.");
  this->ExpectRule("terminal closed behind a card", 2);
}

TYPED_TEST(RealCliTurns, IncidentsViewOfThisMachine) {
  Stream s;
  this->Create("Read the incidents of this machine.", s);
  Ev result;
  ASSERT_TRUE(this->Await(s, "tool.result", "kevro_diagnostics paging the incidents", &result));
  EXPECT_EQ(Field(result.json, {"ok"}), "true") << result.json;
  EXPECT_NE(result.json.find("missing_sources"), std::string::npos) << result.json;
  EXPECT_NE(result.json.find("This machine's incident store only."), std::string::npos)
      << result.json;
  this->ExpectReplyAndEnd(s, "The incident store answered.");
  this->ExpectRule("incidents view", 1);
}

// Two spawn plans the daemon refuses before any card: a permission mode the vendor does not
// offer, and a workspace that is not on this machine. The CLI reads each refusal without the
// framework's class words, and no session starts.
TYPED_TEST(RealCliTurns, SessionSpawnRefusedBeforeAnyCard) {
  Stream s;
  this->Create("Start a helper session the daemon will refuse.", s);
  Ev mode;
  ASSERT_TRUE(this->Await(s, "tool.result", "session_spawn refusing the mode", &mode));
  std::cout << TypeParam::kVendor << " read: " << mode.json << "\n";
  EXPECT_EQ(Field(mode.json, {"ok"}), "false") << mode.json;
  // Claude appends its own hint on the tool's schema after the daemon's text.
  const std::string said = Field(mode.json, {"output"});
  EXPECT_TRUE(said.starts_with(std::string("permission_mode \"Default\" is not a mode ") +
                               TypeParam::kVendor + " offers; it offers manual"))
      << said;
  EXPECT_EQ(said.find("agent.permission_mode"), std::string::npos) << said;
  EXPECT_EQ(said.find("bad request"), std::string::npos) << said;
  Ev where;
  ASSERT_TRUE(this->Await(s, "tool.result", "session_spawn refusing the workspace", &where,
                          [](const Ev& e) {
                            return e.json.find("no destination workspace") != std::string::npos;
                          }));
  std::cout << TypeParam::kVendor << " read: " << where.json << "\n";
  EXPECT_EQ(Field(where.json, {"ok"}), "false") << where.json;
  EXPECT_TRUE(Field(where.json, {"output"})
                  .starts_with("no destination workspace w_000000000000 on this machine\n") ||
              Field(where.json, {"output"}) ==
                  "no destination workspace w_000000000000 on this machine")
      << where.json;
  EXPECT_EQ(where.json.find("not found"), std::string::npos) << where.json;
  for (const Ev& e : s.events) EXPECT_NE(e.type, "plugin.call.requested") << e.json;
  this->ExpectReplyAndEnd(s, "The daemon refused both spawns.");
  this->ExpectRule("session spawn refused", 2);
  std::string state = this->w().control->Request(R"({"type":"state.get"})");
  ASSERT_NE(Field(state, {"result", "state", "workspaces", "0", "tabs", "0", "id"}), "") << state;
  EXPECT_EQ(Field(state, {"result", "state", "workspaces", "0", "tabs", "1", "id"}), "") << state;
}

TYPED_TEST(RealCliTurns, SSHHostListOfThisHome) {
  // The host list reads ~/.ssh/config at every call, so the world's HOME gets one now.
  fs::create_directories(this->w().dir.path() + "/.ssh");
  std::ofstream(this->w().dir.path() + "/.ssh/config")
      << "Host web\n  HostName 10.0.0.5\n  Port 2222\n  User deploy\n";
  Stream s;
  this->Create("List my SSH hosts.", s);
  // The daemon's policy for the tool is "auto", so neither the CLI nor a card asks.
  Ev result;
  ASSERT_TRUE(this->Await(s, "tool.result", "ssh_list_hosts answering", &result));
  std::cout << "[" << TypeParam::kVendor << "] ssh_list_hosts result: " << result.json << "\n";
  EXPECT_EQ(Field(result.json, {"ok"}), "true") << result.json;
  EXPECT_NE(result.json.find("web  deploy@10.0.0.5:2222  auth=agent  source=ssh_config"),
            std::string::npos)
      << result.json;
  this->ExpectReplyAndEnd(s, "The host list answered.");
  this->ExpectRule("ssh hosts", 1);
}

// A background Bash call of the real claude: the process events, its output read back
// through agent.process.output, and the task notification the CLI hands the model.
TYPED_TEST(RealCliTurns, BackgroundCommandAndItsOutput) {
  if (std::string(TypeParam::kVendor) != "claude") GTEST_SKIP() << "a claude background task";
  Stream s;
  this->Create("Count in the background.", s);
  Ev asked;
  ASSERT_TRUE(this->Await(s, "permission.requested", "the CLI asking before the count", &asked));
  s.Send(R"({"type":"permission","request_id":)" + Quoted(Field(asked.json, {"request_id"})) +
         R"(,"behavior":"allow"})");
  Ev started;
  ASSERT_TRUE(this->Await(s, "process.started", "the background count's start", &started));
  std::cout << "claude process.started: " << started.json << "\n";
  EXPECT_EQ(Field(started.json, {"description"}), "count in the background") << started.json;
  const std::string task = Field(started.json, {"task_id"});
  Ev finished;
  ASSERT_TRUE(this->Await(s, "process.finished", "the background count's end", &finished));
  std::cout << "claude process.finished: " << finished.json << "\n";
  EXPECT_EQ(Field(finished.json, {"task_id"}), task) << finished.json;
  EXPECT_EQ(Field(finished.json, {"status"}), "failed") << finished.json;
  EXPECT_EQ(Field(finished.json, {"exit_code"}), "2") << finished.json;
  std::string out = this->w().control->Request(R"({"type":"agent.process.output","pane_id":")" +
                                               this->pane_ + R"(","task_id":)" + Quoted(task) +
                                               "}");
  std::cout << "claude agent.process.output: " << out << "\n";
  // The CLI ends the file with its own "[exited with code N]" line.
  EXPECT_TRUE(Field(out, {"result", "text"}).starts_with("1\n2\n3\n4\n5\n")) << out;
  EXPECT_EQ(Field(out, {"result", "ended"}), "true") << out;
  this->ExpectReplyAndEnd(s, "The background count finished.");
  this->ExpectRule("task notification", 0);
  for (const Ev& e : s.events) std::cout << "  event " << e.type << "\n";
  // What the real CLI answers to get_context_usage, for the record of the run.
  std::string ctx = this->w().control->Request(R"({"type":"pane.context","pane_id":")" +
                                               this->pane_ + R"(","detail":"full"})");
  std::cout << "claude pane.context full: " << ctx << "\n";
  EXPECT_FALSE(Field(ctx, {"result", "context", "available"}).empty()) << ctx;
}

// An awaited spawn behind its card: the child runs the same real CLI, its replayed first
// user message is the awaited header, a blank line and the hand-off byte for byte; it
// reports with session_complete, and the parent's next turn is its fenced resume.
TYPED_TEST(RealCliTurns, AwaitedSpawnReportsAndResumesTheParent) {
  Stream s;
  const std::string parent = this->Create("Start a helper session and wait for it.", s);
  Ev card;
  ASSERT_TRUE(this->Await(s, "plugin.call.requested", "the approval card of session_spawn", &card));
  EXPECT_EQ(Field(card.json, {"tool"}), "session_spawn") << card.json;
  std::cout << TypeParam::kVendor << " showed the spawn card: " << card.json << "\n";
  EXPECT_EQ(Field(this->Respond(Field(card.json, {"request_id"}), "allow_once"), {"error"}), "");
  Ev spawned;
  ASSERT_TRUE(this->Await(s, "tool.result", "session_spawn's answer", &spawned));
  std::cout << TypeParam::kVendor << " read: " << spawned.json << "\n";
  EXPECT_EQ(Field(spawned.json, {"ok"}), "true") << spawned.json;
  const std::string output = Field(spawned.json, {"output"});
  const std::string child = Field(output, {"pane_id"});
  ASSERT_FALSE(child.empty()) << spawned.json;
  EXPECT_EQ(Field(output, {"awaited"}), "true") << output;
  this->ExpectReplyAndEnd(s, "The helper is started.");

  std::string state = this->w().control->Request(R"({"type":"state.get"})");
  const std::string title = Field(PaneIn(Field(state, {"result"}), parent), {"title"});
  const std::string first =
      "[Kevro: the session \"" + title + "\" (pane " + parent +
      ") waits for this one. When the work is done or cannot be done, call session_complete "
      "with status and result.]\n\nReport back to the session that waits.";
  Stream cs;
  ASSERT_EQ(cs.Open(this->w().d->port(), child), 101);
  Ev replayed;
  ASSERT_TRUE(cs.Until([](const Ev& e) { return e.type == "message.user"; },
                       std::chrono::duration_cast<std::chrono::seconds>(kTurnLimit)))
      << this->w().d->child().err();
  for (const Ev& e : cs.events) {
    if (e.type == "message.user") {
      replayed = e;
      break;
    }
  }
  EXPECT_EQ(Field(replayed.json, {"text"}), first) << replayed.json;
  Ev reported;
  ASSERT_TRUE(cs.Until([](const Ev& e) { return e.type == "tool.result"; },
                       std::chrono::duration_cast<std::chrono::seconds>(kTurnLimit)))
      << this->w().d->child().err();
  for (const Ev& e : cs.events) {
    if (e.type == "tool.result") reported = e;
  }
  std::cout << TypeParam::kVendor << " child read: " << reported.json << "\n";
  EXPECT_EQ(Field(Field(reported.json, {"output"}), {"awaited_by"}), parent) << reported.json;

  Ev resumed;
  ASSERT_TRUE(this->Await(s, "message.user", "the parent's resume prompt", &resumed,
                          [](const Ev& e) {
                            return e.json.find("every session you waited for has finished") !=
                                   std::string::npos;
                          }));
  std::cout << TypeParam::kVendor << " parent was resumed with: " << resumed.json << "\n";
  EXPECT_NE(Field(resumed.json, {"text"}).find("<child_result pane=\"" + child +
                                               "\" title=\"Helper\" status=\"done\" nonce=\""),
            std::string::npos)
      << resumed.json;
  this->ExpectReplyAndEnd(s, "The helper reported.");
  this->ExpectRule("session spawn awaited", 1);
  this->ExpectRule("helper reports", 1);
  (void)this->w().control->Request(R"({"type":"pane.close","pane_id":")" + child + "\"}");
}

TYPED_TEST(RealCliTurns, ProviderProfileNamesTheEndpoint) {
  Stream s;
  this->Create("Say the greeting through the profile.", s, R"(,"profile_id":"scripted")");
  this->ExpectReplyAndEnd(s, "Hello through the provider profile.");
  size_t served = 0;
  for (const EndpointRequest& r : this->w().endpoint->Requests()) {
    if (r.rule != "provider profile") continue;
    ++served;
    EXPECT_TRUE(r.path.starts_with(TypeParam::kProfilePath)) << r.path;
    EXPECT_EQ(r.key, "profile") << r.path;
  }
  EXPECT_GE(served, 1u) << this->w().endpoint->Summary();
}

// A send with an image and a skill: a claude pane saves the image where the CLI may read it
// (its folder is an --add-dir of the CLI) and names the file in the prompt; a codex pane sends
// the image and one skill item, which the CLI expands from the skill's SKILL.md into a message
// after the prompt (so the script's rule for codex matches the skill's text).
TYPED_TEST(RealCliTurns, AnAttachedImageAndASkillReachTheCli) {
  const bool codex = std::string(TypeParam::kVendor) == "codex";
  const std::string skill = this->w().dir.path() + "/.codex/skills/review";
  fs::create_directories(skill);
  std::ofstream(skill + "/SKILL.md") << "---\nname: review\ndescription: Review the change.\n"
                                        "---\n\nconformance-skill-marker\n";
  // A valid 1x1 PNG: the CLI may decode what it is given.
  const std::string png64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  Stream s;
  const std::string pane = this->Create("Say the scripted greeting.", s);
  this->ExpectReplyAndEnd(s, "Hello from the scripted model.");
  const size_t from = this->w().endpoint->Requests().size();
  s.Send(R"({"type":"send","text":"Describe the attached picture.","images":[{"media_type":"image/png","data":")" +
         png64 + R"(","name":"shot one!!.PNG"}],"skills":[{"name":"review"},{"name":"review"}]})");
  this->ExpectReplyAndEnd(s, "The picture arrived.");
  this->ExpectRule("attachment", 0);
  std::string bodies;
  const auto requests = this->w().endpoint->Requests();
  for (size_t i = from; i < requests.size(); ++i) bodies += requests[i].body + "\n";
  if (codex) {
    // The CLI expands the skill item into a message of its own after the prompt, once.
    const size_t at = bodies.find("<name>review</name>");
    EXPECT_NE(at, std::string::npos) << bodies;
    if (at != std::string::npos) {
      EXPECT_EQ(bodies.find("<name>review</name>", at + 1), std::string::npos)
          << "the repeated skill went out twice";
    }
    EXPECT_NE(bodies.find("conformance-skill-marker"), std::string::npos)
        << "the skill's text never reached the model:\n" << bodies;
    EXPECT_NE(bodies.find("data:image/png;base64,"), std::string::npos)
        << "the image never reached the model:\n" << bodies;
  } else {
    const std::string folder =
        fs::path(this->w().d->StatePath()).parent_path().string() + "/pane-attachments/" + pane;
    EXPECT_NE(bodies.find("Attached file saved at " + folder + "/"), std::string::npos)
        << "the prompt the model saw:\n" << bodies;
    EXPECT_NE(bodies.find("-shot_one_.png"), std::string::npos) << bodies;
    EXPECT_EQ(bodies.find("conformance-skill-marker"), std::string::npos) << "skills are Codex's";
    int saved = 0;
    for (const auto& f : fs::directory_iterator(folder)) {
      ++saved;
      EXPECT_EQ(daemontest::ReadFile(f.path().string()), Base64Decode(png64).value_or(""));
    }
    EXPECT_EQ(saved, 1);
    // The CLI took the folder from --add-dir and tells the model it may work there.
    EXPECT_NE(bodies.find("Additional working directories:\\n  - " + folder), std::string::npos)
        << bodies;
  }
  std::cout << TypeParam::kVendor << " sent the model for the attachment turn:\n" << bodies;
}

// Claude only, and last: it restarts the daemon. Two prompts leave a transcript whose user
// lines carry the daemon's message ids; after the restart the pane shows its conversation
// from that transcript, and a rewind to the second prompt forks the session at the reply
// before it. What the real CLI wrote and how it answered the probe is printed.
TYPED_TEST(RealCliTurns, SavedConversationSeedsAndRewinds) {
  if (std::string(TypeParam::kVendor) != "claude") GTEST_SKIP() << "a Claude transcript turn";
  Stream s;
  const std::string pane = this->Create("Remember the first history prompt.", s);
  this->ExpectReplyAndEnd(s, "First history reply.");
  s.Send(R"({"type":"send","text":"Now the second history prompt."})");
  this->ExpectReplyAndEnd(s, "Second history reply.");
  std::vector<std::string> ids;
  std::string session;
  for (const Ev& e : s.events) {
    if (e.type == "message.user" && !Field(e.json, {"message_id"}).empty()) {
      ids.push_back(Field(e.json, {"message_id"}));
    }
    if (e.type == "session.started" && session.empty()) session = Field(e.json, {"session_id"});
  }
  ASSERT_EQ(ids.size(), 2u) << "the prompts' message ids";
  ASSERT_FALSE(session.empty());

  // The transcript where the CLI keeps it: every user line carries the daemon's uuid.
  std::string transcript;
  for (const auto& entry :
       fs::recursive_directory_iterator(this->w().dir.path() + "/.claude/projects")) {
    if (entry.path().filename() == session + ".jsonl") {
      transcript = daemontest::ReadFile(entry.path().string());
    }
  }
  ASSERT_FALSE(transcript.empty()) << "no transcript of " << session;
  std::set<std::string> types;
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) types.insert(Field(line, {"type"}));
  std::cout << "claude wrote transcript lines of the types:";
  for (const std::string& t : types) std::cout << " " << t;
  std::cout << "\n";
  for (const std::string& id : ids) {
    EXPECT_NE(transcript.find("\"uuid\":\"" + id + "\""), std::string::npos) << id;
  }

  // After a restart of the daemon the pane shows the saved conversation.
  this->w().control.reset();
  ASSERT_EQ(this->w().d->Stop(SIGTERM), 0) << this->w().d->child().err();
  ASSERT_TRUE(this->w().d->Start()) << this->w().d->child().err();
  this->w().control = std::make_unique<Control>(this->w().d->port());
  Stream again;
  ASSERT_EQ(again.Open(this->w().d->port(), pane), 101);
  ASSERT_TRUE(this->Await(again, "message.assistant", "the seeded second reply", nullptr,
                          [](const Ev& e) {
                            return e.json.find("Second history reply.") != std::string::npos;
                          }));
  bool seeded_first = false;
  for (const Ev& e : again.events) seeded_first |= Field(e.json, {"message_id"}) == ids[0];
  EXPECT_TRUE(seeded_first);

  // A rewind to the second prompt: the real CLI took the probe's option.
  // The pane resumes at the daemon's start; a rewind waits until that start is done. A
  // rewind that read the pane just before the start-up resume marked it running is refused
  // as still running; the next one stops the resumed CLI.
  std::string r;
  for (auto until = std::chrono::steady_clock::now() + kTurnLimit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    r = this->w().control->Request(R"({"type":"pane.restart","pane_id":")" + pane +
                                   R"(","rewind_to":")" + ids[1] + "\"}");
    if (r.find("is starting") == std::string::npos &&
        r.find("already starting") == std::string::npos &&
        r.find("still running") == std::string::npos) {
      break;
    }
  }
  std::cout << "claude rewind answered: " << Field(r, {"result", "rewind"})
            << Field(r, {"error", "message"}) << "\n";
  ASSERT_EQ(Field(r, {"result", "rewind"}), "message") << r << this->w().d->child().err();
  std::string cmdline;
  auto deadline = std::chrono::steady_clock::now() + kTurnLimit;
  while (std::chrono::steady_clock::now() < deadline &&
         cmdline.find("--resume-session-at") == std::string::npos) {
    for (const auto& proc : fs::directory_iterator("/proc")) {
      std::string text = daemontest::ReadFile(proc.path().string() + "/cmdline");
      std::replace(text.begin(), text.end(), '\0', ' ');
      if (text.find("--fork-session") != std::string::npos &&
          text.find(session) != std::string::npos) {
        cmdline = text;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  std::cout << "claude restarted with: " << cmdline << "\n";
  EXPECT_NE(cmdline.find("--resume " + session + " --fork-session --resume-session-at "),
            std::string::npos)
      << cmdline;
  ASSERT_TRUE(this->Await(again, "session.error", "the rewind note", nullptr, [](const Ev& e) {
    return e.json.find("Rewound to before your message.") != std::string::npos;
  }));
}

// The Codex adapter against the real app server for one whole turn, then what the capacity
// recovery and the MCP observer read of it: "thread/read" (the live thread, its turns inside
// "thread") and the "config/read" layers behind a server's start-up state (a "profile" of
// null, a "type", no "dotCodexFolder"). A capacity failure cannot be made to happen here.
// The real claude's /usage in print mode, as the daemon's account reader runs it: answered
// locally, at no cost, and without a subscription on this offline machine.
TEST(RealCliUsage, ClaudeUsageAnswersLocally) {
  const std::string cli = PinnedCli("claude");
  if (cli.empty()) GTEST_SKIP() << NotInstalledNote("claude");
  daemontest::TempDir dir("rorara_real_usage");
  agent::claude::UsageReader reader;
  reader.dir = dir.path() + "/claude-usage";
  reader.environ = RealCliEnv("claude", dir.path(), "http://127.0.0.1:9");
  std::string printed;
  reader.run = [&](const Context& ctx, const std::string& path, const std::string& d,
                   const std::vector<std::string>& env) {
    auto out = agent::claude::runUsageCLI(ctx, path, d, env);
    printed = out.first;
    return out;
  };
  agent::claude::UsageResult r = reader.Read(Context::Background(), {cli, {}});
  std::cout << "claude -p /usage printed: " << printed << "\n";
  EXPECT_EQ(r.status, "unsupported") << r.err.text();
  EXPECT_EQ(r.err.text(), "the Claude CLI is not using a subscription");
  EXPECT_FALSE(r.model_backed);
  EXPECT_EQ(Field(printed, {"is_error"}), "false") << printed;
  EXPECT_EQ(Field(printed, {"total_cost_usd"}), "0") << printed;
  EXPECT_TRUE(Field(printed, {"result"}).starts_with("Estimated cost:")) << printed;
}

TEST(RealCliTurnsCodex, ATurnThenTheLiveThreadAndTheMCPLayers) {
  if (PinnedCli("codex").empty()) GTEST_SKIP() << NotInstalledNote("codex");
  daemontest::TempDir dir("rorara_real_codex");
  fs::create_directories(dir.path() + "/work");
  ModelEndpoint endpoint(std::string(RORARA_SOURCE_DIR) + "/conformance/scripts/codex.json",
                         dir.path(), {{"environment", kEndpointKey}});
  std::string why;
  ASSERT_TRUE(endpoint.Started(&why)) << why;
  std::vector<std::string> env = RealCliEnv("codex", dir.path(), endpoint.Url());
  const std::string config = dir.path() + "/.codex/config.toml";
  std::ofstream(config, std::ios::app) << "\n[mcp_servers.demo]\ncommand = \"/bin/false\"\n";

  agent::codex::Adapter adapter;
  adapter.binary = PinnedCli("codex");
  adapter.environ = env;
  adapter.codex_home = dir.path() + "/.codex";
  std::mutex mu;
  std::vector<agent::MCPObservation> seen;
  agent::Spec spec;
  spec.cwd = dir.path() + "/work";
  spec.pane_id = "p_real";
  spec.mcp_observer = [&](const agent::MCPObservation& ob) {
    std::lock_guard lock(mu);
    seen.push_back(ob);
  };
  auto started = adapter.Start(Context::Background(), spec);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<agent::Session> sess = *started;
  auto* codex = dynamic_cast<agent::codex::CodexSession*>(sess.get());
  ASSERT_NE(codex, nullptr);
  auto until = [&](const std::string& type) -> std::optional<agent::Event> {
    auto deadline = std::chrono::steady_clock::now() + kTurnLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = sess->Events().RecvFor(std::chrono::milliseconds(200));
      if (ev && ev->type == type) return ev;
      if (!ev && sess->Events().drained()) break;
    }
    return std::nullopt;
  };
  auto hello = until("session.started");
  ASSERT_TRUE(hello);
  std::cout << "codex " << hello->cli_version << "; recovery qualified: "
            << (codex->capacitySupported() ? "yes" : "no") << "\n";
  ASSERT_FALSE(sess->Send(agent::UserMessage{.text = "Say the scripted greeting."}));
  ASSERT_TRUE(until("turn.finished"));

  Result<agent::codex::CapacityReadResult> live =
      codex->readLiveState(Context::Background().WithTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(live.ok()) << live.error().text();
  std::cout << "thread/read: thread " << live->thread_id << ", status " << live->status << ", "
            << live->turns.size() << " turns listed\n";
  EXPECT_EQ(live->thread_id, sess->SessionID());
  EXPECT_EQ(live->status, "idle");
  EXPECT_TRUE(live->turns.empty());  // includeTurns false

  // The demo server fails to start; its state names the user's config.toml as its source.
  auto deadline = std::chrono::steady_clock::now() + kTurnLimit;
  std::optional<agent::MCPObservation> demo;
  while (!demo && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      for (const auto& ob : seen) {
        if (ob.name == "demo") demo = ob;
      }
    }
    if (!demo) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(demo) << "no start-up state of the demo server was observed";
  std::cout << "mcp demo: " << demo->state << " (" << demo->detail.substr(0, 80) << "...), "
            << demo->sources.size() << " source(s)\n";
  EXPECT_EQ(demo->state, "failed");
  // Every layer with a file is a source: the user's file, and the system layer's.
  bool user = false;
  for (const agent::MCPConfigSource& src : demo->sources) {
    std::cout << "  source " << src.path << " profile \"" << src.profile << "\"\n";
    user |= fs::path(src.path) == fs::path(config);
    EXPECT_EQ(src.profile, "");
    EXPECT_EQ(src.fingerprint.size(), 64u);
  }
  EXPECT_TRUE(user) << "the user's config.toml is not among the sources";
  (void)sess->Close();
}

// Saved conversations against the real app server: the rollout of a real turn is found,
// listed and inventoried; a name set through the live session lands in the session index;
// a turnless thread takes a name; deletion through a short-lived app server removes both the
// real rollout and a hand-written one, proved on disk.
TEST(RealCliTurnsCodex, SavedConversationsListedNamedAndDeleted) {
  if (PinnedCli("codex").empty()) GTEST_SKIP() << NotInstalledNote("codex");
  daemontest::TempDir dir("rorara_real_codex_saved");
  const std::string work = dir.path() + "/work";
  fs::create_directories(work);
  ModelEndpoint endpoint(std::string(RORARA_SOURCE_DIR) + "/conformance/scripts/codex.json",
                         dir.path(), {{"environment", kEndpointKey}});
  std::string why;
  ASSERT_TRUE(endpoint.Started(&why)) << why;
  agent::codex::Adapter adapter;
  adapter.binary = PinnedCli("codex");
  adapter.environ = RealCliEnv("codex", dir.path(), endpoint.Url());
  adapter.codex_home = dir.path() + "/.codex";
  agent::Spec spec;
  spec.cwd = work;
  spec.pane_id = "p_real";
  auto until = [](agent::Session& sess, const std::string& type) {
    auto deadline = std::chrono::steady_clock::now() + kTurnLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = sess.Events().RecvFor(std::chrono::milliseconds(200));
      if (ev && ev->type == type) return true;
      if (!ev && sess.Events().drained()) break;
    }
    return false;
  };
  auto started = adapter.Start(Context::Background(), spec);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::shared_ptr<agent::Session> sess = *started;
  ASSERT_TRUE(until(*sess, "session.started"));
  ASSERT_FALSE(sess->Send(agent::UserMessage{.text = "Say the scripted greeting."}));
  ASSERT_TRUE(until(*sess, "turn.finished"));
  const std::string thread = sess->SessionID();
  auto* namer = dynamic_cast<agent::ThreadNamer*>(sess.get());
  ASSERT_NE(namer, nullptr);
  Error named = namer->SetThreadName(Context::Background().WithTimeout(30s), thread, "Fix login");
  ASSERT_FALSE(named) << named.text();
  (void)sess->Close();

  Result<std::string> path = agent::codex::findRollout(adapter.codex_home, thread);
  ASSERT_TRUE(path.ok()) << path.error().text();
  std::cout << "rollout: " << fs::relative(*path, adapter.codex_home).string() << "\n";
  {
    std::ifstream in(*path);
    std::set<std::string> kinds;
    for (std::string line; std::getline(in, line);) {
      if (Field(line, {"type"}) == "session_meta") std::cout << "meta: " << line.substr(0, 600) << "\n";
      kinds.insert(Field(line, {"type"}) + (Field(line, {"type"}) == "event_msg"
                                                ? "/" + Field(line, {"payload", "type"})
                                                : ""));
    }
    std::cout << "rollout record kinds:";
    for (const std::string& k : kinds) std::cout << " " << k;
    std::cout << "\n";
  }
  const std::string index = daemontest::ReadFile(adapter.codex_home + "/session_index.jsonl");
  std::cout << "session index: " << index;
  EXPECT_NE(index.find(R"("thread_name":"Fix login")"), std::string::npos) << index;

  agent::SessionListingCoverage cov;
  Result<agent::SessionList> list =
      adapter.ListSessionsCovered(Context::Background(), work, 30, &cov);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->sessions.size(), 1u);
  std::cout << "listed: " << list->sessions[0].session_id << " \"" << list->sessions[0].title
            << "\" turns " << list->sessions[0].turns << (cov.Complete() ? "" : " (incomplete)")
            << "\n";
  EXPECT_EQ(list->sessions[0].session_id, thread);
  EXPECT_EQ(list->sessions[0].title, "Fix login");
  Result<agent::ConversationInventory> inv = adapter.ListConversations(Context::Background());
  ASSERT_TRUE(inv.ok()) << inv.error().text();
  ASSERT_EQ(inv->conversations.size(), 1u);
  EXPECT_EQ(inv->conversations[0].folder, work);
  std::cout << "inventory incomplete: " << (inv->incomplete ? "yes" : "no") << "\n";

  // A turnless thread takes a name; its rollout may not be written yet.
  auto second = adapter.Start(Context::Background(), spec);
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_TRUE(until(**second, "session.started"));
  Error early = dynamic_cast<agent::ThreadNamer*>(second->get())
                    ->SetThreadName(Context::Background().WithTimeout(30s),
                                    (*second)->SessionID(), "Early title");
  std::cout << "turnless thread/name/set: " << (early ? early.text() : "ok") << "\n";
  (void)(*second)->Close();

  // A hand-written rollout in the form the listing reads, then the real one.
  const std::string hand_id = "66666666-6666-4666-8666-666666666666";
  const std::string hand = adapter.codex_home + "/sessions/2025/01/02/rollout-2025-01-02T10-00-00-" +
                           hand_id + ".jsonl";
  fs::create_directories(fs::path(hand).parent_path());
  std::ofstream(hand)
      << R"({"timestamp":"2025-01-02T10:00:00Z","type":"session_meta","payload":{"id":")" << hand_id
      << R"(","timestamp":"2025-01-02T10:00:00Z","cwd":)" << Quoted(work)
      << R"(,"originator":"kevro","cli_version":"0.162.0"}})" << "\n"
      << R"({"timestamp":"2025-01-02T10:00:01Z","type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","id":"u1","content":[{"type":"text","text":"hello"}]}}})"
      << "\n";
  for (const std::string& id : {hand_id, thread}) {
    Error err = adapter.DeleteSavedSession(Context::Background().WithTimeout(30s), {work}, id);
    std::cout << "delete " << id << ": " << (err ? err.text() : "verified") << "\n";
    EXPECT_FALSE(err) << err.text();
  }
  EXPECT_FALSE(fs::exists(hand));
  EXPECT_FALSE(fs::exists(*path));
  list = adapter.ListSessions(Context::Background(), work, 30);
  ASSERT_TRUE(list.ok());
  for (const auto& s : list->sessions) {
    EXPECT_NE(s.session_id, thread);
    EXPECT_NE(s.session_id, hand_id);
  }
}

TYPED_TEST(RealCliTurns, KeePassListingBehindAnUnlockCard) {
  if (!kdbx::testing::HaveCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
  const std::string db = this->w().dir.path() + "/" + TypeParam::kVendor + ".kdbx";
  ASSERT_FALSE(kdbx::testing::ImportFixture(db, "pw-fixture-1"));
  std::string r = this->w().control->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":)" + Quoted(db) +
      "}}");
  ASSERT_EQ(Field(r, {"result"}), "{}") << r;
  Stream s;
  this->Create("List the KeePass entries.", s);
  Ev card;
  ASSERT_TRUE(this->Await(s, "plugin.unlock.requested", "the unlock card of keepass_ls", &card));
  std::cout << TypeParam::kVendor << " met the unlock card " << card.json << "\n";
  EXPECT_EQ(Field(card.json, {"tool"}), "keepass_ls") << card.json;
  EXPECT_EQ(Field(card.json, {"field", "key"}), "password") << card.json;
  const std::string first = Field(card.json, {"request_id"});
  r = this->RespondInputs(first, R"({"password":"nope"})");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  Ev again;
  ASSERT_TRUE(this->Await(s, "plugin.unlock.requested", "the second unlock card", &again,
                          [&](const Ev& e) { return Field(e.json, {"request_id"}) != first; }));
  EXPECT_EQ(Field(again.json, {"retry_reason"}), "wrong master password or key file")
      << again.json;
  r = this->RespondInputs(Field(again.json, {"request_id"}), R"({"password":"pw-fixture-1"})");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  Ev listed;
  ASSERT_TRUE(this->Await(s, "tool.result", "keepass_ls's listing", &listed));
  std::cout << TypeParam::kVendor << " showed the result " << listed.json << "\n";
  EXPECT_EQ(Field(listed.json, {"ok"}), "true") << listed.json;
  EXPECT_NE(listed.json.find("Root/Servers/db1"), std::string::npos) << listed.json;
  this->ExpectReplyAndEnd(s, "The KeePass entries are listed.");
  this->ExpectRule("keepass unlock card", 1);
  (void)this->w().control->Request(
      R"({"type":"plugins.action","plugin":"keepass","action":"lock","inputs":{}})");
}

TYPED_TEST(RealCliTurns, KeePassTestLoginBehindItsCard) {
  if (!kdbx::testing::HaveCli()) GTEST_SKIP() << "keepassxc-cli is not installed";
  const std::string db = this->w().dir.path() + "/" + TypeParam::kVendor + "-login.kdbx";
  ASSERT_FALSE(kdbx::testing::ImportFixture(db, "pw-fixture-1"));
  std::string r = this->w().control->Request(
      R"({"type":"plugins.settings","plugin":"keepass","values":{"database_path":)" + Quoted(db) +
      "}}");
  ASSERT_EQ(Field(r, {"result"}), "{}") << r;
  r = this->w().control->Request(
      R"({"type":"plugins.action","plugin":"keepass","action":"unlock","inputs":{"password":"pw-fixture-1"}})");
  ASSERT_EQ(Field(r, {"error"}), "") << r;
  Stream s;
  this->Create("Save a test login for staging in KeePass.", s);
  Ev card;
  ASSERT_TRUE(this->Await(s, "plugin.call.requested", "the card of keepass_save_test_credential", &card));
  std::cout << TypeParam::kVendor << " met the save card " << card.json << "\n";
  EXPECT_EQ(Field(card.json, {"tool"}), "keepass_save_test_credential") << card.json;
  EXPECT_EQ(Field(card.json, {"decisions"}), R"(["allow_once","deny"])") << card.json;
  const std::string line = Field(card.json, {"command_line"});
  EXPECT_TRUE(line.starts_with("keepass_save_test_credential Staging " + std::string(TypeParam::kVendor) +
                               " in Root/Kevro agents/"))
      << card.json;
  EXPECT_EQ(Field(card.json, {"always_ask_reason"}),
            "Saving a new login to KeePass always asks, so an agent cannot add entries unseen.");
  r = this->Respond(Field(card.json, {"request_id"}), "allow_once");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  Ev saved;
  ASSERT_TRUE(this->Await(s, "tool.result", "the saved entry's path", &saved));
  std::cout << TypeParam::kVendor << " showed the result " << saved.json << "\n";
  EXPECT_EQ(Field(saved.json, {"ok"}), "true") << saved.json;
  EXPECT_NE(saved.json.find("Kevro agents/"), std::string::npos) << saved.json;
  Ev listed;
  ASSERT_TRUE(this->Await(s, "tool.result", "keepass_ls finding the login", &listed,
                          [&](const Ev& e) { return e.json.find("qa@example.com") != std::string::npos; }));
  std::cout << TypeParam::kVendor << " showed the listing " << listed.json << "\n";
  this->ExpectReplyAndEnd(s, "The test login is saved.");
  this->ExpectRule("keepass test login", 2);
  // The generated password reached neither the model nor the pane's events.
  auto [rc, pw] = kdbx::testing::Cli(
      {"show", "-q", "-s", "-a", "Password", db,
       line.substr(line.find(" in Root/") + 9) + "/Staging " + std::string(TypeParam::kVendor)},
      "pw-fixture-1\n");
  ASSERT_EQ(rc, 0) << pw;
  pw = pw.substr(0, pw.find('\n'));
  EXPECT_EQ(pw.size(), 24u);
  for (const EndpointRequest& req : this->w().endpoint->Requests()) {
    EXPECT_EQ(req.body.find(pw), std::string::npos);
  }
  (void)this->w().control->Request(
      R"({"type":"plugins.action","plugin":"keepass","action":"lock","inputs":{}})");
}

}  // namespace
}  // namespace rorara::cmd
