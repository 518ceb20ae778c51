// The control connection seen from a client over a real loopback WebSocket.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/server/control/control_testing.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using testing::Client;
using testing::Daemon;
using testing::Frame;

TEST(ControlHandshake, HelloFirstThenNegotiatedResultThenMismatchCloses) {
  Daemon d;
  Client c(d.port());
  Frame early = c.Call(1, R"({"id":1,"type":"ping"})");
  EXPECT_EQ(
      early.text,
      R"({"id":1,"type":"error","error":{"code":"handshake_required","message":"first frame must be hello"}})"
      "\n");

  Frame hello = c.Call(2, R"({"id":2,"type":"hello","protocols":[1,2],"client":"test"})");
  ASSERT_EQ(hello.Str("type"), "ok") << hello.text;
  EXPECT_EQ(hello.Int("result.protocol"), 2);
  EXPECT_EQ(hello.Str("result.daemon"), "rorara/test");
  EXPECT_TRUE(hello.Has("result.build.version"));
  EXPECT_TRUE(hello.Has("result.name"));
  EXPECT_TRUE(hello.Has("result.machine_id"));
  std::vector<std::string> scopes;
  for (auto v : hello.At("result.scopes")->items()) scopes.emplace_back(v.String());
  EXPECT_EQ(scopes,
            (std::vector<std::string>{"agent", "machine", "terminal", "view", "workspace"}));
  std::vector<std::string> features;
  for (auto v : hello.At("result.features")->items()) features.emplace_back(v.String());
  EXPECT_EQ(features,
            (std::vector<std::string>{"schedule_keepalive", "schedule_weekdays", "schedule_ids",
                                      "ssh_host_from_keepass", "link_connect", "graceful_pause",
                                      "babysit_session", "ssh_host_keepass_refs", "pr_list",
                                      "workspace_init", "pr_view", "daemon_restart"}));
  EXPECT_EQ(hello.At("result.fleet")->raw(), "{}");
  std::string conn_id = hello.Str("result.connection_id");
  EXPECT_EQ(conn_id.size(), 12u);
  EXPECT_EQ(conn_id.find_first_not_of("0123456789abcdef"), std::string::npos) << conn_id;
  EXPECT_FALSE(hello.Has("result.cross_machine_agents"));

  EXPECT_EQ(c.Call(3, R"({"id":3,"type":"ping"})").text,
            "{\"id\":3,\"type\":\"ok\",\"result\":{}}\n");

  Frame mismatch = c.Call(4, R"({"id":4,"type":"hello","protocols":[3]})");
  EXPECT_EQ(mismatch.Str("error.code"), "protocol_mismatch");
  EXPECT_EQ(mismatch.Str("error.message"), "no offered protocol version is supported");
  EXPECT_EQ(mismatch.At("error.data")->raw(), R"({"supported":[2,1]})");
  EXPECT_TRUE(c.Read().text.empty()) << "a mismatch ends the connection";
}

TEST(ControlHandshake, ProtocolOneIsNegotiatedWhenOnlyOneIsOffered) {
  Daemon d;
  Client c(d.port());
  EXPECT_EQ(c.Hello(1, "[1]").Int("result.protocol"), 1);
  EXPECT_EQ(c.Hello(2, "[]").Str("error.code"), "protocol_mismatch");
}

TEST(ControlFrames, MalformedFramesAreAnsweredAndTheConnectionStaysOpen) {
  Daemon d;
  Client c(d.port());
  c.Hello();
  struct Case {
    std::string frame;
    int64_t id;
    std::string message;
  };
  const Case cases[] = {
      {"nope", 0, "malformed request frame"},
      {"[1,2]", 0, "malformed request frame"},
      {R"({"id":7,"type":"pane.resize","cols":"x"})", 7, R"(field "cols" has the wrong type)"},
      {R"({"id":"7","type":"ping"})", 0, R"(field "id" has the wrong type)"},
      {R"({"id":0,"type":"ping"})", 0, "id must be a positive integer"},
      {R"({"id":-3,"type":"ping"})", 0, "id must be a positive integer"},
      {R"({"type":"ping"})", 0, "id must be a positive integer"},
      {R"({"id":5,"type":"nope.x"})", 5, R"(unknown request type "nope.x")"},
  };
  for (const Case& tc : cases) {
    c.Send(tc.frame);
    Frame f = c.Read();
    EXPECT_EQ(f.Int("id"), tc.id) << tc.frame;
    EXPECT_EQ(f.Str("type"), "error") << tc.frame;
    EXPECT_EQ(f.Str("error.code"), "bad_request") << tc.frame;
    EXPECT_EQ(f.Str("error.message"), tc.message) << tc.frame;
  }
  EXPECT_EQ(c.Call(9, R"({"id":9,"type":"ping"})").Str("type"), "ok");
}

