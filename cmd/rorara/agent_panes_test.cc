// Agent panes against the built daemon, with the fake claude first on PATH: pane.create of
// an agent pane, its stream at /ws/panes/<id>, prompts, the queue, permissions, interrupts,
// exits, close, and held prompts across a daemon restart. The real claude CLI runs the same
// creation when it is installed under conformance/.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::ReadFile;
using daemontest::TempDir;

class AgentPanesTest : public AgentPaneFixture {};

TEST_F(AgentPanesTest, CreateRefusesAndAnswersQueued) {
  InstallFake();
  Start();
  Control c(d_->port());
  std::string tab = kTab;
  std::string agent = R"("agent":{"vendor":"claude"})";
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"type":"pane.create","tab_id":")" + tab + R"(","kind":"agent",)" + agent +
           R"(,"first_message":")" + std::string(32769, 'x') + "\"}",
       "first_message is longer than 32768 bytes"},
      {R"({"type":"pane.create","tab_id":")" + tab +
           R"(","kind":"agent","agent":{"vendor":"claude","resume":"-x"}})",
       "agent.resume \"-x\" is not a session id"},
  };
  for (const auto& tc : cases) {
    std::string r = c.Request(tc.request);
    EXPECT_EQ(Field(r, {"error", "message"}), tc.message) << r;
  }
  {
    Control old(d_->port(), 1);
    std::string r = old.Request(R"({"type":"pane.create","tab_id":")" + tab +
                                R"(","kind":"agent",)" + agent + "}");
    EXPECT_EQ(Field(r, {"error", "message"}), "agent panes require protocol 2") << r;
  }
  std::string reply;
  std::string id = Create(c, "hi", &reply);
  EXPECT_EQ(Field(reply, {"result", "first_message"}), "queued") << reply;
  EXPECT_EQ(Field(reply, {"result", "pane", "agent", "permission_mode"}), "manual") << reply;
  EXPECT_EQ(reply.find("speed_mode"), std::string::npos) << reply;
}

