// The status line against the built daemon: the endpoint's refusals, a status line for an
// agent pane's session reaching its stream, the `statusline` subcommand run by a
// short-lived process in a terminal pane (an observed agent, the account's limits, the
// person's own chained command), and the stall mark of a silent turn.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFakeSession[] = "9c8b7a65-4321-4fed-8cba-0123456789ab";

class StatuslineTest : public AgentPaneFixture {
 protected:
  std::string Post(const std::string& method, const std::string& headers, const std::string& body) {
    return daemontest::Exchange(
        d_->port(), method + " /telemetry/statusline HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
  }
  std::string PostJSON(const std::string& body) {
    return Post("POST", "Content-Type: application/json\r\n", body);
  }
};

TEST_F(StatuslineTest, EndpointRefusalsAndAnAgentPanesUsage) {
  InstallFake(R"({"turns": [[{"assistant": "ok"}, {"result": {}}]]})");
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  Stream s;
  ASSERT_EQ(s.Open(d_->port(), id), 101);
  ASSERT_TRUE(s.Type("turn.finished")) << d_->child().err();

  struct Case {
    std::string answer, status, error;
  } cases[] = {
      {Post("GET", "", ""), "405", "POST only"},
      {Post("POST", "Content-Type: text/plain\r\n", "{}"), "415",
       "statusline bodies must be sent as application/json"},
      {Post("POST", "Content-Type: application/json\r\nOrigin: http://localhost\r\n", "{}"), "403",
       "the statusline endpoint is for local processes, not browsers"},
      {PostJSON("[1]"), "400", "statusline body must be a JSON object"},
      {PostJSON("{}"), "400", "statusline body needs a session_id"},
  };
  for (const auto& tc : cases) {
    EXPECT_NE(tc.answer.find("HTTP/1.1 " + tc.status), std::string::npos) << tc.answer;
    EXPECT_NE(tc.answer.find(R"({"error":")" + tc.error + "\"}"), std::string::npos) << tc.answer;
  }
  EXPECT_NE(cases[0].answer.find("Allow: POST"), std::string::npos) << cases[0].answer;

  std::string answer = PostJSON(
      std::string(R"({"session_id":")") + kFakeSession +
      R"(","cost":{"total_cost_usd":1e400},"context_window":{"context_window_size":200000,)"
      R"("current_usage":{"input_tokens":1000,"output_tokens":7,"cache_creation_input_tokens":200,)"
      R"("cache_read_input_tokens":500}}})");
  EXPECT_NE(answer.find("HTTP/1.1 202"), std::string::npos) << answer;
  auto usage = s.Until([](const Ev& e) {
    return e.type == "usage" && Field(e.json, {"context_used"}) == "1700";
  });
  ASSERT_TRUE(usage);
  EXPECT_EQ(Field(usage->json, {"context_size"}), "200000");
  EXPECT_TRUE(Field(usage->json, {"cost_usd"}).empty()) << "an infinite cost is no cost";
  // The state is still written and read whole.
  std::string st = c.Request(R"({"type":"state.get"})");
  EXPECT_EQ(Field(st, {"error"}), "") << st;
}

