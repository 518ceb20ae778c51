// ssh_run on a password host through the in-process client, against a libssh server on a
// loopback port: the refusals before any connection, the host key judged by our own
// known_hosts reader before the login, exit codes and output, a wrong password, sudo, the
// time limit, a server that closes without an exit status and one that never shakes hands.
#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "internal/daemontest/daemontest.h"
#include "internal/daemontest/password_sshd.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/ssh/ssh.h"

namespace rorara::plugin::ssh {
namespace {

using daemontest::PasswordSSHD;
using namespace std::chrono_literals;

class PasswordRunTest : public ::testing::Test {
 protected:
  void Serve(PasswordSSHD::Fault fault = PasswordSSHD::Fault::kNone) {
    server_ = std::make_unique<PasswordSSHD>(dir_.path(), "alice", "s3cret", fault);
    ASSERT_EQ(server_->problem(), "");
    Options opts;
    opts.home = dir_.path() + "/home";
    std::filesystem::create_directories(opts.home + "/.ssh");
    plugin_ = Plugin::New(std::move(opts));
    host_.profile.name = "pw";
    host_.profile.host = "127.0.0.1";
    host_.profile.port = server_->port();
    host_.profile.user = "alice";
    host_.profile.auth = "password";
    host_.profile.secret = "s3cret";
    host_.source = "vault";
  }
  void Pin(const std::string& lines) {
    std::ofstream(plugin_->knownHostsPath(), std::ios::trunc) << lines;
  }
  std::string Good() { return server_->knownHostsName() + " " + server_->hostKey() + "\n"; }
  rorara::Result<RunResult> Run(const std::string& command, std::chrono::nanoseconds limit = 30s,
                                SudoRun plan = {}) {
    if (plan.command.empty()) plan.command = command;
    return plugin_->runHost(Context::Background(), host_, plan, limit);
  }
  static std::string Phase(const Error& err) {
    auto e = ExecutionOf(err);
    return e ? e->phase : "";
  }

  daemontest::TempDir dir_;
  std::unique_ptr<PasswordSSHD> server_;
  std::shared_ptr<Plugin> plugin_;
  Host host_;
};

TEST_F(PasswordRunTest, RefusalsAndHostKeys) {
  Serve();
  host_.profile.secret = "";
  auto r = Run("true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "host pw uses password auth but its profile holds no password: set it in the host's "
            "settings: bad request");
  EXPECT_TRUE(Is(r.error(), ErrBadInput));
  host_.profile.secret = "s3cret";

  // No known_hosts at all: nothing is dialled.
  r = Run("true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Phase(r.error()), "launch_failed");
  const HostKeyRefusal* refusal = As<HostKeyRefusal>(r.error());
  ASSERT_NE(refusal, nullptr) << r.error().text();
  EXPECT_EQ(refusal->host, server_->knownHostsName());
  EXPECT_FALSE(refusal->changed);

  // A file that pins nothing for the host: not trusted yet, after the key is read.
  Pin("other.example " + server_->hostKey() + "\n");
  r = Run("true");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("host key for " + server_->knownHostsName() +
                                  " is not trusted yet (not in ~/.ssh/known_hosts)"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(r.error().text().rfind("connect to host pw: ", 0), 0u);

  // Another key pinned: the changed-key refusal.
  Pin(server_->knownHostsName() + " " + server_->otherKey() + "\n");
  r = Run("true");
  ASSERT_FALSE(r.ok());
  refusal = As<HostKeyRefusal>(r.error());
  ASSERT_NE(refusal, nullptr) << r.error().text();
  EXPECT_TRUE(refusal->changed);
  EXPECT_EQ(Phase(r.error()), "launch_failed");

  // The good key beside a line that does not parse, but a wrong password.
  Pin("garbage line\n" + Good());
  host_.profile.secret = "wrong";
  r = Run("true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Phase(r.error()), "launch_failed");
  EXPECT_NE(r.error().text().find("refused the stored password"), std::string::npos)
      << r.error().text();
}

TEST_F(PasswordRunTest, RunsCommandsWithExitCodesOutputAndSudo) {
  Serve();
  Pin("garbage line\n" + Good());
  auto r = Run("echo hi; echo err >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->exit_missing);
  EXPECT_EQ(r->stdout_text, "hi\n");
  EXPECT_EQ(r->stderr_text, "err\n");

  r = Run("head -c 65537 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stdout_text, "[trimmed to the last 64 KiB]\n" + std::string(65536, 'x'));

  // The sudo password goes in at the marker's prompt, once, and the marker is hidden.
  SudoRun plan;
  plan.command = "printf 'MARK-1' >&2; read pw; echo \"got $pw\"";
  plan.secret = "sudo-pw";
  plan.marker = "MARK-1";
  r = Run("", 30s, plan);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->stdout_text, "got sudo-pw\n");
  EXPECT_EQ(r->stderr_text, "");
  plan.command = "printf 'MARK-1' >&2; read pw; printf 'MARK-1' >&2; read pw; true";
  r = Run("", 30s, plan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sudo rejected the stored password for pw: not ready");
}

TEST_F(PasswordRunTest, TimeLimitAndMissingExitStatus) {
  Serve();
  Pin(Good());
  auto r = Run("echo started; sleep 30", 2s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("timed out after 2s\n", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("started"), std::string::npos) << r.error().text();

  server_.reset();
  Serve(PasswordSSHD::Fault::kNoExitStatus);
  Pin(Good());
  r = Run("echo partial >&2; printf no-newline >&2");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->exit_code, 255);
  EXPECT_TRUE(r->exit_missing);
  EXPECT_EQ(r->stderr_text, "partial\nno-newline\nremote closed without an exit status\n");
  auto e = exitExecution(host_, *r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->phase, "disconnected");

  // A server that never answers the handshake: the time limit ends the connect.
  server_.reset();
  Serve(PasswordSSHD::Fault::kStallHandshake);
  Pin(Good());
  r = Run("true", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Phase(r.error()), "launch_failed");
  EXPECT_NE(r.error().text().find(
                "connecting to the host did not finish, so the command was never sent"),
            std::string::npos)
      << r.error().text();
}

TEST(PasswordAlgos, FromKnownKeys) {
  std::vector<PinnedKey> keys(3);
  keys[0].key.type = "ssh-rsa";
  keys[1].key.type = "ssh-ed25519";
  keys[2].key.type = "ssh-rsa";
  EXPECT_EQ(algosFromKnownKeys(keys),
            (std::vector<std::string>{"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa", "ssh-ed25519"}));
}

}  // namespace
}  // namespace rorara::plugin::ssh
