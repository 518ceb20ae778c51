#include "internal/daemontest/sshd.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace rorara::daemontest {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Env() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"};
}

std::string FirstTwoFields(const std::string& line) {
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find_first_of(" \n", a + 1);
  return line.substr(0, b);
}

bool Serves(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string Which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

int RunQuiet(std::vector<std::string> argv) {
  argv[0] = Which(argv[0]);
  Child c(argv, Env());
  return c.Wait();
}

LoopbackSSHD::LoopbackSSHD(const std::string& dir) {
  if (struct passwd* pw = getpwuid(geteuid())) user_ = pw->pw_name;
  std::string srv = dir + "/sshd";
  home_ = dir + "/home";
  fs::create_directories(srv);
  fs::create_directories(home_ + "/.ssh");
  fs::permissions(home_ + "/.ssh", fs::perms::owner_all);
  for (const std::string& key : {srv + "/host_ed25519", srv + "/other_ed25519",
                                 home_ + "/.ssh/id_ed25519"}) {
    if (RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key}) != 0) {
      problem_ = "ssh-keygen failed for " + key;
      return;
    }
  }
  host_key_ = FirstTwoFields(ReadFile(srv + "/host_ed25519.pub"));
  other_key_ = FirstTwoFields(ReadFile(srv + "/other_ed25519.pub"));
  std::ofstream(srv + "/authorized_keys") << ReadFile(home_ + "/.ssh/id_ed25519.pub");
  port_ = FreePort();
  std::ofstream(srv + "/sshd_config")
      << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << srv << "/host_ed25519\n"
      << "AuthorizedKeysFile " << srv << "/authorized_keys\nPidFile " << srv << "/sshd.pid\n"
      << "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitUserRC no\n"
      << "PrintMotd no\nAcceptEnv none\nSubsystem sftp internal-sftp\n";
  std::ofstream(home_ + "/.ssh/config")
      << "Host local\n  HostName 127.0.0.1\n  Port " << port_ << "\n  User " << user_
      << "\n  IdentityFile ~/.ssh/id_ed25519\n";
  // The privilege-separation folder the Debian sshd insists on.
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);
  std::string sshd = Which("sshd");
  sshd_ = std::make_unique<Child>(
      std::vector<std::string>{sshd, "-D", "-e", "-f", srv + "/sshd_config"}, Env());
  for (int i = 0; i < 500 && !Serves(port_); ++i) {
    if (sshd_->WaitFor(std::chrono::milliseconds(20))) {
      problem_ = "sshd ended: " + sshd_->err();
      return;
    }
  }
  if (!Serves(port_)) problem_ = "sshd does not serve: " + sshd_->err();
}

LoopbackSSHD::~LoopbackSSHD() {
  if (sshd_ && !sshd_->exited()) {
    sshd_->Signal(SIGTERM);
    sshd_->Wait();
  }
}

std::string LoopbackSSHD::knownHostsName() const {
  return "[127.0.0.1]:" + std::to_string(port_);
}

}  // namespace rorara::daemontest
