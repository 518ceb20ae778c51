// The SSH tools as an agent meets them: ssh_list_hosts and ssh_run through `rorara mcp`
// from an agent pane, with a reason, against a loopback sshd named in the test HOME's
// ~/.ssh/config, and the outcome blocks the shim adds.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"
#include "internal/daemontest/sshd.h"

namespace rorara::cmd {
namespace {

namespace fs = std::filesystem;
using daemontest::ReadFile;
using daemontest::TempDir;

constexpr char kWorkspace[] = "w_000000000001";
constexpr char kTab[] = "t_000000000001";

class SSHToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<daemontest::LoopbackSSHD>(dir_.path());
    ASSERT_EQ(sshd_->problem(), "");
    const std::string home = sshd_->home();
    std::ofstream(home + "/.ssh/known_hosts")
        << sshd_->knownHostsName() << " " << sshd_->hostKey() << "\n";
    std::vector<std::string> env = daemontest::DaemonEnv(home);
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + bin_ + ":" + e.substr(5);
    }
    env.push_back("TZ=UTC");
    d_.emplace(RORARA_BINARY, home, env);
    fs::create_directories(home + "/work");
    std::ofstream(d_->StatePath())
        << "{\"version\":1,\"workspaces\":[{\"id\":\"" << kWorkspace
        << "\",\"name\":\"work\",\"cwd\":" << Quoted(home + "/work") << ",\"tabs\":[{\"id\":\""
        << kTab << "\",\"name\":\"main\",\"panes\":[]}]}],\"settings\":{\"plugins\":{\"ssh\":"
        << R"({"tools":{"ssh_list_hosts":{"policy":"auto"},"ssh_run":{"policy":"auto"}}}}}})";
    InstallFakeClaude(bin_, fake_, dir_.path() + "/script.json");
    ASSERT_TRUE(d_->Start()) << d_->child().err();
    control_.emplace(d_->port());
    AgentShim agent = StartAgentShim(*control_, kTab, home, fake_, *d_);
    ASSERT_TRUE(agent.shim) << agent.problem;
    shim_ = std::move(agent.shim);
  }

  std::string Call(const std::string& tool, const std::string& args) {
    return shim_->Exchange(std::to_string(++next_id_),
                           R"("method":"tools/call","params":{"name":")" + tool +
                               R"(","arguments":)" + args + "}");
  }
  static std::string Text(const std::string& r) {
    return Field(r, {"result", "content", "0", "text"});
  }
  static std::string Execution(const std::string& r) {
    return Field(Field(Field(r, {"result", "content", "1", "text"}), {"outcome"}), {"execution"});
  }

  TempDir dir_;
  std::unique_ptr<daemontest::LoopbackSSHD> sshd_;
  std::string bin_ = dir_.path() + "/bin";
  std::string fake_ = dir_.path() + "/fake";
  std::optional<daemontest::Daemon> d_;
  std::optional<Control> control_;
  std::unique_ptr<Shim> shim_;
  int next_id_ = 100;
};

TEST_F(SSHToolsTest, ListAndRunThroughTheShim) {
  std::string tools = shim_->Exchange("1", R"("method":"tools/list")");
  EXPECT_NE(tools.find(R"("name":"ssh_list_hosts")"), std::string::npos) << tools;
  EXPECT_NE(tools.find(R"("name":"ssh_run")"), std::string::npos) << tools;

  std::string r = Call("ssh_list_hosts", R"({"reason":"see the hosts"})");
  EXPECT_EQ(Text(r), "local  " + sshd_->user() + "@127.0.0.1:" + std::to_string(sshd_->port()) +
                         "  auth=key  source=ssh_config")
      << r;
  EXPECT_EQ(Text(Call("ssh_list_hosts", R"({"reason":"r","filter":"zz"})")), "no hosts match");

  r = Call("ssh_run", R"({"reason":"r","host":"local","command":"uptime","Timeout":5})");
  // The agent reads the text without the sentinel suffix of the error.
  EXPECT_EQ(Text(r), "ssh_run does not take Timeout") << r;
  EXPECT_EQ(Field(Execution(r), {"phase"}), "refused") << r;
  EXPECT_EQ(Field(Execution(r), {"started"}), "no") << r;
  EXPECT_NE(Field(Execution(r), {"next"}).find("ssh_run has no time limit argument"),
            std::string::npos)
      << r;
  r = Call("ssh_run", R"({"reason":"r"})");
  EXPECT_EQ(Text(r), "host and command are required") << r;
  EXPECT_EQ(Field(Execution(r), {"next"}),
            "give host (a name from ssh_list_hosts) and a non-empty command");
  r = Call("ssh_run", R"({"reason":"r","host":"zz","command":"true"})");
  EXPECT_EQ(Text(r), "no host called \"zz\"") << r;
  EXPECT_EQ(Field(Execution(r), {"phase"}), "refused") << r;

  r = Call("ssh_run",
           R"({"reason":"try the host","host":"local","command":"echo hi; echo err >&2; exit 3"})");
  EXPECT_EQ(Text(r), "exit_code: 3\n--- stdout ---\nhi\n--- stderr ---\nerr\n") << r;
  EXPECT_EQ(Execution(r),
            R"({"phase":"exited","started":"yes","ended":"yes","exit_code":3,"next":"the )"
            R"(command ran and exited with code 3; read its stderr above. The exit code stands )"
            R"(even if the output looks like a pass"})")
      << r;
  r = Call("ssh_run", R"({"reason":"r","host":"local","command":"true"})");
  EXPECT_EQ(Text(r), "exit_code: 0\n--- stdout ---\n--- stderr ---\n") << r;
  EXPECT_EQ(Field(r, {"result", "content", "1"}), "") << r;  // no outcome item
}

}  // namespace
}  // namespace rorara::cmd
