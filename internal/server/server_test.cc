#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

TEST(Origins, TheUpgradeRule) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {
      // No header, and the origins of the desktop app and of local development pages.
      {"", true},
      {"http://localhost", true},
      {"http://localhost:1420", true},
      {"HTTP://localhost", true},
      {"HTTP://LOCALHOST", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:5173", true},
      {"http://tauri.localhost", true},
      {"tauri://localhost", true},
      {"Tauri://LocalHost:65535", true},
      // Hosts that only begin like an allowed one, and forms no browser sends.
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1x.example", false},
      {"http://127.0.0.1.1", false},
      {"http://127.0.0.1.", false},
      {"http://localhost.", false},
      {"http://127.0.0.1%2eevil.example", false},
      {"http://127.0.0.1%2Eevil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhostx", false},
      {"http://evil.example#127.0.0.1", false},
      {"http://user@127.0.0.1", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://127.0.0.1/x", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1?x", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:80x", false},
      {"http://127.0.0.1:80:80", false},
      {"http://127.0.0.1:-1", false},
      {"http://127.0.0.1 ", false},
      {" http://127.0.0.1", false},
      {"http://127.0.0.1\t", false},
      {std::string("http://127.0.0.1\0.evil.example", 30), false},
      {"http://[::1]", false},
      {"http://[::1]:1420", false},
      {"http://taur\xc4\xb0.localhost", false},  // a capital dotted I lower-cases to "i"
      {"http:///127.0.0.1", false},
      {"http:127.0.0.1", false},
      {"//127.0.0.1", false},
      {"https://localhost", false},
      {"ws://localhost", false},
      {"file://localhost", false},
      {"tauri://tauri.localhost", false},
      {"tauri://127.0.0.1", false},
      {"null", false},
      {"::", false},
      {"http://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowedOrigin(c.origin), c.allowed) << c.origin;
}

TEST(Hosts, OnlyLoopbackNames) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {{"127.0.0.1", true},
                        {"127.0.0.1:9700", true},
                        {"localhost", true},
                        {"LocalHost:9700", true},
                        {"[::1]", true},
                        {"[::1]:9700", true},
                        {"", false},
                        {"evil.example", false},
                        {"evil.example:9700", false},
                        {"127.0.0.2:9700", false},
                        {"::1", false},
                        {"localhost:x", false},
                        {"127.0.0.1:9700:1", false},
                        // A port is a number from 1 to 65535.
                        {"127.0.0.1:1", true},
                        {"localhost:65535", true},
                        {"[::1]:65535", true},
                        {"127.0.0.1:99999", false},
                        {"127.0.0.1:65536", false},
                        {"localhost:0", false},
                        {"[::1]:00000", false},
                        {"127.0.0.1:", false},
                        {"127.0.0.1:123456", false}};
  for (const Case& c : cases) EXPECT_EQ(allowedLocalHost(c.host), c.allowed) << c.host;
}

class FakeConn : public ControlConn {
 public:
  explicit FakeConn(int protocol) : protocol_(protocol) {}
  int protocolVersion() const override { return protocol_; }
  void queueState(uint64_t rev, const state::State&) override { states.push_back(rev); }
  void queueEvent(const std::string& frame) override { events.push_back(frame); }
  void close() override { closed = true; }
  void waitWriter() override { waited = closed; }
  std::vector<uint64_t> states;
  std::vector<std::string> events;
  bool closed = false;
  bool waited = false;

 private:
  int protocol_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/server_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto s = state::Store::LoadWithHome(dir_ + "/state.json", dir_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(s).value();
    srv_ = Server::New(store_.get(), Options{});
  }
  void TearDown() override {
    srv_.reset();
    for (int fd : outside_) {
      if (fd >= 0) ::close(fd);
    }
    std::filesystem::remove_all(dir_);
  }
  Response Serve(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    req.peer_inode = OutsideSocket();
    req.headers = {{"Host", "127.0.0.1:9700"}};
    for (auto& h : headers) req.headers.push_back(h);
    Response resp;
    srv_->ServeHTTP(req, resp);
    return resp;
  }

  // The inode of a socket this process holds: the peer check's answer for a client outside
  // the daemon's tree (the test is the daemon, and its own sockets are no pane's).
  uint64_t OutsideSocket() {
    if (outside_[0] < 0)
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outside_), 0);
    struct stat st {};
    EXPECT_EQ(::fstat(outside_[0], &st), 0);
    return st.st_ino;
  }

  int outside_[2] = {-1, -1};
  std::string dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ServerTest, DefaultsOfNew) {
  EXPECT_EQ(srv_->options().ring_bytes, kDefaultRingBytes);
  EXPECT_EQ(srv_->options().daemon_name, "rorara/" + build::Current().version);
  EXPECT_EQ(srv_->options().build, build::Current());
  EXPECT_EQ(srv_->options().local_addr, "127.0.0.1:9700");
  EXPECT_FALSE(srv_->restoring());
  Options negative;
  negative.ring_bytes = -5;
  EXPECT_EQ(Server::New(store_.get(), negative)->options().ring_bytes, kDefaultRingBytes);
}

