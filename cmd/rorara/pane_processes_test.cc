// No pane process outlives the daemon: what two agent panes (the fake claude) and two
// terminal panes start, including setsid'd children, double forks, pipelines and nohup
// jobs, is ended by the next start after a kill -9 of the daemon, and by an orderly stop,
// which also leaves no MCP file behind.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// Every pane runs this with a base folder. Each long-lived process names itself with a
// file "<what>.<pid>" in a folder of its pane, then becomes a sleep of the same pid.
constexpr char kScript[] = R"(d="$1/$KEVRO_PANE_ID"
mkdir -p "$d"
rec=': > "$0.$$"; exec sleep 1000'
setsid sh -c "$rec" "$d/setsid" &
(setsid sh -c "$rec" "$d/double-setsid" &)
(sh -c "$rec" "$d/double" &)
sh -c "$rec" "$d/pipe1" | sh -c "$rec" "$d/pipe2" | sh -c "$rec" "$d/pipe3" &
nohup sh -c "$rec" "$d/nohup" >/dev/null 2>&1 &
: > "$d/root.$$"
exec sleep 1000
)";
constexpr size_t kPerPane = 8;

// A process as /proc names it: the start time tells it from a later one with its pid.
using Procs = std::map<pid_t, unsigned long long>;

// The start time of a live process, or 0 for one that is gone or a zombie.
unsigned long long StartOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (fields >> field) f.push_back(field);
  // f[0] is the state (field 3); the start time is field 22.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
  return std::stoull(f[19]);
}

// The processes that named themselves under base/<pane>.
Procs Named(const std::string& base, const std::string& pane) {
  Procs out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base + "/" + pane, ec)) {
    std::string name = e.path().filename().string();
    pid_t pid = static_cast<pid_t>(std::stol(name.substr(name.rfind('.') + 1)));
    if (unsigned long long start = StartOf(pid)) out.emplace(pid, start);
  }
  return out;
}

std::vector<pid_t> StillAlive(const Procs& procs) {
  std::vector<pid_t> out;
  for (const auto& [pid, start] : procs) {
    if (StartOf(pid) == start) out.push_back(pid);
  }
  return out;
}

std::string List(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out;
}

class PaneProcessesTest : public AgentPaneFixture {
 protected:
  void SetUp() override {
    AgentPaneFixture::SetUp();
    script_ = dir_.path() + "/pane.sh";
    std::ofstream(script_) << kScript;
  }

  // Two agent panes and two terminal panes; their processes once all named themselves.
  Procs OpenPanes(Control& c, const std::string& base) {
    std::vector<std::string> panes = {Create(c), Create(c)};
    for (int i = 0; i < 2; ++i) {
      std::string r = c.Request(R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
                                R"(","kind":"terminal","command":["/bin/sh",)" +
                                Quoted(script_) + "," + Quoted(base) + "]}");
      panes.push_back(Field(r, {"result", "pane", "id"}));
      EXPECT_FALSE(panes.back().empty()) << r;
    }
    Procs all;
    for (const std::string& pane : panes) {
      Procs named;
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while ((named = Named(base, pane)).size() < kPerPane &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(named.size(), kPerPane) << "pane " << pane << "\n" << d_->child().err();
      all.insert(named.begin(), named.end());
    }
    return all;
  }

  // Waits until none of procs lives; the ones still alive after the limit.
  static std::vector<pid_t> WaitGone(const Procs& procs, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pid_t> alive;
    while (!(alive = StillAlive(procs)).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    return alive;
  }

  std::string StateDir() const { return fs::path(d_->StatePath()).parent_path().string(); }

  std::string script_;
};

TEST_F(PaneProcessesTest, NoneOutlivesAKilledDaemonOrAnOrderlyStop) {
  // The fake claude starts the script beside its own work; the script finds its folder by
  // the pane id in its environment.
  const std::string base = dir_.path() + "/named";
  InstallFake(R"({"on_start":[{"spawn":"/bin/sh )" + script_ + " " + base + R"("}]})");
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
  EXPECT_TRUE(left.empty()) << "alive after the next start: " << List(left) << "\n"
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
  EXPECT_TRUE(left.empty()) << "alive after the orderly stop: " << List(left) << "\n"
                            << d_->child().err();
  EXPECT_TRUE(!fs::exists(StateDir() + "/mcp") || fs::is_empty(StateDir() + "/mcp"))
      << "MCP files left after the stop";
  EXPECT_FALSE(fs::exists(record)) << daemontest::ReadFile(record);
}

}  // namespace
}  // namespace rorara::cmd
