// No pane process outlives the daemon: what two agent panes (the fake claude) and two
// terminal panes start, including setsid'd children, double forks, pipelines and nohup
// jobs, is ended by the next start after a kill -9 of the daemon, and by an orderly stop,
// which also leaves no MCP file behind.
#include <signal.h>

#include <chrono>
#include <filesystem>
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

// Every pane runs this script with a base folder (see the script for what it starts).
constexpr char kScript[] = RORARA_SOURCE_DIR "/internal/agent/procgroup/testdata/escapes.sh";
constexpr size_t kPerPane = 8;

using daemontest::PidList;
using daemontest::Procs;
using daemontest::WaitGone;

class PaneReapTest : public AgentPaneFixture {
 protected:
  // Two agent panes and two terminal panes; their processes once all named themselves.
  Procs OpenPanes(Control& c, const std::string& base) {
    std::vector<std::string> panes = {Create(c), Create(c)};
    for (int i = 0; i < 2; ++i) {
      std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                R"(","kind":"terminal","command":["/bin/sh",)" + Quoted(kScript) +
                                "," + Quoted(base) + "]}");
      panes.push_back(Field(r, {"result", "pane", "id"}));
      EXPECT_FALSE(panes.back().empty()) << r;
    }
    Procs all;
    for (const std::string& pane : panes) {
      Procs named = daemontest::WaitNamed(base + "/" + pane, kPerPane);
      EXPECT_EQ(named.size(), kPerPane) << "pane " << pane << "\n" << d_->child().err();
      all.insert(named.begin(), named.end());
    }
    return all;
  }

  std::string StateDir() const { return fs::path(d_->StatePath()).parent_path().string(); }
};

TEST_F(PaneReapTest, NoneOutlivesAKilledDaemonOrAnOrderlyStop) {
  // The fake claude starts the script beside its own work; the script finds its folder by
  // the pane id in its environment.
  const std::string base = dir_.path() + "/named";
  InstallFake(R"({"on_start":[{"spawn":"/bin/sh )" + std::string(kScript) + " " + base + R"("}]})");
  Start();
  Procs first;
  {
    Control c(d_->port());
    first = OpenPanes(c, base);
  }
  ASSERT_EQ(first.size(), 4 * kPerPane);
  // The daemon can only end what it recorded; it records within a second or two. (Without
  // a record this wait ends at its limit and the check after the restart tells.)
  const std::string record = StateDir() + "/pane-processes.json";
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = daemontest::ReadFile(record);
    bool all = true;
    for (const auto& [pid, start] : first) {
      all = all && text.find("\"pid\": " + std::to_string(pid) + ",") != std::string::npos;
    }
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }

  d_->child().Signal(SIGKILL);
  d_->child().Wait();
  ASSERT_TRUE(d_->Start()) << d_->child().err();
  std::vector<pid_t> left = WaitGone(first);
  EXPECT_TRUE(left.empty()) << "alive after the next start: " << PidList(left) << "\n"
                            << d_->child().err();

  // The second run's panes end with an orderly stop.
  Procs second;
  {
    Control c(d_->port());
    second = OpenPanes(c, base);
  }
  ASSERT_EQ(second.size(), 4 * kPerPane);
  std::error_code ec;
  ASSERT_FALSE(fs::is_empty(StateDir() + "/mcp", ec)) << "the agent panes have no MCP files";
  EXPECT_EQ(d_->Stop(), 0) << d_->child().err();
  left = WaitGone(second, 10s);
  EXPECT_TRUE(left.empty()) << "alive after the orderly stop: " << PidList(left) << "\n"
                            << d_->child().err();
  EXPECT_TRUE(!fs::exists(StateDir() + "/mcp") || fs::is_empty(StateDir() + "/mcp"))
      << "MCP files left after the stop";
  EXPECT_FALSE(fs::exists(record)) << daemontest::ReadFile(record);
}

}  // namespace
}  // namespace rorara::cmd