// A pasted provider key reaches only the CLI: the child's environment has it, the state file
// and the state view do not, and the key file beside the state file is owner-only.
TEST_F(AgentPanesTest, AStoredProfileKeyReachesTheCliOnly) {
  InstallFake();
  Start();
  Control c(d_->port());
  std::string r = c.Request(
      R"({"type":"settings.update","provider_profiles":[{"id":"gw","name":"Gateway","vendor":"claude","base_url":"https://gw.example.com/v1","api_key":"sk-pasted-42"}]})");
  ASSERT_EQ(Field(r, {"type"}), "ok") << r;
  r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                R"(","kind":"agent","agent":{"vendor":"claude","profile_id":"gw"},"first_message":"hi"})");
  ASSERT_EQ(Field(r, {"type"}), "ok") << r;
  ASSERT_TRUE(FakeRead("hi"));
  std::string env = daemontest::ReadFile(fake_ + "/env.json");
  EXPECT_NE(env.find(R"("ANTHROPIC_API_KEY": "sk-pasted-42")"), std::string::npos) << env;
  EXPECT_NE(env.find(R"("ANTHROPIC_BASE_URL": "https://gw.example.com/v1")"), std::string::npos);
  EXPECT_EQ(env.find("KEVRO_PROFILE_KEY"), std::string::npos);
  EXPECT_EQ(daemontest::ReadFile(d_->StatePath()).find("sk-pasted-42"), std::string::npos);
  EXPECT_EQ(c.Request(R"({"type":"state.get"})").find("sk-pasted-42"), std::string::npos);
  std::string keys = fs::path(d_->StatePath()).parent_path() / "provider-keys.json";
  EXPECT_NE(daemontest::ReadFile(keys).find("sk-pasted-42"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(AgentPanesTest, StreamShowsTheFirstTurnInOrder) {
  InstallFake(R"({"turns":[[{"text":["Hel","lo"]},{"assistant":"Hello"},{"result":{}}],
                           [{"assistant":"again"},{"result":{}}],
                           [{"text":["a"]},{"sleep":1},{"assistant":"b"},{"result":{}}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto finished = s.Type("turn.finished");
  ASSERT_TRUE(finished) << d_->child().err();
  ASSERT_FALSE(s.frames.empty());
  EXPECT_EQ(Field(s.frames[0], {"type"}), "snapshot") << s.frames[0];
  EXPECT_EQ(Field(s.frames[0], {"truncated"}), "false");
  std::vector<std::string> order;
  for (const auto& e : s.events) {
    if (order.empty() || order.back() != e.type) order.push_back(e.type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session.started", "message.user", "turn.started",
                                             "message.assistant", "usage", "turn.finished"}));
  auto user = std::find_if(s.events.begin(), s.events.end(),
                           [](const Ev& e) { return e.type == "message.user"; });
  ASSERT_NE(user, s.events.end());
  std::string message_id = Field(user->json, {"message_id"});
  EXPECT_FALSE(message_id.empty());
  EXPECT_NE(daemontest::ReadFile(fake_ + "/stdin.jsonl").find("\"uuid\":\"" + message_id + "\""),
            std::string::npos)
      << "the fake did not read the message id " << message_id;
  int streaming = 0, final_reply = 0;
  for (const auto& e : s.events) {
    if (e.type != "message.assistant") continue;
    (Field(e.json, {"streaming"}) == "true" ? streaming : final_reply)++;
  }
  EXPECT_GE(streaming, 1);
  EXPECT_EQ(final_reply, 1);

  // since = the newest number: no initial frame, then the next event live.
  uint64_t newest = s.events.back().seq;
  Stream late;
  ASSERT_EQ(late.Open(d_->port(), id, std::to_string(newest)), 101);
  s.Send(R"({"type":"send","text":"again"})");
  auto next = late.Type("message.user");
  ASSERT_TRUE(next);
  EXPECT_EQ(late.frames[0].substr(0, 30).find("snapshot"), std::string::npos) << late.frames[0];
  EXPECT_EQ(Field(late.frames[0], {"seq"}), std::to_string(newest + 1)) << late.frames[0];

  // The pane's turn in state.changed: idle before the prompt, running, then idle again.
  ASSERT_TRUE(late.Type("turn.finished"));
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_NE(st.find("\"turn\":\"idle\""), std::string::npos) << st;
  s.Send(R"({"type":"send","text":"third"})");
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return Field(p, {"agent", "turn"}) == "running";
  }));
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return Field(p, {"agent", "turn"}) == "idle";
  }));
}

