// Saved conversations of Claude panes through the built daemon: a stopped pane shows its
// transcript when a client connects, history requests are answered, and the rewind, fresh
// and provider-profile kinds of pane.restart start the fake claude as they should. The
// state file and the transcript are written by hand where the real CLI keeps them.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/rorara/agent_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPane[] = "p_000000000001";
constexpr char kS[] = "5e2c1d0a-aaaa-4222-8333-444455556666";
constexpr char kNewSession[] = "7f000000-bbbb-4222-8333-444455556666";

std::string DirName(const std::string& cwd) {
  std::string out;
  for (char c : cwd) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  return out;
}

class AgentHistoryTest : public AgentPaneFixture {
 protected:
  std::string Work() { return dir_.path() + "/work"; }

  // The transcript of the stopped pane: U1, A1, a side-chain line, U2, A2.
  void WriteTranscript(const std::string& session = kS) {
    fs::path dir = fs::path(dir_.path()) / ".claude" / "projects" / DirName(Work());
    fs::create_directories(dir);
    std::ofstream out(dir / (session + ".jsonl"));
    out << R"({"type":"queue-operation","operation":"enqueue","sessionId":")" << session << "\"}\n"
        << R"({"type":"user","uuid":"U1","parentUuid":null,"timestamp":"2026-03-01T10:00:00Z","version":"2.1.328","message":{"role":"user","content":"Explain the build"}})"
        << "\n"
        << R"({"type":"assistant","uuid":"A1","parentUuid":"U1","timestamp":"2026-03-01T10:00:01Z","message":{"role":"assistant","model":"claude-x","content":[{"type":"text","text":"It uses CMake."}]}})"
        << "\n"
        << R"({"type":"assistant","uuid":"X1","parentUuid":"A1","isSidechain":true,"message":{"content":[{"type":"text","text":"side chain talk"}]}})"
        << "\n"
        << R"({"type":"user","uuid":"U2","parentUuid":"A1","timestamp":"2026-03-01T10:01:00Z","message":{"role":"user","content":"And the tests?"}})"
        << "\n"
        << R"({"type":"assistant","uuid":"A2","parentUuid":"U2","timestamp":"2026-03-01T10:01:01Z","message":{"role":"assistant","content":[{"type":"text","text":"They use GoogleTest."}]}})"
        << "\n";
  }

  std::string StoppedPane(const std::string& id, const std::string& agent) {
    return R"({"id":")" + id + R"(","kind":"agent","cwd":)" + Quoted(Work()) +
           R"(,"status":"exited","exit_code":0,"agent":)" + agent + "}";
  }

  void StartStopped(const std::string& script = "{}", const std::string& settings = "{}",
                    const std::string& more_panes = "") {
    InstallFake(script);
    WriteTranscript();
    std::string panes = StoppedPane(kPane, R"({"vendor":"claude","session_id":")" +
                                               std::string(kS) + R"("})");
    if (!more_panes.empty()) panes += "," + more_panes;
    Start(settings, panes);
  }

  std::string WaitFile(const std::string& path, const std::string& part,
                       std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = daemontest::ReadFile(path);
      if (text.find(part) != std::string::npos) return text;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

  std::string Restart(Control& c, const std::string& extra) {
    return c.Request(R"({"type":"pane.restart","pane_id":")" + std::string(kPane) + "\"" + extra +
                     "}");
  }
};