// A ping padded with a parameter to exactly n bytes.
std::string PaddedPing(int64_t id, size_t n) {
  std::string head = R"({"id":)" + std::to_string(id) + R"(,"type":"ping","detail":")";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(ControlFrames, ReadLimitIsOneMebibytePerMessage) {
  Daemon d;
  Client c(d.port());
  c.Hello();
  std::string exact = PaddedPing(2, 1048576);
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(c.Call(2, exact).Str("type"), "ok");
  c.Send(PaddedPing(3, 1048577));
  EXPECT_TRUE(c.Read().text.empty());
  EXPECT_EQ(c.close_code(), 1009);
}

TEST(ControlFrames, BinaryFramesAreReadAndBadUtf8TextEndsWith1007) {
  Daemon d;
  Client c(d.port());
  c.Hello();
  c.Send(R"({"id":2,"type":"ping"})", /*binary=*/true);
  EXPECT_EQ(c.Await(2).Str("type"), "ok");
  c.Send("{\"id\":3,\"type\":\"ping\",\"detail\":\"\xff\"}");
  EXPECT_TRUE(c.Read().text.empty());
  EXPECT_EQ(c.close_code(), 1007);
}

class ControlWorkspaces : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("control-ws-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ControlWorkspaces, CreateBroadcastsToEveryConnectionBeforeTheAnswer) {
  Daemon d;
  Client sender(d.port());
  Client idle(d.port());
  sender.Hello();
  idle.Hello();

  Frame rel = sender.Call(2, R"({"id":2,"type":"workspace.create","name":"x","cwd":"rel"})");
  EXPECT_EQ(rel.Str("error.code"), "bad_request");
  EXPECT_EQ(rel.Str("error.message"), R"(cwd must be an absolute path, got "rel")");
  EXPECT_TRUE(sender.events.empty());

  std::string frame =
      R"({"id":3,"type":"workspace.create","name":"proj","cwd":")" + dir_.string() + R"("})";
  Frame ok = sender.Call(3, frame);
  ASSERT_EQ(ok.Str("type"), "ok") << ok.text;
  std::string id = ok.Str("result.workspace.id");
  EXPECT_EQ(id.rfind("w_", 0), 0u) << id;
  EXPECT_EQ(ok.Str("result.workspace.cwd"), dir_.string());
  ASSERT_EQ(sender.events.size(), 1u) << "state.changed comes before the answer";
  EXPECT_EQ(sender.events[0].Str("event"), "state.changed");
  EXPECT_NE(sender.events[0].text.find(id), std::string::npos);
  EXPECT_FALSE(sender.events[0].Has("rev"));

  Frame seen = idle.Read();
  EXPECT_EQ(seen.Str("event"), "state.changed");
  EXPECT_NE(seen.text.find(id), std::string::npos);
  EXPECT_TRUE(seen.Has("state.machine.panes.max"));
  EXPECT_TRUE(seen.Has("state.card_queues"));

  Frame missing = sender.Call(
      4, R"({"id":4,"type":"workspace.update","workspace_id":"w_000000000000","needs_gpu":true})");
  EXPECT_EQ(missing.Str("error.code"), "not_found");
  EXPECT_EQ(missing.Str("error.message"), "no workspace w_000000000000: not found");

  Frame renamed = sender.Call(
      5, R"({"id":5,"type":"workspace.rename","workspace_id":")" + id + R"(","name":"renamed"})");
  EXPECT_EQ(renamed.text, "{\"id\":5,\"type\":\"ok\",\"result\":{}}\n");
}