TEST_F(AgentPanesTest, QueueUnqueuePermissionAndInterrupt) {
  InstallFake(R"({"turns":[
    [{"permission":{"id":"req-1","tool":"Bash","input":{"command":"ls"}}},
     {"assistant":"done"},{"result":{}}],
    [{"text":["working"]},{"sleep":60}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto asked = s.Type("permission.requested");
  ASSERT_TRUE(asked) << d_->child().err();
  EXPECT_EQ(Field(asked->json, {"request_id"}), "req-1");
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return Field(p, {"agent", "turn"}) == "awaiting_permission";
  }));
  s.Send(R"({"type":"permission","request_id":"req-1","behavior":"allow","always":true})");
  auto resolved = s.Type("permission.resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(Field(resolved->json, {"behavior"}), "allow");
  EXPECT_EQ(Field(resolved->json, {"always"}), "true");
  EXPECT_EQ(Field(resolved->json, {"by"}), "client");
  EXPECT_TRUE(FakeRead("\"request_id\":\"req-1\""));
  EXPECT_TRUE(FakeRead("\"behavior\":\"allow\"")) << daemontest::ReadFile(fake_ + "/stdin.jsonl");
  ASSERT_TRUE(s.Type("turn.finished"));

  // A long second turn: prompts sent meanwhile wait in the queue.
  s.Send(R"({"type":"send","text":"second"})");
  ASSERT_TRUE(s.Until([](const Ev& e) {
    return e.type == "message.assistant" && e.json.find("working") != std::string::npos;
  }));
  s.Send(R"({"type":"send","text":"third"})");
  std::string queued_id;
  ASSERT_TRUE(WaitPane(c, id, [&](const std::string& p) {
    queued_id = FirstQueued(p);
    return !queued_id.empty();
  }));
  EXPECT_EQ(queued_id.substr(0, 2), "q_");
  s.Send(R"({"type":"unqueue","prompt_id":")" + queued_id + R"("})");
  auto taken = s.Frame("\"unqueued\"");
  ASSERT_TRUE(taken);
  EXPECT_EQ(Field(*taken, {"prompt_id"}), queued_id);
  EXPECT_EQ(Field(*taken, {"taken"}), "true");
  EXPECT_EQ(Field(*taken, {"prompt", "text"}), "third");
  s.frames.clear();
  s.Send(R"({"type":"unqueue"})");
  auto none = s.Frame("\"unqueued\"");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"type":"unqueued","prompt_id":"","taken":false})");

  s.Send(R"({"type":"send","text":"fourth"})");
  s.Send(R"({"type":"set_model","model":""})");
  auto refused = s.Until([](const Ev& e) { return e.type == "session.error"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(Field(refused->json, {"message"}), "model is required");
  s.Send(R"({"type":"interrupt"})");
  EXPECT_TRUE(FakeRead("\"subtype\":\"interrupt\""));
  auto stopped = s.Type("turn.finished");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(Field(stopped->json, {"interrupted_by"}), "user") << stopped->json;
  // The queued prompt goes out once the turn has finished.
  auto fourth = s.Until([](const Ev& e) {
    return e.type == "message.user" && Field(e.json, {"text"}) == "fourth";
  });
  ASSERT_TRUE(fourth);
  EXPECT_GT(fourth->seq, stopped->seq);
  EXPECT_TRUE(FakeRead("fourth"));
}

TEST_F(AgentPanesTest, ExitWithoutRestartShowsOneExit) {
  InstallFake(R"({"turns":[[{"exit":3}]]})");
  Start(R"({"auto_restart":false})");
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Frame("\"type\":\"exit\"")) << d_->child().err();
  auto ev = c.WaitEvent("pane.exited");
  ASSERT_TRUE(ev);
  EXPECT_EQ(Field(*ev, {"pane_id"}), id);
  EXPECT_EQ(Field(*ev, {"exit_code"}), "3");
  EXPECT_TRUE(d_->child().WaitForErr("kevro: agent pane " + id + ": session exited with status 3"));
  int exits = 0;
  for (const auto& f : s.frames) {
    if (f == R"({"type":"exit","code":3})") ++exits;
  }
  EXPECT_EQ(exits, 1);
  // Reading on finds no second exit frame.
  EXPECT_FALSE(s.Frame("never", 1s).has_value());
  exits = 0;
  for (const auto& f : s.frames) {
    if (Field(f, {"type"}) == "exit") ++exits;
  }
  EXPECT_EQ(exits, 1);
}

TEST_F(AgentPanesTest, ExitsRestartThreeTimesThenHalt) {
  InstallFake(R"({"on_start":[{"exit":3}]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  EXPECT_TRUE(WaitPane(c, id, [](const std::string& p) {
    return Field(p, {"restart_halted"}) == "restarted 3 times in 10 minutes without staying up";
  })) << d_->child().err();
  std::string err = d_->child().err();
  size_t spawns = 0;
  for (size_t at = err.find("claude session spawned"); at != std::string::npos;
       at = err.find("claude session spawned", at + 1)) {
    ++spawns;
  }
  EXPECT_EQ(spawns, 4u) << err;
}