TEST_F(AgentHistoryTest, AStoppedPaneShowsItsTranscriptAndDoesNotPage) {
  StartStopped();
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), kPane), 101);
  auto reply = s.Until([](const Ev& e) {
    return e.type == "message.assistant" && e.json.find("GoogleTest") != std::string::npos;
  });
  ASSERT_TRUE(reply) << d_->child().err();
  ASSERT_GE(s.events.size(), 5u);
  EXPECT_EQ(s.events[0].type, "session.started");
  EXPECT_EQ(Field(s.events[0].json, {"session_id"}), kS);
  std::string caps = s.events[0].json.substr(s.events[0].json.find("\"capabilities\""));
  EXPECT_TRUE(caps.find("\"rewind\"]") != std::string::npos ||
              caps.find("\"fork\"]") != std::string::npos)
      << s.events[0].json;
  EXPECT_EQ(s.events[1].type, "message.user");
  EXPECT_EQ(Field(s.events[1].json, {"text"}), "Explain the build");
  EXPECT_EQ(Field(s.events[1].json, {"message_id"}), "U1");
  EXPECT_EQ(Field(s.events[2].json, {"message_id"}), "A1");
  EXPECT_EQ(Field(s.events[3].json, {"message_id"}), "U2");
  EXPECT_EQ(Field(s.events[4].json, {"message_id"}), "A2");
  for (const Ev& e : s.events) EXPECT_EQ(e.json.find("side chain"), std::string::npos) << e.json;
  for (const std::string& f : s.frames) {
    if (f.find("\"snapshot\"") != std::string::npos) {
      EXPECT_EQ(f.find("\"older\""), std::string::npos) << f;  // Claude does not page
    }
  }
  EXPECT_FALSE(fs::exists(fake_ + "/argv.json")) << "the CLI was started";

  // A cursor over 512 bytes gets no answer; any other is stale: Claude keeps none.
  s.Send(R"({"type":"history","cursor":")" + std::string(513, 'k') + "\"}");
  s.Send(R"({"type":"history","cursor":"x"})");
  auto answer = s.Frame("\"type\":\"history\"");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            R"({"type":"history","cursor":"x","error":{"code":"stale","message":"Older history changed; reconnect to load it again."}})");

  // The preview is written after its short delay.
  Control c(d_->port());
  std::string pane;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    pane = PaneIn(Field(c.Request(R"({"type":"state.get"})"), {"result"}), kPane);
    if (Field(pane, {"last_text"}) == "They use GoogleTest.") break;
  }
  EXPECT_EQ(Field(pane, {"last_text"}), "They use GoogleTest.") << pane;
}

// Pins the state file kept without their text (a message pinned before its text was known)
// take it from the saved conversation once the seed is published; a pin of a message the
// conversation does not hold stays without one.
TEST_F(AgentHistoryTest, PinsWithoutTextTakeItFromTheSeed) {
  InstallFake("{}");
  WriteTranscript();
  std::string pane =
      StoppedPane(kPane, R"({"vendor":"claude","session_id":")" + std::string(kS) + R"("})");
  pane.insert(pane.size() - 1,
              R"(,"pins":[{"message_id":"A1","role":"assistant","at":1,"pinned_at":2},)"
              R"({"message_id":"gone","role":"assistant","at":3,"pinned_at":4}])");
  Start("{}", pane);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), kPane), 101);
  ASSERT_TRUE(s.Until([](const Ev& e) { return e.type == "message.assistant"; }))
      << d_->child().err();
  Control c(d_->port());
  std::string pins;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    pins = Field(PaneIn(Field(c.Request(R"({"type":"state.get"})"), {"result"}), kPane), {"pins"});
    if (pins.find("It uses CMake.") != std::string::npos) break;
  }
  ASSERT_NE(pins.find("It uses CMake."), std::string::npos) << pins;
  EXPECT_EQ(d_->Stop(), 0);
  const std::string file = daemontest::ReadFile(d_->StatePath());
  EXPECT_NE(file.find("\"text\": \"It uses CMake.\""), std::string::npos) << file;
  EXPECT_EQ(file.find("GoogleTest"), std::string::npos) << "only pinned messages keep text";
}

