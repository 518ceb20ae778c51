// remote: the TLS 1.3 listener for paired devices (`/pair/request`, `/ws/control`), the
// pairing code and payload, and the tracking of each device's open connections. It calls
// pki for certificates and the registry, and control for the protocol itself. OpenSSL and
// Asio stay in its .cc files.
//
// Locking: mu_ guards the pairing code and the connection table; nothing is called out
// while it is held.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace rorara::pki {
class Manager;
}

namespace rorara::server {

class Server;
class ControlSocket;

// One way a device can reach this machine.
struct PairAddress {
  std::string host;
  std::string kind;  // "tailscale", "lan" or "hostname"
};

struct PairPayload {
  std::vector<PairAddress> addresses;
  std::string ca_fingerprint;
  std::string code;
  SystemTime expires_at{};
  std::string host;
  int port = 0;
  int qr_size = 0;
  std::vector<std::string> qr_rows;
  std::string uri;
  std::vector<std::string> words;
};

class Remote {
 public:
  // Binds addr ("host:port") for server with the machine's PKI; serving starts with Start.
  static Result<std::shared_ptr<Remote>> Listen(Server* server, pki::Manager* pki,
                                                const std::string& addr);
  ~Remote();

  void Start();
  void Close();

  std::string addr() const;  // as bound, "127.0.0.1:9701"
  int port() const;
  pki::Manager& pki();

  // Serials with at least one open control connection or pane stream.
  std::set<std::string> serials() const;
  // Closes every open connection of serial.
  void closeSerial(const std::string& serial);
  // A device's scopes changed: its connections close so it reconnects under the new ones.
  void SetScopes(const std::string& serial) { closeSerial(serial); }

  // A new pairing code (replacing any earlier one) and the payload around it; host may be
  // empty (the first discovered address) or padded.
  Result<PairPayload> mint(const std::string& host, const std::string& machine_name);
  // The payload as JSON, members in their wire order.
  static std::string PayloadJSON(const PairPayload& p);

  struct Impl;

 private:
  Remote() = default;
  std::shared_ptr<Impl> impl_;
};

// Validates a host given for the pairing payload ("host must be 1 to 253 characters", "host
// is not a hostname or an IP address", both bad_request).
Error ValidatePairHost(const std::string& host);
// The pairing URI and the form escaping it uses.
std::string PairURI(const std::string& host, int port, const std::string& code,
                    const std::string& fingerprint, int64_t exp, const std::string& name);

}  // namespace rorara::server