TEST_F(AgentPanesTest, NoClaudeOnPathLeavesNoPane) {
  Start();
  Control c(d_->port());
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
      R"(","kind":"agent","agent":{"vendor":"claude"},"first_message":"hi"})");
  EXPECT_NE(Field(r, {"error", "message"}).find("claude not found"), std::string::npos) << r;
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_EQ(st.find("\"kind\":\"agent\""), std::string::npos) << st;
}

TEST_F(AgentPanesTest, CloseLeavesNoProcessBehind) {
  InstallFake(R"({"turns":[[{"spawn":"sleep 300"},{"spawn":"sleep 300","setsid":true},
                           {"sleep":300}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  std::vector<pid_t> pids;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pids.clear();
    std::istringstream in(daemontest::ReadFile(fake_ + "/pids"));
    for (pid_t p; in >> p;) pids.push_back(p);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(pids.size(), 2u) << d_->child().err();
  std::string r = c.Request(R"({"type":"pane.close","pane_id":")" + id + "\"}");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  std::this_thread::sleep_for(3s);
  for (pid_t p : pids) {
    std::string stat = daemontest::ReadFile("/proc/" + std::to_string(p) + "/stat");
    bool gone = stat.empty() || stat.find(") Z") != std::string::npos;
    EXPECT_TRUE(gone) << "process " << p << " outlived its pane: " << stat;
  }
}

TEST_F(AgentPanesTest, HeldPromptsAcrossARestart) {
  InstallFake(R"({"turns":[[{"text":["w"]},{"sleep":120}]],"session_id":"5e2c1d0a-1111-4222-8333-444455556666"})");
  Start();
  std::string id;
  {
    Control c(d_->port());
    id = Create(c);
    Stream s;
    ASSERT_EQ(s.Open(d_->port(), id), 101);
    ASSERT_TRUE(s.Type("turn.started")) << d_->child().err();
    s.Send(R"({"type":"send","text":"look at this","images":[{"media_type":"image/png","data":"iVBORw0KGgo=","name":"a.png"}]})");
    s.Send(R"({"type":"send","text":"plain one"})");
    ASSERT_TRUE(WaitPane(c, id, [](const std::string& p) {
      return p.find("plain one") != std::string::npos;
    }));
  }
  EXPECT_EQ(d_->Stop(SIGTERM), 0) << d_->child().err();
  std::string saved = daemontest::ReadFile(d_->StatePath());
  EXPECT_NE(saved.find("\"images\": 1"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("iVBORw0KGgo"), std::string::npos) << "image bytes were saved";
  EXPECT_NE(saved.find("plain one"), std::string::npos) << saved;

  InstallFake(R"({"session_id":"5e2c1d0a-1111-4222-8333-444455556666"})");
  Start();
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto note = s.Until([](const Ev& e) {
    return e.type == "session.error" &&
           Field(e.json, {"message"}).find("never delivered") != std::string::npos;
  });
  ASSERT_TRUE(note) << d_->child().err();
  EXPECT_EQ(Field(note->json, {"message"}),
            "a prompt you sent was never delivered: the daemon restarted before it was sent, and "
            "the 1 image(s) it carried are not kept across a restart: \"look at this\"");
  EXPECT_TRUE(s.Until([](const Ev& e) {
    return e.type == "message.user" && Field(e.json, {"text"}) == "plain one";
  })) << d_->child().err();
  EXPECT_TRUE(FakeRead("plain one"));
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_NE(argv.find("\"--resume\", \"5e2c1d0a-1111-4222-8333-444455556666\""), std::string::npos)
      << argv;
  EXPECT_TRUE(d_->child().WaitForErr("(0 terminals, 1 agents)")) << d_->child().err();
}

// A move still pending when the daemon stopped: the next start runs the CLI in the new folder
// on the same conversation and says so in the chat; the state file follows.
TEST_F(AgentPanesTest, APendingMoveInTheStateFileIsAppliedAtTheNextStart) {
  const std::string session = "5e2c1d0a-1111-4222-8333-444455556666";
  InstallFake(R"({"session_id":")" + session + "\"}");
  Start();
  std::string id;
  {
    Control c(d_->port());
    id = Create(c);
    Stream s;
    ASSERT_EQ(s.Open(d_->port(), id), 101);
    ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();
  }
  EXPECT_EQ(d_->Stop(SIGTERM), 0) << d_->child().err();
  const std::string work = dir_.path() + "/work", other = dir_.path() + "/other";
  fs::create_directories(other);
  std::string saved = daemontest::ReadFile(d_->StatePath());
  const std::string pane_key = "\"id\": \"" + id + "\",";
  ASSERT_NE(saved.find(pane_key), std::string::npos) << saved;
  saved.replace(saved.find(pane_key), pane_key.size(),
                pane_key + " \"move_to\": " + Quoted(other) + ",");
  const std::string list = "\"workspaces\": [";
  ASSERT_NE(saved.find(list), std::string::npos) << saved;
  saved.replace(saved.find(list), list.size(),
                list + R"({"id": "w_000000000002", "name": "other", "cwd": )" + Quoted(other) +
                    R"(, "tabs": [{"id": "t_000000000002", "name": "o", "panes": []}]},)");
  std::ofstream(d_->StatePath()) << saved;

  Start();
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  auto note = s.Until([](const Ev& e) { return e.type == "session.error"; });
  ASSERT_TRUE(note) << d_->child().err();
  EXPECT_EQ(Field(note->json, {"message"}), "Session now runs in " + other);
  // The restarted CLI records where it runs once it is up.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (daemontest::ReadFile(fake_ + "/cwd") != other &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(daemontest::ReadFile(fake_ + "/cwd"), other) << d_->child().err();
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_NE(argv.find("\"--resume\", \"" + session + "\""), std::string::npos) << argv;
  std::string after = daemontest::ReadFile(d_->StatePath());
  EXPECT_EQ(after.find("\"move_to\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"transcript_cwd\": " + Quoted(work)), std::string::npos) << after;
}

