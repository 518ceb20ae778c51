// Fetch over ssh:// from an sshd on 127.0.0.1 that the test starts: one that takes the
// test's key, one that takes passwords only (which git must give up on at once, since no
// terminal or askpass program can reach the person).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/git/branches.h"
#include "internal/git/git_testing.h"
#include "internal/git/runner.h"

namespace rorara::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::IsolateGit;
using testing::Sh;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kSshd = "/usr/sbin/sshd";

// bind (whether the port is free) or connect (whether something listens) on 127.0.0.1.
bool Loopback(int port, bool bind) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  bool ok = (bind ? ::bind(fd, sa, sizeof a) : ::connect(fd, sa, sizeof a)) == 0;
  ::close(fd);
  return ok;
}
bool PortFree(int port) { return Loopback(port, true); }
bool Accepting(int port) { return Loopback(port, false); }

// One sshd -D on a free port of 10200-10299 with its own host key and configuration.
class Sshd {
 public:
  Sshd(const std::string& dir, const std::string& auth_lines) {
    fs::create_directories(dir);
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host >/dev/null");
    for (int p = 10200 + static_cast<int>(::getpid() % 100), i = 0; i < 100; ++i) {
      int candidate = 10200 + (p - 10200 + i) % 100;
      if (PortFree(candidate)) {
        port_ = candidate;
        break;
      }
    }
    WriteFile(dir + "/config", "Port " + std::to_string(port_) +
                                   "\nListenAddress 127.0.0.1\nHostKey " + dir +
                                   "/host\nPidFile none\nUsePAM no\nStrictModes no\n"
                                   "PermitRootLogin yes\nKbdInteractiveAuthentication no\n" +
                                   auth_lines);
    fs::create_directories("/run/sshd");
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::execl(kSshd, kSshd, "-D", "-e", "-f", (dir + "/config").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !Accepting(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool up() const { return port_ != 0 && Accepting(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(SshFetch, KeyLoginFetchesAndPasswordOnlyFailsAtOnce) {
  if (!fs::exists(kSshd)) GTEST_SKIP() << "no " << kSshd << " (Debian openssh-server)";
  TempDir dir;
  IsolateGit(dir.path());
  std::string root = fs::canonical(dir.path()).string();
  std::string user = ::getpwuid(::getuid())->pw_name;
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + root + "/id >/dev/null"), 0);
  fs::copy_file(root + "/id.pub", root + "/authorized_keys");
  Sshd keys(root + "/sshd-keys", "AuthorizedKeysFile " + root +
                                     "/authorized_keys\nPubkeyAuthentication yes\n"
                                     "PasswordAuthentication no\n");
  Sshd passwords(root + "/sshd-passwords", "PubkeyAuthentication no\nPasswordAuthentication yes\n");
  ASSERT_TRUE(keys.up());
  ASSERT_TRUE(passwords.up());
  WriteFile(root + "/ssh_config", "Host 127.0.0.1\n  IdentityFile " + root +
                                      "/id\n  IdentitiesOnly yes\n  UserKnownHostsFile /dev/null\n"
                                      "  StrictHostKeyChecking no\n  LogLevel ERROR\n");
  WriteFile(root + "/gitconfig", "[core]\n\tsshCommand = ssh -F " + root + "/ssh_config\n");
  ::setenv("GIT_CONFIG_GLOBAL", (root + "/gitconfig").c_str(), 1);

  std::string r = root + "/r.git", o = root + "/o", w = root + "/w";
  ASSERT_EQ(Sh("git init -q --bare -b main " + r), 0);
  ASSERT_EQ(Sh("git init -q -b main " + o + " && cd " + o +
               " && echo a > a && git add a && git commit -q -m a && git push -q " + r + " main"),
            0);
  const std::string url = "ssh://" + user + "@127.0.0.1:" + std::to_string(keys.port()) + r;
  ASSERT_EQ(Sh("git clone -q " + url + " " + w), 0);
  Context ctx = Context::Background();
  auto fetched = Fetch(ctx, w);
  EXPECT_EQ(fetched.ok() ? *fetched : fetched.error().text(), "Fetched: nothing new on the remote");
  ASSERT_EQ(Sh("cd " + o + " && echo b > b && git add b && git commit -q -m b && git push -q " + r +
               " main"),
            0);
  fetched = Fetch(ctx, w);
  EXPECT_EQ(fetched.ok() ? *fetched : fetched.error().text(),
            "Fetched 1 new or updated branch or tag");

  ASSERT_EQ(Sh("git -C " + w + " remote set-url origin ssh://" + user +
               "@127.0.0.1:" + std::to_string(passwords.port()) + r),
            0);
  auto start = std::chrono::steady_clock::now();
  auto refused = Fetch(ctx, w);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(refused.ok());
  const CommandError* ce = As<CommandError>(refused.error());
  ASSERT_NE(ce, nullptr) << refused.error().text();
  EXPECT_FALSE(ce->TimedOut);
  EXPECT_NE(ce->Message.find("Permission denied"), std::string::npos) << ce->Message;
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

}  // namespace
}  // namespace rorara::git