TEST_F(AgentHistoryTest, RewindForksAtTheEntryBeforeTheMessage) {
  extra_env_ = {"ANTHROPIC_API_KEY=daemon-own-key"};
  StartStopped(R"({"session_id":")" + std::string(kNewSession) + R"("})", "{}",
               StoppedPane("p_000000000002", R"({"vendor":"claude"})"));
  Control c(d_->port());
  struct Refusal {
    std::string extra, code, message;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {R"(,"rewind_to":"-abc")", "bad_request", "rewind_to \"-abc\" is not a message id"},
           {R"(,"rewind_to":"nope")", "bad_request",
            "message nope cannot be rewound to: the message is not a user message of this "
            "conversation"},
           {R"(,"rewind_to":"A1")", "bad_request",
            "message A1 cannot be rewound to: the message is not a user message of this "
            "conversation"},
       }) {
    std::string got = Restart(c, r.extra);
    EXPECT_EQ(Field(got, {"error", "code"}), r.code) << got;
    EXPECT_EQ(Field(got, {"error", "message"}), r.message) << got;
  }
  std::string no_session = c.Request(
      R"({"type":"pane.restart","pane_id":"p_000000000002","rewind_to":"U2"})");
  EXPECT_EQ(Field(no_session, {"error", "message"}),
            "pane p_000000000002 has no conversation to rewind: invalid state")
      << no_session;

  std::string ok = Restart(c, R"(,"rewind_to":"U2")");
  ASSERT_EQ(Field(ok, {"result", "rewind"}), "message") << ok << d_->child().err();
  std::string argv = WaitFile(fake_ + "/argv.json", "--resume");
  EXPECT_NE(argv.find(std::string(R"("--resume", ")") + kS +
                      R"(", "--fork-session", "--resume-session-at", "A1")"),
            std::string::npos)
      << argv;
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), kPane), 101);
  auto note = s.Until([](const Ev& e) {
    return e.type == "session.error" && e.json.find("Rewound to before your message.") !=
                                            std::string::npos;
  });
  ASSERT_TRUE(note);
  EXPECT_EQ(Field(note->json, {"message"}),
            "Rewound to before your message. The conversation goes on from there in a new "
            "session, and the original stays in Past sessions. File changes are not undone.");
  // The seed before the note is the conversation up to the message: U1 and A1 only.
  bool saw_u1 = false;
  for (const Ev& e : s.events) {
    saw_u1 |= Field(e.json, {"message_id"}) == "U1";
    EXPECT_NE(Field(e.json, {"message_id"}), "U2");
  }
  EXPECT_TRUE(saw_u1);
  EXPECT_TRUE(WaitPane(c, kPane, [](const std::string& p) {
    return Field(p, {"agent", "session_id"}) == kNewSession;
  }));

  // One probe, in its own folder, with the daemon's marker and no key.
  std::string probes = daemontest::ReadFile(fake_ + "/probes.jsonl");
  ASSERT_EQ(std::count(probes.begin(), probes.end(), '\n'), 1) << probes;
  EXPECT_NE(Field(probes, {"cwd"}).find("/kevro-probe-"), std::string::npos) << probes;
  EXPECT_EQ(Field(probes, {"env", "KEVRO_ENV"}), "1") << probes;
  EXPECT_EQ(probes.find("daemon-own-key"), std::string::npos) << probes;
  EXPECT_EQ(Field(probes, {"stdin_null"}), "true") << probes;
}

TEST_F(AgentHistoryTest, RewindToTheFirstMessageStartsANewConversation) {
  StartStopped();
  Control c(d_->port());
  std::string ok = Restart(c, R"(,"rewind_to":"U1")");
  ASSERT_EQ(Field(ok, {"result", "rewind"}), "message") << ok << d_->child().err();
  std::string argv = WaitFile(fake_ + "/argv.json", "claude");
  EXPECT_EQ(argv.find("--resume"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("--fork-session"), std::string::npos) << argv;
}

TEST_F(AgentHistoryTest, ACliWithoutResumeAtForksTheWholeConversation) {
  StartStopped(R"({"probe_answer":"error: unknown option '--resume-session-at'"})");
  Control c(d_->port());
  // This CLI cannot resume at a message: the whole conversation forks.
  std::string ok = Restart(c, R"(,"rewind_to":"U2")");
  ASSERT_EQ(Field(ok, {"result", "rewind"}), "fork") << ok << d_->child().err();
  std::string argv = WaitFile(fake_ + "/argv.json", "--fork-session");
  EXPECT_NE(argv.find("--fork-session"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("--resume-session-at"), std::string::npos) << argv;
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), kPane), 101);
  EXPECT_TRUE(s.Until([](const Ev& e) {
    return e.json.find("This Claude CLI cannot rewind to a message") != std::string::npos;
  }));
}

