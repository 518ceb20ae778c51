// Sessions that wait for the sessions they start, black-box: a parent agent pane spawns an
// awaited child through its own `rorara mcp`, the child reports with session_complete, and
// the parent is resumed once with the fenced report; request keys replay from the receipt;
// the person's resolve and release requests; a closed child resumes its parent. Each agent
// pane runs its own fake claude with a folder and script of its own, taken in launch order.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/mcp_shim_testing.h"
#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;

constexpr char kSettings[] =
    R"({"auto_restart":false,"plugins":{"session":{"tools":{"session_spawn":{"policy":"auto"},"session_complete":{"policy":"auto"}}}}})";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text of the nth user line (from 0) the fake read, or empty.
std::string UserLine(const std::string& stdin_file, size_t n) {
  std::ifstream in(stdin_file);
  size_t seen = 0;
  for (std::string l; std::getline(in, l);) {
    if (Field(l, {"type"}) != "user") continue;
    if (seen++ != n) continue;
    std::string content = Field(l, {"message", "content"});
    if (!content.empty() && content[0] == '[') return Field(content, {"0", "text"});
    return content;
  }
  return "";
}

class SessionAwaitTest : public AgentPaneFixture {
 protected:
  // One folder and script per launch of claude: launch n takes run<n> and script<n>.json.
  void InstallFakes(const std::vector<std::string>& scripts) {
    for (size_t i = 0; i < 8; ++i) {
      std::ofstream(dir_.path() + "/script" + std::to_string(i + 1) + ".json")
          << (i < scripts.size() ? scripts[i] : std::string("{}"));
    }
    std::string wrapper = bin_ + "/claude";
    // Only a session's launch (stream-json input) takes a run: the daemon's probe of
    // --resume-session-at (without --resume), its version and sign-in probes and its usage
    // reads run the plain fake.
    const std::string plain = "FAKE_CLAUDE_DIR=" + fake_ + " exec python3 " +
                              RORARA_SOURCE_DIR +
                              "/internal/agent/claude/testdata/fake_claude.py \"$@\";;\nesac\n";
    std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *\" --resume \"*) ;;\n"
                           << "*\" --resume-session-at\"*) " << plain
                           << "case \" $* \" in *\" --input-format stream-json \"*) ;;\n*) "
                           << plain << "n=1\nwhile ! mkdir \"" << dir_.path()
                           << "/run$n\" 2>/dev/null; do n=$((n+1)); done\n"
                           << "FAKE_CLAUDE_DIR=" << dir_.path() << "/run$n FAKE_CLAUDE_SCRIPT="
                           << dir_.path() << "/script$n.json exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
  }
  std::string Run(int n) { return dir_.path() + "/run" + std::to_string(n) + "/stdin.jsonl"; }
  std::unique_ptr<Shim> ShimOf(const std::string& pane) {
    const std::string config = dir_.path() + "/mcp/" + pane + ".json";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(config); })) << config;
    return Shim::FromEntry(daemontest::ReadFile(config));
  }
  // One tools/call; a card the call raises on the caller's pane is allowed once.
  std::string Tool(Control& c, Shim& shim, const std::string& caller, const std::string& tool,
                   const std::string& args) {
    const std::string id = std::to_string(++id_);
    auto answer = std::async(std::launch::async, [&] {
      return shim.Exchange(id, R"("method":"tools/call","params":{"name":")" + tool +
                                   R"(","arguments":)" + args + "}");
    });
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      std::string st = c.Request(R"({"type":"state.get"})");
      const std::string mark = R"("pending_plugin_call":{"kind":"call","request_id":")";
      size_t at = st.find(mark);
      if (at == std::string::npos) continue;
      at += mark.size();
      std::string request = st.substr(at, st.find('"', at) - at);
      c.Request(R"({"type":"plugins.call.respond","pane_id":")" + caller +
                R"(","request_id":")" + request + R"(","decision":"allow_once"})");
    }
    return answer.get();
  }
  static std::string Answer(const std::string& r) {
    return Field(r, {"result", "content", "0", "text"});
  }
  std::string PaneState(Control& c, const std::string& pane) {
    std::string st = c.Request(R"({"type":"state.get"})");
    return PaneIn(Field(st, {"result"}), pane);
  }
  int id_ = 10;
};