TEST_F(ServerTest, BroadcastReachesEveryConnectionInProtocolOrder) {
  auto p1 = std::make_shared<FakeConn>(1);
  auto p2 = std::make_shared<FakeConn>(2);
  srv_->broadcastState();  // with no connection open it still runs
  srv_->addControl(p1);
  srv_->addControl(p2);
  srv_->broadcastState();
  uint64_t rev = store_->Revision();
  EXPECT_EQ(p1->states, std::vector<uint64_t>{rev});
  EXPECT_EQ(p2->states, std::vector<uint64_t>{rev});
  srv_->broadcastWhere(2, nullptr, "{\"type\":\"event\"}");
  EXPECT_TRUE(p1->events.empty());
  EXPECT_EQ(p2->events.size(), 1u);
  srv_->broadcastWhere(
      1, [&](const ControlConn& c) { return &c == p1.get(); }, "x");
  EXPECT_EQ(p1->events, std::vector<std::string>{"x"});
  srv_->removeControl(p2);
  srv_->broadcastState();
  EXPECT_EQ(p2->states.size(), 1u);
  EXPECT_EQ(p1->states.size(), 2u);
}

TEST_F(ServerTest, ReconnectCountsPerIdentity) {
  EXPECT_EQ(srv_->registerConnection("local"), 0);
  EXPECT_EQ(srv_->registerConnection("abc123"), 0);
  EXPECT_EQ(srv_->registerConnection("local"), 1);
  EXPECT_EQ(srv_->registerConnection("local"), 2);
}

TEST_F(ServerTest, RequestsPassTheGateAndStopOnceClosing) {
  Response r = Serve("GET", "/devices");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(srv_->nativeAdmission().active(), 0);  // the request left the gate
  auto conn = std::make_shared<FakeConn>(2);
  srv_->addControl(conn);
  srv_->Close();
  EXPECT_TRUE(srv_->shuttingDown());
  EXPECT_TRUE(conn->closed);
  EXPECT_TRUE(conn->waited);
  r = Serve("POST", "/local/pane/rename", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"daemon is closing\"}\n");
}

// A request whose process cannot be traced counts as a session's own process: refused where
// those are, served where they are welcome.
TEST_F(ServerTest, AnUntracedPeerIsServedAsASessionsOwnProcess) {
  for (const char* path : {"/devices", "/local/daemon-update"}) {
    Request req;
    req.method = "GET";
    req.path = path;
    req.headers = {{"Host", "127.0.0.1:9700"}};
    Response resp;
    srv_->ServeHTTP(req, resp);
    EXPECT_EQ(resp.status, 403) << path;
    EXPECT_EQ(resp.body, "{\"error\":\"" + std::string(path) +
                             " is not served to a session's own processes\"}\n");
  }
  Request rename;
  rename.method = "POST";
  rename.path = "/local/pane/rename";
  rename.headers = {{"Host", "127.0.0.1:9700"}, {"Content-Type", "application/json"}};
  rename.body = R"({"pane_id":"p_000000000000","title":"x"})";
  Response resp;
  srv_->ServeHTTP(rename, resp);
  EXPECT_EQ(resp.status, 404) << resp.body;
}

TEST_F(ServerTest, LocalRenameOfATab) {
  auto snap = store_->SnapshotRev();
  ASSERT_FALSE(snap.state.workspaces.empty());
  const auto& tab = snap.state.workspaces[0].tabs.at(0);
  state::PaneSpec spec;
  spec.kind = "terminal";
  auto pane = store_->CreatePane(tab.id, spec);
  ASSERT_TRUE(pane.ok()) << pane.error().text();
  auto conn = std::make_shared<FakeConn>(2);
  srv_->addControl(conn);
  Request req;
  req.method = "POST";
  req.path = "/local/tab/rename";
  req.headers = {{"Host", "localhost"}, {"Content-Type", "application/json"}};
  req.body = "{\"pane_id\":\"" + pane->id + "\",\"name\":\"Builds & <tests>\"}";
  Response resp;
  srv_->ServeHTTP(req, resp);
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(store_->SnapshotRev().state.workspaces[0].tabs[0].name, "Builds & <tests>");
  EXPECT_EQ(conn->states.size(), 1u);  // the change was broadcast
}

TEST(Errors, DistinctValuesOverInvalidState) {
  for (const Error& e :
       {errStartInFlight(), errUpdateHeld(), errDaemonClosing(), errRequestWhileClosing()}) {
    EXPECT_TRUE(Is(e, state::ErrInvalidState)) << e.text();
  }
  EXPECT_EQ(errStartInFlight().text(), "already starting: invalid state");
  EXPECT_EQ(errUpdateHeld().text(), state::ErrInvalidState.text());
  EXPECT_FALSE(Is(errUpdateHeld(), errDaemonClosing()));
  EXPECT_EQ(As<CodedError>(errRequestWhileClosing())->code, "invalid_state");
}

}  // namespace
}  // namespace rorara::server