TEST_F(AgentHistoryTest, FreshStartsANewConversationBelowTheOldOne) {
  StartStopped(R"({"session_id":")" + std::string(kNewSession) + R"("})", "{}",
               StoppedPane("p_000000000003", R"({"vendor":"codex","session_id":"c1"})"));
  Control c(d_->port());
  struct Refusal {
    std::string pane, extra, message;
  };
  const std::string fresh = R"(,"fresh":{"session_id":")" + std::string(kS) + R"(","text":"x"})";
  for (const Refusal& r : std::vector<Refusal>{
           {kPane, fresh + R"(,"rewind_to":"U2")", "fresh cannot go with rewind_to or profile_id"},
           {kPane, R"(,"fresh":{"text":"x"})", "fresh.session_id is required"},
           {kPane, R"(,"fresh":{"session_id":")" + std::string(kS) + R"(","text":"   "})",
            "fresh needs a message to start from"},
           {kPane, R"(,"fresh":{"session_id":"other","text":"x"})",
            "pane p_000000000001: the conversation changed: invalid state"},
           {"p_000000000003", R"(,"fresh":{"session_id":"c1","text":"x"})",
            "the codex CLI cannot start a fresh conversation in this session"},
       }) {
    std::string got = c.Request(R"({"type":"pane.restart","pane_id":")" + r.pane + "\"" +
                                r.extra + "}");
    EXPECT_EQ(Field(got, {"error", "message"}), r.message) << got;
  }

  std::string ok = Restart(
      c, R"(,"fresh":{"session_id":")" + std::string(kS) + R"(","text":"  Start over  "})");
  ASSERT_EQ(Field(ok, {"result", "fresh"}), "true") << ok << d_->child().err();
  ASSERT_TRUE(FakeRead("\"Start over\"")) << d_->child().err();
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_EQ(argv.find("--resume"), std::string::npos) << argv;
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), kPane), 101);
  auto divider = s.Until([](const Ev& e) { return Field(e.json, {"reason"}) == "new_conversation"; });
  ASSERT_TRUE(divider);
  EXPECT_EQ(Field(divider->json, {"message"}),
            "A new conversation started here from your latest message. The earlier conversation "
            "above is kept for reference and is not sent to the model; Past sessions can resume "
            "it.");
  bool old_above = false;
  for (const Ev& e : s.events) {
    if (e.seq >= divider->seq) break;
    old_above |= Field(e.json, {"text"}) == "Explain the build";
  }
  EXPECT_TRUE(old_above);
  EXPECT_TRUE(s.Until([](const Ev& e) {
    return e.type == "message.user" && Field(e.json, {"text"}) == "Start over";
  }));
  ASSERT_TRUE(WaitPane(c, kPane, [](const std::string& p) {
    return Field(p, {"agent", "session_id"}) == kNewSession;
  }));
  std::string saved = WaitFile(d_->StatePath(), "\"earlier\"");
  EXPECT_NE(saved.find("\"earlier\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(kS), std::string::npos) << saved;
}

TEST_F(AgentHistoryTest, AProfileSwitchCarriesItsKeyOnlyToTheCLI) {
  const std::string settings =
      R"({"provider_profiles":[)"
      R"({"id":"gw2","name":"Gateway two","vendor":"claude","base_url":"https://gw2.example/api"},)"
      R"({"id":"cx","name":"Codex one","vendor":"codex","base_url":"https://cx.example","key_env":"CX_KEY"}]})";
  InstallFake(R"({"session_id":")" + std::string(kS) + R"("})");
  const std::string keys = dir_.path() + "/provider-keys.json";
  std::ofstream(keys) << R"({"gw2":"sk-gw2-secret"})";
  ::chmod(keys.c_str(), 0600);
  Start(settings, StoppedPane("p_000000000004", R"({"vendor":"codex","session_id":"c1"})"));
  Control c(d_->port());
  std::string pane = Create(c);
  ASSERT_TRUE(FakeRead("\"hi\""));
  ASSERT_TRUE(WaitPane(c, pane, [](const std::string& p) {
    return Field(p, {"agent", "session_id"}) == kS;
  }));
  auto restart = [&](const std::string& id, const std::string& extra) {
    return c.Request(R"({"type":"pane.restart","pane_id":")" + id + "\"" + extra + "}");
  };
  EXPECT_EQ(Field(restart(pane, R"(,"profile_id":"zz")"), {"error", "message"}),
            "unknown provider profile \"zz\"");
  EXPECT_EQ(Field(restart(pane, R"(,"profile_id":"cx")"), {"error", "message"}),
            "provider profile \"cx\" is for codex, not claude");
  EXPECT_EQ(Field(restart("p_000000000004", R"(,"profile_id":"gw2")"), {"error", "message"}),
            "only a Claude session can continue on another profile");

  fs::remove(fake_ + "/env.json");
  std::string ok = restart(pane, R"(,"profile_id":"gw2","force":true)");
  ASSERT_EQ(Field(ok, {"result", "pane", "agent", "profile", "id"}), "gw2")
      << ok << d_->child().err();
  std::string env = WaitFile(fake_ + "/env.json", "ANTHROPIC_BASE_URL");
  EXPECT_EQ(Field(env, {"ANTHROPIC_BASE_URL"}), "https://gw2.example/api") << env;
  EXPECT_EQ(Field(env, {"ANTHROPIC_API_KEY"}), "sk-gw2-secret");
  EXPECT_NE(env.find("\"ANTHROPIC_AUTH_TOKEN\": \"\""), std::string::npos) << env;
  std::string argv = daemontest::ReadFile(fake_ + "/argv.json");
  EXPECT_NE(argv.find(std::string(R"("--resume", ")") + kS), std::string::npos) << argv;
  std::string remembered =
      WaitFile(d_->StatePath() + ".session-profiles.json", "gw2");
  EXPECT_NE(remembered.find(std::string("\"session_id\": \"") + kS + "\""), std::string::npos)
      << remembered;
  EXPECT_NE(remembered.find("\"profile_id\": \"gw2\""), std::string::npos) << remembered;
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_EQ(st.find("sk-gw2-secret"), std::string::npos);
  EXPECT_NE(st.find("\"key_stored\":true"), std::string::npos) << st;
  EXPECT_EQ(daemontest::ReadFile(d_->StatePath()).find("sk-gw2-secret"), std::string::npos);
  struct stat kst {};
  ASSERT_EQ(::stat(keys.c_str(), &kst), 0);
  EXPECT_EQ(kst.st_mode & 0777, 0600u);

  // Without its key the profile's pane refuses to start and says why.
  ASSERT_EQ(d_->Stop(SIGTERM), 0) << d_->child().err();
  fs::remove(keys);
  ASSERT_TRUE(d_->Start()) << d_->child().err();
  Control c2(d_->port());
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), pane), 101);
  EXPECT_TRUE(s.Until([](const Ev& e) {
    return e.json.find(
               "the key saved for endpoint profile Gateway two was removed; add it again in "
               "Settings") != std::string::npos;
  })) << d_->child().err();
}

