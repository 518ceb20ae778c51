// MCP server start-up states handed to the start record's observer, against the fake app
// server.
#include <unistd.h>

#include <thread>

#include "internal/agent/codex/adapter.h"
#include "internal/agent/codex/fake_codex_testing.h"
#include "internal/agent/event.h"

namespace rorara::agent::codex {
namespace {

using namespace fakecodex;  // NOLINT

class MCPStatus : public FakeCodex {
 protected:
  void SetUp() override {
    FakeCodex::SetUp();
    spec_.effort = "high";
    spec_.mcp_observer = [this](const MCPObservation& ob) {
      std::lock_guard lock(mu_);
      seen_.push_back(ob);
    };
  }
  // Waits for at least n observations.
  std::vector<MCPObservation> Seen(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (seen_.size() >= n) return seen_;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::lock_guard lock(mu_);
    ADD_FAILURE() << "only " << seen_.size() << " observations";
    return seen_;
  }
  // A scenario whose config/read answers with these layers, and whose thread/start is
  // preceded by these notifications.
  void Config(const std::string& layers, const std::string& notices) {
    Scenario(
        R"({"methods":{"config/read":{"result":{"config":{"mcp_servers":{"docs":{"command":"d"},"web":{"url":"u"}}},"layers":)" +
        layers + R"(}},"thread/start":{"before":[)" + notices + "]}}}");
  }
  static std::string Notice(const std::string& name, const std::string& status,
                            const std::string& more = "") {
    return R"({"jsonrpc":"2.0","method":"mcpServer/startupStatus/updated","params":{"name":")" +
           name + R"(","status":")" + status + "\"" + more + "}}";
  }

  // Waits until the fake has written a line holding text; the daemon reads in line order.
  void Written(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const IoLine& io : Io()) {
        if (io.dir == "out" && io.line.find(text) != std::string::npos) return;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "the fake never wrote " << text;
  }
  // Runs a turn after every line written so far, so that they have all been taken in.
  void Settle(const std::string& last) {
    Written(last);
    ASSERT_FALSE(session_->Send(UserMessage{.text = "go"}));
    UntilType("turn.finished");
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const MCPObservation& ob : seen_) out.push_back(ob.name);
    return out;
  }

  std::mutex mu_;
  std::vector<MCPObservation> seen_;
};

constexpr const char* kTwoFiles =
    R"([{"name":{"file":"/etc/codex/config.toml","profile":""},"config":{"mcp_servers":{"docs":{"command":"d"}}}},)"
    R"({"name":{"dotCodexFolder":"/w/.codex","profile":"dev"},"config":{"model":"m"}}])";

TEST_F(MCPStatus, HeldNoticesArePublishedWithEveryFileInLayerOrder) {
  Config(
      kTwoFiles,
      Notice("docs", "starting") + "," +
          Notice("docs", "failed", R"(,"failureReason":"authenticationRequired","error":"x")") +
          "," + Notice("web", "ready", R"(,"threadId":"another-thread")") + "," +
          Notice("nobody", "ready") + "," +
          R"({"jsonrpc":"2.0","method":"mcpServer/startupStatus/updated","params":{"status":"ready"}})");
  Start();
  std::vector<MCPObservation> seen = Seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "docs");
  EXPECT_EQ(seen[0].state, "unknown");
  EXPECT_EQ(seen[1].state, "needs_auth");
  EXPECT_EQ(seen[1].detail, "x");
  EXPECT_GT(seen[1].observed_at, 0);
  ASSERT_EQ(seen[0].sources.size(), 2u);
  EXPECT_EQ(seen[0].sources[0].path, "/etc/codex/config.toml");
  EXPECT_EQ(seen[0].sources[1].path, "/w/.codex/config.toml");
  EXPECT_EQ(seen[0].sources[1].profile, "dev");
  EXPECT_EQ(seen[0].sources[0].fingerprint.size(), 64u);
  EXPECT_NE(seen[0].sources[0].fingerprint, seen[0].sources[1].fingerprint);

  const std::string read = InLine("config/read");
  EXPECT_NE(read.find(R"("includeLayers":true)"), std::string::npos) << read;
  EXPECT_NE(read.find(R"("cwd":")" + spec_.cwd + "\""), std::string::npos) << read;
  const std::vector<std::string> methods = InMethods();
  EXPECT_LT(std::find(methods.begin(), methods.end(), "config/read"),
            std::find(methods.begin(), methods.end(), "thread/start"));

  // Once the thread is known a notice goes through at once; one of its own thread too.
  Tell(Sub(Notice("web", "ready", R"(,"threadId":"{TH}")")));
  Tell(Notice("docs", "connected"));
  seen = Seen(4);
  EXPECT_EQ(seen[2].name, "web");
  EXPECT_EQ(seen[2].state, "connected");
  EXPECT_EQ(seen[3].state, "connected");
}

TEST_F(MCPStatus, LayersWithoutAFileDecideWhetherServersAreObservable) {
  struct Case {
    std::string name;
    std::string layer;
    std::vector<std::string> observed;
  };
  const std::vector<Case> cases = {
      {"the session's own effort",
       R"({"name":{},"config":{"model_reasoning_effort":"high"}})",
       {"docs", "web"}},
      {"another effort", R"({"name":{},"config":{"model_reasoning_effort":"low"}})", {}},
      {"any other key", R"({"name":{},"config":{"model":"m"}})", {}},
      {"a server of its own", R"({"name":{},"config":{"mcp_servers":{"docs":{}}}})", {"web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config("[" + c.layer + R"(,{"name":{"file":"/c.toml"},"config":{}}])", "");
    Start();
    UntilType("session.started");
    Tell(Notice("docs", "failed", R"(,"error":"boom")"));
    Tell(Notice("web", "ready", R"(,"error":")" + c.name + "\""));
    Settle(c.name);
    EXPECT_EQ(Names(), c.observed);
    if (!c.observed.empty()) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(seen_.back().state, "connected");
      ASSERT_EQ(seen_.back().sources.size(), 1u);
      EXPECT_EQ(seen_.back().sources[0].path, "/c.toml");
      EXPECT_EQ(seen_.front().detail, c.observed.size() == 2 ? "boom" : c.name);
    }
    (void)session_->Close();
    Drain();
    session_.reset();
    std::lock_guard lock(mu_);
    seen_.clear();
  }
}

TEST_F(MCPStatus, NoObserverOrAFailedConfigReadObservesNothing) {
  spec_.mcp_observer = nullptr;
  Start();
  UntilType("session.started");
  (void)session_->Close();
  Drain();
  const std::vector<std::string> methods = InMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "config/read"), 0);
  session_.reset();

  // The fake refuses config/read by default.
  spec_.mcp_observer = [this](const MCPObservation& ob) {
    std::lock_guard lock(mu_);
    seen_.push_back(ob);
  };
  Start();
  UntilType("session.started");
  Tell(Notice("docs", "ready", R"(,"error":"marker")"));
  Settle("marker");
  EXPECT_TRUE(Names().empty());
}

TEST_F(MCPStatus, ErrorTextsLoseFleetSecrets) {
  spec_.mcp = MCPServer{};
  spec_.mcp->fleet_env = {{"DOCS_TOKEN", "t0ps3cret"}};
  Config(kTwoFiles, "");
  Start();
  UntilType("session.started");
  Tell(Notice("docs", "failed", R"(,"error":"401 for t0ps3cret")"));
  std::vector<MCPObservation> seen = Seen(1);
  EXPECT_EQ(seen[0].detail, "401 for [redacted]");
}

}  // namespace
}  // namespace rorara::agent::codex
