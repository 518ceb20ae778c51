// The loopback peer check. Any process on the machine can connect to a loopback port, so
// the daemon's loopback listener is wrapped by a guard that traces every accepted
// connection to the account owning its other end (an exact look-up through the kernel's
// socket diagnostics, else the uid column of /proc/net/tcp and /proc/net/tcp6) and admits
// only the daemon's own account. A refused connection gets a
// fixed 403 answer and is closed before the HTTP server sees a byte.
//
// Listeners here are blocking and fd based: Accept hands over a connected socket that the
// HTTP server adopts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace rorara::peercheck {

enum class Mode { kAuto = 0, kOn = 1, kOff = 2, kWslHost = 3 };

// The flag text; any value other than auto, off and wsl-host prints "on".
std::string String(Mode mode);
// Exact, case-sensitive "auto", "on", "off" or "wsl-host".
Result<Mode> ParseMode(std::string_view text);
// The mode the guard applies: auto acts as on on this platform.
Mode Effective(Mode mode);

// An IP endpoint. IPv4 addresses are kept in their own form, never IPv4-mapped.
struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  uint16_t port = 0;

  // "127.0.0.1:80" or "[::1]:80".
  std::string String() const;
  std::string Host() const;
  bool IsLoopback() const;
  // An IPv4-mapped IPv6 address becomes plain IPv4.
  Endpoint Unmapped() const;
  bool operator==(const Endpoint&) const = default;

  static Result<Endpoint> Parse(std::string_view host, uint16_t port);
};

// "no socket on this machine owns the peer's end of the connection"
extern const Error ErrPeerNotFound;
// "use of closed network connection": Accept on a closed listener.
extern const Error ErrClosed;

// The bytes written to a refused peer.
const std::string& RefusalResponse();

// One accepted connection; owns its socket.
class Conn {
 public:
  Conn() = default;
  Conn(int fd, bool tcp, Endpoint peer, Endpoint local)
      : fd_(fd), tcp_(tcp), peer_(peer), local_(local) {}
  Conn(Conn&& o) noexcept { *this = std::move(o); }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int Release();
  void Close();
  bool tcp() const { return tcp_; }
  const Endpoint& peer() const { return peer_; }
  const Endpoint& local() const { return local_; }
  // The inode of the peer's socket, when the guard's look-up found it; 0 otherwise. It
  // spares a later trace of the same peer a second look-up.
  uint64_t peer_inode() const { return peer_inode_; }
  void set_peer_inode(uint64_t inode) { peer_inode_ = inode; }

 private:
  int fd_ = -1;
  bool tcp_ = true;
  Endpoint peer_;
  Endpoint local_;
  uint64_t peer_inode_ = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; ErrClosed (or an error wrapping it) once closed.
  virtual Result<Conn> Accept() = 0;
  // Wakes blocked Accept calls and closes the socket.
  virtual Error Close() = 0;
  virtual Endpoint Addr() const = 0;
};

// Splits "host:port" or "[host]:port" as Go's net.SplitHostPort does.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// Listens on a TCP address ("127.0.0.1:9700", "localhost:0", "[::1]:9700"). Errors read
// "listen tcp ADDR: bind: address already in use".
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// The owner lookup: (peer endpoint, local endpoint) to the owner account's uid as text.
using LookupFunc = std::function<Result<std::string>(const Endpoint& peer, const Endpoint& local)>;
using LogFunc = std::function<void(const std::string& line)>;

// What tests replace; the defaults are the real lookup, the daemon's euid, 2 s and the
// real clock.
struct GuardOptions {
  LookupFunc lookup;
  std::string self;
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  Clock* clock = nullptr;
};

// Wraps l. Mode off returns l itself; otherwise a guard that admits only the daemon's own
// account.
Result<std::unique_ptr<Listener>> Guard(std::unique_ptr<Listener> l, Mode mode, LogFunc logf);
Result<std::unique_ptr<Listener>> GuardWith(std::unique_ptr<Listener> l, Mode mode, LogFunc logf,
                                            GuardOptions options);

// One row of a kernel TCP table.
struct TcpRow {
  Endpoint local;
  Endpoint remote;
  int state = 0;
  uint32_t uid = 0;
};
inline constexpr int kTcpTimeWait = 6;

// Parses the text of /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true).
Result<std::vector<TcpRow>> ParseTcpTable(std::string_view text, bool v6);
// The uid owning the peer's end: rows whose local end is the peer and whose remote end is
// the daemon's side, TIME_WAIT rows left out. ErrPeerNotFound when none matches.
Result<std::string> OwnerFromRows(const std::vector<TcpRow>& rows, const Endpoint& peer,
                                  const Endpoint& local);
// The peer's socket as sock_diag reports it: its owner and its inode, which names it in
// the owning process's /proc/<pid>/fd.
struct PeerSocket {
  uint32_t uid = 0;
  uint64_t inode = 0;
};
Result<PeerSocket> LookupPeerSocket(const Endpoint& peer, const Endpoint& local);
// The owner of the peer's socket: an exact sock_diag look-up, or where the kernel lacks
// it, both tables from /proc.
Result<std::string> LookupPeerOwner(const Endpoint& peer, const Endpoint& local);
Result<std::string> LookupPeerOwnerInTables(const Endpoint& peer, const Endpoint& local);

}  // namespace rorara::peercheck