TEST_F(StatuslineTest, SubcommandInATerminalPaneObservesTheCLI) {
  InstallFake();
  Start();
  Control c(d_->port());
  const std::string proj = dir_.path() + "/proj";
  fs::create_directories(proj + "/.claude");
  std::ofstream(proj + "/.claude/settings.json")
      << R"({"statusLine":{"type":"command","command":"cat > chained.json; echo chained-out"}})";
  const std::string payload =
      R"({"session_id":"obs-1","model":{"id":"claude-hand"},"rate_limits":{)"
      R"("five_hour":{"used_percentage":42.5,"resets_at":1767225600},)"
      R"("seven_day":{"used_percentage":10,"resets_at":1767830400}}})";
  std::ofstream(dir_.path() + "/payload.json") << payload;
  // A short-lived program that is not a shell runs the command, as the CLI does.
  const std::string runner =
      "import subprocess, sys\n"
      "r = subprocess.run([sys.argv[1], 'statusline', '-addr', sys.argv[2]],"
      " stdin=open(sys.argv[3]), capture_output=True)\n"
      "open(sys.argv[4], 'wb').write(b'%d\\n' % r.returncode + r.stdout + r.stderr)\n";
  std::ofstream(dir_.path() + "/runner.py") << runner;
  const std::string out = dir_.path() + "/out";
  const std::string script = "cd " + proj + " && KEVRO_ENV=1 python3 " + dir_.path() +
                             "/runner.py " + std::string(RORARA_BINARY) + " 127.0.0.1:" + std::to_string(d_->port()) +
                             " " + dir_.path() + "/payload.json " + out + "; exec sleep 600";
  std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                            R"(","kind":"terminal","command":["/bin/sh","-c",)" + Quoted(script) +
                            "]}");
  std::string pane = Field(r, {"result", "pane", "id"});
  ASSERT_FALSE(pane.empty()) << r;
  std::string account;
  ASSERT_TRUE(WaitPane(c, pane, [&](const std::string& p) {
    return Field(p, {"agent", "observed"}) == "true" && Field(p, {"agent", "session_id"}) == "obs-1";
  })) << d_->child().err();
  std::string st = c.Request(R"({"type":"state.get"})");
  account = Field(st, {"result", "state", "account", "claude"});
  if (account.empty()) account = Field(st, {"result", "account", "claude"});
  EXPECT_EQ(Field(account, {"source"}), "statusline") << st.substr(0, 2000);
  EXPECT_EQ(Field(account, {"five_hour", "used_pct"}), "43") << account;
  EXPECT_EQ(Field(account, {"windows", "0", "label"}), "5h") << account;
  EXPECT_EQ(Field(account, {"windows", "0", "duration_mins"}), "300") << account;
  EXPECT_EQ(Field(account, {"windows", "1", "label"}), "Weekly") << account;
  EXPECT_EQ(Field(account, {"windows", "1", "duration_mins"}), "10080") << account;

  ASSERT_TRUE(WaitFor([&] { return fs::exists(out) && fs::file_size(out) > 2; }));
  std::string got = daemontest::ReadFile(out);
  EXPECT_EQ(got, "0\nchained-out\n");
  std::string chained = daemontest::ReadFile(proj + "/chained.json");
  EXPECT_EQ(chained, payload) << "the person's command gets the payload as the CLI wrote it";

  // The runner has exited: the next sweep ends the observed agent.
  ASSERT_TRUE(WaitPane(c, pane, [&](const std::string& p) {
    return !p.empty() && Field(p, {"agent", "observed"}) != "true";
  }));
}

TEST_F(StatuslineTest, EmptyStdinIsSaidAndStillSucceeds) {
  InstallFake();
  std::string cmd = std::string(RORARA_BINARY) + " statusline < /dev/null 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof(buf), f)) text.append(buf, n);
  int status = pclose(f);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "rorara statusline: no statusline payload on stdin\n");
}

TEST_F(StatuslineTest, ASilentTurnIsMarkedAndClearedAtItsEnd) {
  InstallFake(R"({"turns": [[{"sleep": 13}, {"assistant": "late"}, {"result": {}}]]})");
  extra_env_ = {"KEVRO_E2E=1", "KEVRO_E2E_HEALTH_INTERVAL_MS=500"};
  Start();
  Control c(d_->port());
  std::string id = Create(c);
  // Read through state.get: a quiet pane sends no frames for longer than a read waits.
  auto pane = [&] {
    std::string result = Field(c.Request(R"({"type":"state.get"})"), {"result"});
    std::string p = PaneIn(result, id);
    return p.empty() ? PaneIn(R"({"state":)" + result + "}", id) : p;
  };
  std::string marked;
  ASSERT_TRUE(WaitFor([&] {
    marked = pane();
    return Field(marked, {"agent", "health", "status"}) == "possibly_stalled";
  })) << marked << d_->child().err();
  EXPECT_EQ(Field(marked, {"agent", "health", "quiet"}), "") << marked;
  ASSERT_TRUE(WaitFor([&] {
    std::string p = pane();
    return Field(p, {"agent", "turn"}) == "idle" && Field(p, {"agent", "health"}).empty();
  }));
}

}  // namespace
}  // namespace rorara::cmd