TEST_F(ControlWorkspaces, UpdateChecksComeBeforeAnyChange) {
  Daemon d;
  Client c(d.port());
  c.Hello();
  std::string id =
      c.Call(2, R"({"id":2,"type":"workspace.create","name":"p","cwd":")" + dir_.string() + R"("})")
          .Str("result.workspace.id");
  ASSERT_FALSE(id.empty());
  uint64_t rev = d.store().Revision();
  struct Case {
    std::string params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {R"("workspace_id":"")", "bad_request", "workspace_id is required"},
      {R"("workspace_id":"W","cwd":"x")", "bad_request",
       R"(cwd must be an absolute path, got "x")"},
      {R"("workspace_id":"W","cwd":"/tmp","lumetra_project":"Bad_Name")", "bad_request",
       "lumetra_project must be 1 to 100 characters of a-z, 0-9 and -"},
      {R"("workspace_id":"W","revision":5)", "bad_request",
       R"(field "revision" has the wrong type)"},
  };
  int64_t n = 10;
  for (const Case& tc : cases) {
    std::string params = tc.params;
    if (auto at = params.find("\"W\""); at != std::string::npos)
      params.replace(at, 3, "\"" + id + "\"");
    Frame f = c.Call(
        n, R"({"id":)" + std::to_string(n) + R"(,"type":"workspace.update",)" + params + "}");
    EXPECT_EQ(f.Str("error.code"), tc.code) << tc.params;
    EXPECT_EQ(f.Str("error.message"), tc.message) << tc.params;
    ++n;
  }
  EXPECT_EQ(d.store().Revision(), rev) << "a refused update changes nothing";
  Frame ok = c.Call(
      99, R"({"id":99,"type":"workspace.update","workspace_id":")" + id + R"(","needs_gpu":true})");
  EXPECT_EQ(ok.text, "{\"id\":99,\"type\":\"ok\",\"result\":{}}\n");
  EXPECT_GT(d.store().Revision(), rev);
}

state::State ModelWithAgentPane() {
  state::State s = state::DefaultState("/tmp");
  state::Pane agent;
  agent.id = "p_0000000000aa";
  agent.kind = "agent";
  agent.title = "agent";
  agent.agent.emplace();
  s.workspaces.at(0).tabs.at(0).panes.push_back(agent);
  return s;
}

TEST(ControlProtocols, ProtocolOneSeesItsOwnViewAndIsRefusedProtocolTwoTypes) {
  Daemon d(ModelWithAgentPane());
  Client v1(d.port());
  Client v2(d.port());
  v1.Hello(1, "[1]");
  v2.Hello(1, "[2]");

  Frame refused = v1.Call(2, R"({"id":2,"type":"workspace.update","workspace_id":""})");
  EXPECT_EQ(refused.Str("error.code"), "bad_request");
  EXPECT_EQ(refused.Str("error.message"), "workspace.update requires protocol 2");
  EXPECT_EQ(v1.Call(3, R"({"id":3,"type":"pr.list"})").Str("error.message"),
            "pr.list requires protocol 2");
  EXPECT_EQ(v1.Call(4, R"({"id":4,"type":"extensions.mcp.preview"})").Str("error.message"),
            "MCP copy requires protocol 2");

  Frame s1 = v1.Call(5, R"({"id":5,"type":"state.get"})");
  ASSERT_EQ(s1.Str("type"), "ok");
  EXPECT_FALSE(s1.Has("result.state.card_queues"));
  EXPECT_EQ(s1.text.find("p_0000000000aa"), std::string::npos);
  EXPECT_TRUE(s1.Has("result.state.machine.panes"));
  EXPECT_EQ(s1.Int("result.state.machine.panes.used"), 1) << "the hidden agent pane counts";
  EXPECT_FALSE(s1.Has("result.state.machine.home"));

  Frame s2 = v2.Call(5, R"({"id":5,"type":"state.get"})");
  EXPECT_EQ(s2.At("result.state.card_queues")->raw(), "[]");
  EXPECT_NE(s2.text.find("p_0000000000aa"), std::string::npos);
}

TEST(ControlReader, StateRevisionAlreadySentIsNotBroadcastAgain) {
  Daemon d;
  Client c(d.port());
  c.Hello();
  ASSERT_EQ(c.Call(2, R"({"id":2,"type":"state.get"})").Str("type"), "ok");
  d.server().broadcastState();  // the same revision
  d.store().BumpRevision();
  d.server().broadcastState();  // a newer one
  Frame f = c.Call(3, R"({"id":3,"type":"ping"})");
  EXPECT_EQ(f.Str("type"), "ok");
  EXPECT_EQ(c.events.size(), 1u);
}

TEST(ControlReader, MachineInfoOnLoopback) {
  Daemon d;
  Client c(d.port());
  c.Hello();
  Frame f = c.Call(2, R"({"id":2,"type":"machine.info"})");
  EXPECT_EQ(f.Str("result.transport"), "loopback");
  EXPECT_EQ(f.Str("result.peer"), "127.0.0.1");
  EXPECT_EQ(f.At("result.device")->raw(), "null");
  EXPECT_GE(f.Int("result.uptime_seconds"), 0);
  EXPECT_TRUE(f.Has("result.reconnects"));
}

}  // namespace
}  // namespace rorara::server