TEST_F(SessionAwaitTest, AnAwaitedChildReportsAndItsParentIsResumedOnce) {
  // The parent's first turn runs 7 s, long enough for the child to start and report in it.
  InstallFakes({R"({"turns":[[{"sleep":7},{"assistant":"ok"},{"result":{}}]]})"});
  Start(kSettings);
  Control c(d_->port());
  const std::string p = Create(c, "lead the work");
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(1), 0).empty(); })) << d_->child().err();
  std::unique_ptr<Shim> ps = ShimOf(p);

  std::string r = Tool(c, *ps, p, "session_spawn",
                       R"({"reason":"split","title":"Child","handoff":"do X","await":true})");
  std::string a = Answer(r);
  ASSERT_NE(Field(r, {"result", "isError"}), "true") << r << d_->child().err();
  const std::string child = Field(a, {"pane_id"});
  ASSERT_FALSE(child.empty()) << r;
  EXPECT_EQ(Field(a, {"awaited"}), "true") << a;
  EXPECT_EQ(Field(a, {"workspace_id"}), "w_000000000001") << a;
  EXPECT_EQ(Field(a, {"permission_mode"}), "manual") << a;
  EXPECT_EQ(Field(a, {"title"}), "Child") << a;

  const std::string first =
      "[Kevro: the session \"lead the work\" (pane " + p +
      ") waits for this one. When the work is done or cannot be done, call session_complete "
      "with status and result.]\n\ndo X";
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(2), 0).empty(); })) << d_->child().err();
  EXPECT_EQ(UserLine(Run(2), 0), first);

  std::string st = Field(c.Request(R"({"type":"state.get"})"), {"result", "state"});
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "1", "name"}), "Child") << st;
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "1", "panes", "0", "id"}), child);
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "1", "panes", "1", "id"}), "");
  std::string pp = PaneState(c, p);
  EXPECT_EQ(Field(pp, {"awaiting", "state"}), "pending") << pp;
  EXPECT_EQ(Field(pp, {"awaiting", "children", "0", "pane_id"}), child) << pp;
  EXPECT_EQ(Field(pp, {"awaiting", "children", "1", "pane_id"}), "") << pp;
  EXPECT_EQ(Field(PaneState(c, child), {"awaited_by"}), p);

  // The receipt on the child's tab, as the state file keeps it.
  ASSERT_TRUE(WaitFor([&] {
    std::string f = daemontest::ReadFile(d_->StatePath());
    return Field(f, {"workspaces", "0", "tabs", "1", "session_receipts", "0",
                     "HandoffDelivered"}) == "true";
  }));
  std::string file = daemontest::ReadFile(d_->StatePath());
  std::string rec = Field(file, {"workspaces", "0", "tabs", "1", "session_receipts", "0"});
  EXPECT_EQ(Field(file, {"workspaces", "0", "tabs", "1", "session_receipts", "1"}), "");
  EXPECT_EQ(Field(rec, {"Operation"}), "spawn") << rec;
  EXPECT_EQ(Field(rec, {"Caller"}), p);
  EXPECT_EQ(Field(rec, {"Key"}), "");
  EXPECT_EQ(Field(rec, {"Source"}), "w_000000000001");
  EXPECT_EQ(Field(rec, {"Destination"}), "w_000000000001");
  EXPECT_EQ(Field(rec, {"PaneID"}), child);
  EXPECT_EQ(Field(rec, {"HandoffDigest"}), Sha256Hex(first));
  EXPECT_EQ(Field(rec, {"Completed"}), "true");
  EXPECT_EQ(Field(rec, {"Digest"}).size(), 64u) << rec;

  // The child reports while the parent's turn still runs: the parent reads nothing yet.
  std::unique_ptr<Shim> cs = ShimOf(child);
  r = Tool(c, *cs, child, "session_complete", R"({"reason":"report","status":"done","result":"ok"})");
  a = Answer(r);
  EXPECT_EQ(Field(a, {"awaited_by"}), p) << r;
  EXPECT_EQ(Field(a, {"status"}), "done");
  EXPECT_EQ(Field(a, {"result_bytes"}), "2");
  EXPECT_EQ(Field(a, {"attempt"}), "1");
  EXPECT_EQ(Field(a, {"already"}), "");
  EXPECT_EQ(UserLine(Run(1), 1), "");

  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(1), 1).empty(); })) << d_->child().err();
  std::string resume = UserLine(Run(1), 1);
  EXPECT_NE(resume.find("every session you waited for has finished"), std::string::npos)
      << resume;
  const std::string open = "<child_result pane=\"" + child +
                           "\" title=\"Child\" status=\"done\" nonce=\"";
  size_t at = resume.find(open);
  ASSERT_NE(at, std::string::npos) << resume;
  const std::string nonce = resume.substr(at + open.size(), 32);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  EXPECT_NE(resume.find("]\n\n" + open + nonce + "\">\nok\n</child_result nonce=\"" + nonce +
                        "\">"),
            std::string::npos)
      << resume;
  EXPECT_EQ(Count(resume, nonce), 4u) << resume;
  ASSERT_TRUE(WaitFor([&] { return Field(PaneState(c, p), {"awaiting"}).empty(); }));
  EXPECT_EQ(Field(PaneState(c, child), {"report", "delivery"}), "resume");

  // The same report again changes nothing and sends nothing.
  r = Tool(c, *cs, child, "session_complete", R"({"reason":"report","status":"done","result":"ok"})");
  a = Answer(r);
  EXPECT_EQ(Field(a, {"already"}), "true") << r;
  EXPECT_EQ(Field(a, {"delivery"}), "resume") << r;

  // A second tab of the same title, and a keyed spawn retried.
  r = Tool(c, *ps, p, "session_spawn", R"({"reason":"more","title":"Child","handoff":"do Y"})");
  EXPECT_EQ(Field(Answer(r), {"title"}), "Child (2)") << r;
  r = Tool(c, *ps, p, "session_spawn",
           R"({"reason":"k","title":"Keyed","handoff":"do Z","request_key":"k1"})");
  std::string keyed = Field(Answer(r), {"pane_id"});
  ASSERT_FALSE(keyed.empty()) << r;
  EXPECT_EQ(Field(Answer(r), {"reused"}), "");
  r = Tool(c, *ps, p, "session_spawn",
           R"({"reason":"k","title":"Keyed","handoff":"do Z","request_key":"k1"})");
  EXPECT_EQ(Field(Answer(r), {"pane_id"}), keyed) << r;
  EXPECT_EQ(Field(Answer(r), {"reused"}), "true") << r;
  st = Field(c.Request(R"({"type":"state.get"})"), {"result", "state"});
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "3", "name"}), "Keyed") << st;
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "4", "id"}), "") << st;
  EXPECT_EQ(Field(st, {"workspaces", "0", "tabs", "1", "panes", "1", "id"}), "") << st;
  // The parent read exactly the two prompts.
  EXPECT_EQ(UserLine(Run(1), 2), "");
}

