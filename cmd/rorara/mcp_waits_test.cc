// Thousands of tool calls that wait for the person, from one MCP shim: the daemon's threads
// stay within its pools while they wait, the pane's limit of waiting approval cards refuses
// the rest at once, and when the shim's connection ends its calls are let go.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int kCalls = 3000;
// Threads the daemon may add to its idle figure while the calls wait: its worker pool may
// grow by a few while frames arrive, never by one per call.
constexpr size_t kPoolSlack = 16;
constexpr char kPaneFull[] =
    "too many Kevro approval requests are already waiting on this pane (8); nothing was asked "
    "and nothing ran. Wait until the person answers one of them, then call again.";

size_t Threads(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::string CallFrame(int id, const std::string& name, const std::string& args) {
  return R"({"type":"plugins.mcp.call","id":)" + std::to_string(id) + R"(,"name":")" + name +
         R"(","arguments":)" + args + R"(,"request_id":"rq-)" + std::to_string(id) + R"("})";
}

// Sends kCalls terminal_open calls, which ask the person, without waiting for answers; the
// frame ids (and request ids) follow first.
void Flood(Control& shim, int first) {
  for (int i = first; i < first + kCalls; ++i) {
    shim.ws().SendText(CallFrame(i, "terminal_open", R"({"reason":"open a shell to look"})"));
  }
}

class McpWaitsTest : public AgentPaneFixture {
 protected:
  void SetUp() override {
    AgentPaneFixture::SetUp();
    // A card nobody answers detaches after a second, so the pane's limit fills quickly.
    extra_env_ = {"KEVRO_E2E=1", "KEVRO_E2E_CARD_WAIT_MS=1000"};
    InstallFake();
    Start();
  }

  // The agent pane and its shim's token.
  std::pair<std::string, std::string> AgentPane(Control& c) {
    std::string pane = Create(c);
    std::string config = dir_.path() + "/mcp/" + pane + ".json";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(config); })) << config;
    std::string file = daemontest::ReadFile(config);
    size_t at = file.find("\"KEVRO_MCP_TOKEN\":\"");
    return {pane, at == std::string::npos ? "" : file.substr(at + 19, 64)};
  }

  std::unique_ptr<Control> Shim(const std::string& token) {
    auto shim = std::make_unique<Control>(d_->port());
    std::string r = shim->Request(R"({"type":"plugins.mcp.attach","token":")" + token + R"("})");
    EXPECT_FALSE(Field(r, {"result", "pane_id"}).empty()) << r;
    return shim;
  }

  pid_t pid() { return d_->child().pid(); }
};

TEST_F(McpWaitsTest, ThousandsOfWaitingCallsHoldNoThreadAndTheCardLimitRefusesAtOnce) {
  Control c(d_->port());
  auto [pane, token] = AgentPane(c);
  ASSERT_EQ(token.size(), 64u);
  std::unique_ptr<Control> shim = Shim(token);
  // The idle figure: the daemon with its pane, its client and an attached shim.
  ASSERT_TRUE(WaitFor([&] { return Threads(pid()) > 0; }));
  std::this_thread::sleep_for(500ms);
  const size_t idle = Threads(pid());

  // One call waits for its card, the others for their turn behind it. A read-only call
  // after them runs at once: once it answered, the daemon has taken in every call.
  Flood(*shim, 1);
  shim->ws().SendText(CallFrame(kCalls + 1, "kevro_diagnostics", "{}"));
  std::vector<std::string> answers;
  for (;;) {
    auto m = shim->ws().Read();
    ASSERT_TRUE(m) << "no answer to the read-only call";
    if (Field(m->second, {"id"}) == std::to_string(kCalls + 1)) break;
    if (Field(m->second, {"type"}) != "event") answers.push_back(m->second);
  }
  ASSERT_TRUE(WaitFor([&] {
    return c.Request(R"({"type":"state.get"})").find("\"pending_plugin_call\"") !=
           std::string::npos;
  }));
  const size_t waiting = Threads(pid());
  std::cerr << "threads: idle " << idle << ", with " << kCalls << " calls waiting " << waiting
            << "\n";
  EXPECT_LE(waiting, idle + kPoolSlack);

  // The shim goes away: its waiting card detaches and the calls behind it are let go.
  shim.reset();
  EXPECT_TRUE(WaitFor([&] { return Threads(pid()) <= idle + kPoolSlack; }, 60s)) << Threads(pid());

  // A second shim of the pane: cards detach one after another until the pane holds eight;
  // every call after that is refused at once with the limit's text.
  shim = Shim(token);
  Flood(*shim, kCalls + 2);
  int awaiting = 0, refused = 0;
  size_t most = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto m = shim->ws().Read();
    ASSERT_TRUE(m) << "answer " << i << " did not come";
    if (Field(m->second, {"type"}) == "event") {
      --i;
      continue;
    }
    if (i % 100 == 0) most = std::max(most, Threads(pid()));
    std::string status = Field(m->second, {"result", "outcome", "status"});
    if (status == "awaiting_approval") {
      ++awaiting;
    } else if (Field(m->second, {"result", "content"}) == kPaneFull) {
      ++refused;
      EXPECT_EQ(Field(m->second, {"result", "is_error"}), "true") << m->second;
    } else {
      ADD_FAILURE() << m->second;
    }
  }
  std::cerr << "threads: at most " << most << " while the second shim's calls were answered\n";
  EXPECT_LE(most, idle + kPoolSlack);
  EXPECT_LE(awaiting, 7);  // the first shim's cards took at least one of the eight places
  EXPECT_EQ(refused, kCalls - awaiting);

  shim.reset();
  // Back to the idle figure once the pool's idle threads have left.
  EXPECT_TRUE(WaitFor([&] { return Threads(pid()) <= idle; }, 90s)) << Threads(pid());
  std::cerr << "threads: " << Threads(pid()) << " after the shims left\n";
}

}  // namespace
}  // namespace rorara::cmd