TEST(RealClaudePane, FirstTurnOffline) {
  const fs::path cli = fs::path(RORARA_SOURCE_DIR) / "conformance" / "node_modules" / ".bin" / "claude";
  if (!fs::exists(cli)) {
    GTEST_SKIP() << "the real claude CLI is not installed (" << cli.string()
                 << "); install it with: npm ci --prefix conformance";
  }
  TempDir dir;
  fs::create_directories(dir.path() + "/work");
  std::vector<std::string> env = daemontest::DaemonEnv(dir.path());
  for (auto& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + cli.parent_path().string() + ":" + e.substr(5);
  }
  env.push_back("CLAUDE_CONFIG_DIR=" + dir.path() + "/.claude");
  daemontest::Daemon d(RORARA_BINARY, dir.path(), env);
  std::ofstream(d.StatePath())
      << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\",\"cwd\":"
      << Quoted(dir.path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
      << "\",\"name\":\"main\",\"panes\":[]}]}],\"settings\":{}}";
  ASSERT_TRUE(d.Start()) << d.child().err();
  Control c(d.port());
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
      R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"},"first_message":"Say hello."})");
  std::string id = Field(r, {"result", "pane", "id"});
  ASSERT_FALSE(id.empty()) << r << d.child().err();
  Stream s;
  ASSERT_EQ(s.Open(d.port(), id), 101);
  auto started = s.Type("session.started");
  ASSERT_TRUE(started) << d.child().err();
  std::cout << "real claude: session " << Field(started->json, {"session_id"}) << ", version "
            << Field(started->json, {"cli_version"}) << ", model " << Field(started->json, {"model"})
            << "\n";
  EXPECT_FALSE(Field(started->json, {"session_id"}).empty());
  EXPECT_FALSE(Field(started->json, {"cli_version"}).empty());
  auto finished = s.Until([](const Ev& e) { return e.type == "turn.finished"; }, 90s);
  ASSERT_TRUE(finished) << d.child().err();
  std::cout << "real claude turn.finished: " << finished->json << "\n";
}

}  // namespace
}  // namespace rorara::cmd
