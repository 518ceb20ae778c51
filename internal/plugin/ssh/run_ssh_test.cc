// ssh_list_hosts and ssh_run against a real loopback sshd through the real ssh client:
// strict host-key checking against the test HOME's known_hosts, exit codes and output,
// the output cap and the time limit.
#include <dirent.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/daemontest/sshd.h"
#include "internal/plugin/context.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {
namespace {

class SystemSSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = std::make_unique<daemontest::LoopbackSSHD>(dir_.path());
    ASSERT_EQ(sshd_->problem(), "");
    Options opts;
    opts.home = sshd_->home();
    opts.resolve_ssh = [](const Context&) { return agent::procgroup::LookPath("ssh", nullptr); };
    opts.on_argv = [this](const std::vector<std::string>& argv) { argv_ = argv; };
    plugin_ = Plugin::New(std::move(opts));
  }
  void Pin(const std::string& lines) {
    std::ofstream(sshd_->home() + "/.ssh/known_hosts") << lines;
  }
  std::string Good() { return sshd_->knownHostsName() + " " + sshd_->hostKey() + "\n"; }
  rorara::Result<CallResult> Call(const std::string& tool, const std::string& args) {
    return plugin_->Call(CallContext(), tool, args, WorkspaceRef{});
  }
  std::string Port() { return std::to_string(sshd_->port()); }

  daemontest::TempDir dir_;
  std::unique_ptr<daemontest::LoopbackSSHD> sshd_;
  std::shared_ptr<Plugin> plugin_;
  std::vector<std::string> argv_;
};

TEST_F(SystemSSHTest, ListsTheConfigHosts) {
  auto r = Call("ssh_list_hosts", "{}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "local  " + sshd_->user() + "@127.0.0.1:" + Port() +
                         "  auth=key  source=ssh_config");
  EXPECT_EQ(Call("ssh_list_hosts", R"({"filter":"zz"})")->text, "no hosts match");
  ASSERT_FALSE(plugin_->Configure({{"include_ssh_config", false}}));
  EXPECT_EQ(Call("ssh_list_hosts", "")->text, "no hosts match");
}

TEST_F(SystemSSHTest, RefusalsBeforeSSHStarts) {
  auto r = Call("ssh_run", R"({"host":"zz","command":"true"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no host called \"zz\": not found");
  EXPECT_EQ(ExecutionOf(r.error())->phase, "refused");
  EXPECT_TRUE(argv_.empty());
  EXPECT_EQ(Call("ssh_run_fleet", "{}").error().text(), "ssh_run_fleet is not served yet: not ready");
  EXPECT_EQ(Call("nope", "{}").error().text(), "ssh has no tool \"nope\": not found");
}

TEST_F(SystemSSHTest, HostKeyTrust) {
  // No entry: the not-trusted-yet refusal, naming the host as ssh does.
  auto r = Call("ssh_run", R"({"host":"local","command":"true"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "host key for " + sshd_->knownHostsName() +
                " is not trusted yet (not in ~/.ssh/known_hosts): inspect it with ssh_host_key "
                "and ask the person to approve it with ssh_trust_host_key: not ready");
  // Another key pinned: the changed-key refusal.
  Pin(sshd_->knownHostsName() + " " + sshd_->otherKey() + "\n");
  r = Call("ssh_run", R"({"host":"local","command":"true"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("host key for " + sshd_->knownHostsName() + " changed: ", 0),
            0u)
      << r.error().text();
  ASSERT_NE(As<HostKeyRefusal>(r.error()), nullptr);
  // A line that does not parse beside the good one changes no verdict.
  Pin("not a known_hosts line\n" + sshd_->knownHostsName() + " ssh-ed25519 !!!\n" + Good());
  r = Call("ssh_run", R"({"host":"local","command":"true"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->execution);
}

TEST_F(SystemSSHTest, RunsWithExitCodesAndTheExactArgv) {
  Pin(Good());
  auto r = Call("ssh_run", R"({"host":"local","command":"echo hi; echo err >&2; exit 3"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "exit_code: 3\n--- stdout ---\nhi\n--- stderr ---\nerr\n");
  ASSERT_TRUE(r->execution);
  EXPECT_EQ(*r->execution,
            (Execution{.phase = "exited", .started = "yes", .ended = "yes", .exit_code = 3,
                       .next = "the command ran and exited with code 3; read its stderr above. "
                               "The exit code stands even if the output looks like a pass"}));
  std::vector<std::string> want = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                   "StrictHostKeyChecking=yes", "-p", Port(), "-i",
                                   sshd_->home() + "/.ssh/id_ed25519"};
  if (!plugin_->homeOptions().empty()) {
    // The test HOME is not the password database's: ssh reads its config and known_hosts.
    want.push_back("-F");
    want.push_back(sshd_->home() + "/.ssh/config");
    want.push_back("-o");
    want.push_back("UserKnownHostsFile=" + sshd_->home() + "/.ssh/known_hosts");
  }
  want.push_back("--");
  want.push_back(sshd_->user() + "@127.0.0.1");
  want.push_back("echo hi; echo err >&2; exit 3");
  EXPECT_EQ(argv_, want);

  r = Call("ssh_run", R"({"host":"local","command":"head -c 65537 /dev/zero | tr '\\0' x"})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "exit_code: 0\n--- stdout ---\n[trimmed to the last 64 KiB]\n" +
                         std::string(65536, 'x') + "--- stderr ---\n");
}

bool SSHLeft(const std::string& token) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = daemontest::ReadFile(e.path().string() + "/cmdline");
    if (cmdline.find(token) != std::string::npos && cmdline.find("ssh") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(SystemSSHTest, TimeLimitKillsSSH) {
  Pin(Good());
  ASSERT_FALSE(plugin_->Configure({{"timeout_seconds", 2.0}}));
  const std::string token = "sleep 30 # " + std::to_string(getpid());
  auto r = Call("ssh_run", R"({"host":"local","command":"echo started; )" + token + "\"}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "timed out after 2s\nstarted\n");
  auto ex = ExecutionOf(r.error());
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->phase, "timed_out");
  EXPECT_EQ(ex->started, "yes");
  EXPECT_EQ(ex->ended, "unknown");
  EXPECT_FALSE(SSHLeft(token));
}

TEST_F(SystemSSHTest, CancelledCallStops) {
  Pin(Good());
  Context ctx = Context::Background().WithCancel();
  std::thread cancel([&] {
    while (argv_.empty()) std::this_thread::yield();
    ctx.Cancel();
  });
  auto r = plugin_->Call(CallContext(ctx), "ssh_run", R"({"host":"local","command":"sleep 30"})",
                         WorkspaceRef{});
  cancel.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().text();
}

}  // namespace
}  // namespace rorara::plugin::ssh
