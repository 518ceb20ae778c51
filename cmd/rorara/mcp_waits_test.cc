// Thousands of tool calls that wait for the person, from one MCP shim: the daemon's threads
// stay within its pools while they wait, the pane's limit of waiting approval cards refuses
// the rest at once, and when the shim's connection ends its calls are let go.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemontest::TempDir;

constexpr char kTab[] = "t_000000000001";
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

class McpWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> env = daemontest::DaemonEnv(dir_->path());
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    // A card nobody answers detaches after a second, so the pane's limit fills quickly.
    env.push_back("KEVRO_E2E=1");
    env.push_back("KEVRO_E2E_CARD_WAIT_MS=1000");
    d_.emplace(RORARA_BINARY, dir_->path(), env);
    fs::create_directories(dir_->path() + "/work");
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"w_000000000001\",\"name\":\"work\",\"cwd\":"
        << Quoted(dir_->path() + "/work") << ",\"tabs\":[{\"id\":\"" << kTab
        << "\",\"name\":\"main\",\"panes\":[]}]}],\"settings\":{}}";
    fs::create_directories(bin_);
    fs::create_directories(dir_->path() + "/fake");
    std::ofstream(dir_->path() + "/script.json") << "{}";
    std::string wrapper = bin_ + "/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << dir_->path()
                           << "/fake FAKE_CLAUDE_SCRIPT=" << dir_->path() << "/script.json"
                           << " exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    ASSERT_TRUE(d_->Start()) << d_->child().err();
  }

  // The agent pane and its shim's token.
  std::pair<std::string, std::string> AgentPane(Control& c) {
    std::string r = c.Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
    std::string pane = Field(r, {"result", "pane", "id"});
    EXPECT_FALSE(pane.empty()) << r;
    std::string config = dir_->path() + "/mcp/" + pane + ".json";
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

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  std::string bin_ = dir_->path() + "/bin";
  std::optional<daemontest::Daemon> d_;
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