TEST_F(SessionAwaitTest, ThePersonResolvesReleasesAndClosesWaits) {
  // The parent's turns of the person's prompts 2 and 4 run while it spawns; a wait begins in
  // the turn whose tool call made it.
  const std::string quick = R"([{"assistant":"ok"},{"result":{}}])";
  const std::string slow = R"([{"sleep":4},{"assistant":"ok"},{"result":{}}])";
  InstallFakes({R"({"turns":[)" + quick + "," + slow + "," + quick + "," + slow + "," + quick +
                "]}"});
  Start(kSettings);
  Control c(d_->port());
  const std::string p = Create(c, "lead the work");
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(1), 0).empty(); })) << d_->child().err();
  std::unique_ptr<Shim> ps = ShimOf(p);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), p), 101);
  ASSERT_TRUE(s.Type("turn.finished"));

  struct Case {
    std::string request, code, message;
  } cases[] = {
      {R"({"type":"pane.await.resolve","status":"done"})", "bad_request", "pane_id is required"},
      {R"({"type":"pane.await.resolve","pane_id":")" + p + R"(","status":"running"})",
       "bad_request", "status is done, failed or cancelled"},
      {R"({"type":"pane.await.resolve","pane_id":")" + p + R"(","status":"done"})",
       "invalid_state", "no session waits for pane " + p},
      {R"({"type":"pane.await.release","pane_id":")" + p + R"("})", "invalid_state",
       "pane " + p + " is not waiting for any session"},
      {R"({"type":"pane.await.release"})", "bad_request", "pane_id is required"},
  };
  for (const auto& tc : cases) {
    std::string r = c.Request(tc.request);
    EXPECT_EQ(Field(r, {"error", "code"}), tc.code) << tc.request << " " << r;
    EXPECT_EQ(Field(r, {"error", "message"}), tc.message) << tc.request << " " << r;
  }

  // Stop waiting while the child still works: an empty fence that says so.
  s.Send(R"({"type":"send","text":"spawn slow"})");
  ASSERT_TRUE(WaitFor([&] { return UserLine(Run(1), 1) == "spawn slow"; }));
  std::string r = Tool(c, *ps, p, "session_spawn",
                       R"({"reason":"a","title":"Slow","handoff":"work on","await":true})");
  const std::string child = Field(Answer(r), {"pane_id"});
  ASSERT_FALSE(child.empty()) << r << d_->child().err();
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(2), 0).empty(); }));
  r = c.Request(R"({"type":"pane.await.release","pane_id":")" + p + R"("})");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(1), 2).empty(); })) << d_->child().err();
  std::string released = UserLine(Run(1), 2);
  EXPECT_TRUE(released.starts_with("[Kevro: the user stopped waiting.")) << released;
  EXPECT_NE(released.find("status=\"still running; you no longer wait for it\""),
            std::string::npos)
      << released;
  EXPECT_NE(released.find("\">\n</child_result"), std::string::npos) << released;
  EXPECT_EQ(Field(PaneState(c, p), {"awaiting"}), "");

  // Closing an awaited child resumes its parent with the closed status.
  ASSERT_TRUE(s.Type("turn.finished"));
  ASSERT_TRUE(s.Type("turn.finished"));
  s.Send(R"({"type":"send","text":"spawn gone"})");
  ASSERT_TRUE(WaitFor([&] { return UserLine(Run(1), 3) == "spawn gone"; }));
  r = Tool(c, *ps, p, "session_spawn",
           R"({"reason":"b","title":"Gone","handoff":"go away","await":true})");
  const std::string gone = Field(Answer(r), {"pane_id"});
  ASSERT_FALSE(gone.empty()) << r;
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(3), 0).empty(); }));
  r = c.Request(R"({"type":"pane.close","pane_id":")" + gone + R"("})");
  EXPECT_EQ(Field(r, {"error"}), "") << r;
  ASSERT_TRUE(WaitFor([&] { return !UserLine(Run(1), 4).empty(); })) << d_->child().err();
  EXPECT_NE(UserLine(Run(1), 4).find("status=\"closed without a result; treat it as not done\""),
            std::string::npos)
      << UserLine(Run(1), 4);
}

}  // namespace
}  // namespace rorara::cmd