TEST_F(AgentHistoryTest, SavedSessionsOfTheWorkspaceNameTheirPane) {
  StartStopped();
  Control c(d_->port());
  std::string r =
      c.Request(R"({"type":"agent.sessions","workspace_id":"w_000000000001","vendor":"claude"})");
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "session_id"}), kS) << r;
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "title"}), "Explain the build") << r;
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "turns"}), "2") << r;
  EXPECT_EQ(Field(r, {"result", "sessions", "0", "pane_id"}), kPane) << r;
  EXPECT_EQ(Field(r, {"result", "truncated"}), "") << r;
  EXPECT_EQ(Field(c.Request(R"({"type":"agent.sessions","workspace_id":"w_000000000001"})"),
                  {"error", "message"}),
            "vendor is required");
  EXPECT_EQ(Field(c.Request(R"({"type":"agent.sessions","workspace_id":"w_x","vendor":"claude"})"),
                  {"error", "message"}),
            "no workspace w_x");
}

TEST_F(AgentHistoryTest, BigFilesAreBoundedOrMovedAside) {
  InstallFake();
  fs::path dir = fs::path(dir_.path()) / ".claude" / "projects" / DirName(Work());
  fs::create_directories(dir);
  {
    std::ofstream out(dir / (std::string(kS) + ".jsonl"));
    for (int i = 0; i < 20001; ++i) {
      out << R"({"type":"user","uuid":"u)" << i << R"(","message":{"content":"p"}})" << "\n";
    }
  }
  std::ofstream(dir_.path() + "/state.json.session-profiles.json")
      << "[" << std::string(1048577, ' ') << "]";
  Start("{}", StoppedPane(kPane, R"({"vendor":"claude","session_id":")" + std::string(kS) + "\"}"));
  EXPECT_TRUE(fs::exists(dir_.path() + "/state.json.session-profiles.json.corrupt"));
  EXPECT_NE(d_->child().err().find("state.json.session-profiles.json is unreadable; moved to "
                                   "state.json.session-profiles.json.corrupt"),
            std::string::npos)
      << d_->child().err();
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), kPane), 101);
  auto snap = s.Frame("\"snapshot\"");
  ASSERT_TRUE(snap);
  EXPECT_NE(snap->find("\"truncated\":true"), std::string::npos);
  EXPECT_NE(snap->find("\"message_id\":\"u20000\""), std::string::npos);
}

}  // namespace
}  // namespace rorara::cmd
