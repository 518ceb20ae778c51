// An SSH server for tests on a loopback port, built on libssh's server side: it logs in
// with one password, runs each exec request through /bin/sh -c with its own pipes, and can
// be told to misbehave (close without an exit status, or never finish the handshake).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rorara::daemontest {

class PasswordSSHD {
 public:
  enum class Fault { kNone, kNoExitStatus, kStallHandshake };

  // dir: a folder for the host key. Serves at once on 127.0.0.1.
  PasswordSSHD(const std::string& dir, std::string user, std::string password,
               Fault fault = Fault::kNone);
  ~PasswordSSHD();

  const std::string& problem() const { return problem_; }
  uint16_t port() const { return port_; }
  // "ssh-ed25519 AAAA..." of the host key, and of a key it does not have.
  const std::string& hostKey() const { return host_key_; }
  const std::string& otherKey() const { return other_key_; }
  std::string knownHostsName() const { return "[127.0.0.1]:" + std::to_string(port_); }

 private:
  void Serve();
  void Session(void* session);

  std::string problem_;
  std::string user_, password_;
  Fault fault_;
  uint16_t port_ = 0;
  std::string host_key_, other_key_;
  void* bind_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

}  // namespace rorara::daemontest
