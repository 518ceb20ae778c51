// A real OpenSSH sshd on a loopback port for tests, with a throw-away host key, its own
// config and authorized_keys in a test folder, and a test HOME whose ~/.ssh holds a client
// key and a config naming the server "local". Never reads or writes the machine's own
// ~/.ssh or sshd configuration.
#pragma once

#include <memory>
#include <string>

#include "internal/daemontest/daemontest.h"

namespace rorara::daemontest {

class LoopbackSSHD {
 public:
  // dir: the test's folder; the HOME is dir/home.
  explicit LoopbackSSHD(const std::string& dir);
  ~LoopbackSSHD();

  // Empty once the server serves; else why it could not start.
  const std::string& problem() const { return problem_; }
  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& home() const { return home_; }
  // "ssh-ed25519 AAAA..." of the server's host key, and of another key it does not have.
  const std::string& hostKey() const { return host_key_; }
  const std::string& otherKey() const { return other_key_; }
  // "[127.0.0.1]:PORT".
  std::string knownHostsName() const;

 private:
  std::string problem_;
  uint16_t port_ = 0;
  std::string user_, home_, host_key_, other_key_;
  std::unique_ptr<Child> sshd_;
};

// Runs argv to its end (argv[0] found in the system folders); its exit status.
int RunQuiet(std::vector<std::string> argv);
// The path of a program in the system folders; the name itself when none has it.
std::string Which(const std::string& name);

}  // namespace rorara::daemontest
