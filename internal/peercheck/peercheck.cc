#include "internal/peercheck/peercheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/workers.h"

namespace rorara::peercheck {

const Error ErrPeerNotFound =
    Sentinel("no socket on this machine owns the peer's end of the connection");
const Error ErrClosed = Sentinel("use of closed network connection");

namespace {

constexpr std::string_view kRefusalBody =
    "rorara: refused: this daemon only accepts local connections from the account that runs "
    "it\n";
constexpr std::string_view kNotFoundHint =
    " (a Windows process through WSL mirrored networking is admitted only on WSL, with "
    "-peer-check auto or wsl-host)";
constexpr int kMaxChecking = 32;
constexpr int kMaxRefusing = 64;
constexpr size_t kDiscardLimit = 65536;

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.addr.data(), &sin->sin_addr, 4);
    e.port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.v6 = true;
    std::memcpy(e.addr.data(), &sin6->sin6_addr, 16);
    e.port = ntohs(sin6->sin6_port);
  }
  return e;
}

bool IsMapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

std::string String(Mode mode) {
  switch (mode) {
    case Mode::kAuto:
      return "auto";
    case Mode::kOff:
      return "off";
    case Mode::kWslHost:
      return "wsl-host";
    default:
      return "on";
  }
}

Result<Mode> ParseMode(std::string_view text) {
  if (text == "auto") return Mode::kAuto;
  if (text == "on") return Mode::kOn;
  if (text == "off") return Mode::kOff;
  if (text == "wsl-host") return Mode::kWslHost;
  return NewError(
      fmt::format("invalid -peer-check {}: want auto, on, off or wsl-host", Quote(text)));
}

Mode Effective(Mode mode) { return mode == Mode::kAuto ? Mode::kOn : mode; }

// ---- Endpoints -----------------------------------------------------------------------------

std::string Endpoint::Host() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return buf;
}

std::string Endpoint::String() const {
  if (v6) return fmt::format("[{}]:{}", Host(), port);
  return fmt::format("{}:{}", Host(), port);
}

Endpoint Endpoint::Unmapped() const {
  if (!v6 || !IsMapped(addr)) return *this;
  Endpoint e;
  std::memcpy(e.addr.data(), addr.data() + 12, 4);
  e.port = port;
  return e;
}

bool Endpoint::IsLoopback() const {
  Endpoint e = Unmapped();
  if (!e.v6) return e.addr[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (e.addr[i] != 0) return false;
  }
  return e.addr[15] == 1;
}

Result<Endpoint> Endpoint::Parse(std::string_view host, uint16_t port) {
  std::string h(host);
  if (size_t pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // zones are dropped
  Endpoint e;
  e.port = port;
  if (inet_pton(AF_INET, h.c_str(), e.addr.data()) == 1) return e;
  if (inet_pton(AF_INET6, h.c_str(), e.addr.data()) == 1) {
    e.v6 = true;
    return e;
  }
  return NewError(fmt::format("{} is not an IP address", Quote(host)));
}

// ---- Connections and listeners --------------------------------------------------------------

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    tcp_ = o.tcp_;
    peer_ = o.peer_;
    local_ = o.local_;
    peer_inode_ = o.peer_inode_;
  }
  return *this;
}

int Conn::Release() { return std::exchange(fd_, -1); }

void Conn::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return NewError(fmt::format("address {}: {}", addr, why));
  };
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (addr[end + 1] != ':') {
      return fail(addr.find(':', end + 1) == std::string_view::npos ? "missing port in address"
                                                                    : "too many colons in address");
    }
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  }
  if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

namespace {

class TcpListener : public Listener {
 public:
  TcpListener(int fd, Endpoint addr) : fd_(fd), addr_(addr) {}
  ~TcpListener() override {
    Close();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inside_ == 0; });
    if (fd_ >= 0) ::close(fd_);
  }

  Result<Conn> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed;
      ++inside_;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    int err = 0;
    do {
      len = sizeof ss;
      fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      err = fd < 0 ? errno : 0;
    } while (fd < 0 && (err == EINTR || err == ECONNABORTED) && !closed_flag());
    std::unique_lock lock(mu_);
    --inside_;
    idle_.notify_all();
    if (closed_) {
      if (fd >= 0) ::close(fd);
      return ErrClosed;
    }
    lock.unlock();
    if (fd < 0) return Errorf("accept tcp {}: {}", addr_.String(), Errno(err));
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    bool tcp = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
    return Conn(fd, tcp, FromSockaddr(ss), FromSockaddr(local));
  }

  Error Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return Errorf("close tcp {}: {}", addr_.String(), ErrClosed);
    closed_ = true;
    // shutdown wakes a thread blocked in accept; the descriptor itself is closed once no
    // thread is inside accept, so its number cannot be reused under a waiting call.
    ::shutdown(fd_, SHUT_RDWR);
    idle_.wait(lock, [&] { return inside_ == 0; });
    ::close(fd_);
    fd_ = -1;
    return {};
  }

  Endpoint Addr() const override { return addr_; }

 private:
  bool closed_flag() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::mutex mu_;  // guards closed_, inside_ and the descriptor's life
  std::condition_variable idle_;
  int fd_;
  bool closed_ = false;
  int inside_ = 0;
  Endpoint addr_;
};

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto fail = [&](std::string_view op, Error cause) {
    return Errorf("listen tcp {}: {}: {}", addr, op, cause);
  };
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(addr));
  uint16_t port = 0;
  {
    const std::string& p = hp.second;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (!p.empty() && (ec != std::errc() || ptr != p.data() + p.size())) {
      return Errorf("listen tcp {}: unknown port {}", addr, Quote(p));
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual = false;
  if (hp.first.empty()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
    dual = true;
  } else if (auto ep = Endpoint::Parse(hp.first, port); ep.ok()) {
    if (ep->v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, ep->addr.data(), 16);
      sin6->sin6_port = htons(port);
      len = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, ep->addr.data(), 4);
      sin->sin_port = htons(port);
      len = sizeof *sin;
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp.first.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return Errorf("listen tcp {}: lookup {}: {}", addr, hp.first, gai_strerror(rc));
    }
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    ::freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    }
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", Errno(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", Errno(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", Errno(err));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(fd, FromSockaddr(bound)));
}

const std::string& RefusalResponse() {
  static const std::string response = fmt::format(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      kRefusalBody.size(), kRefusalBody);
  return response;
}

// ---- TCP tables -----------------------------------------------------------------------------

namespace {

bool ParseHex32(std::string_view s, uint32_t& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// "0100007F:1F90": the address as the kernel prints its raw words, then the port.
bool ParseTableEndpoint(std::string_view s, bool v6, Endpoint& out) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view a = s.substr(0, colon);
  uint32_t port = 0;
  if (!ParseHex32(s.substr(colon + 1), port) || port > 0xffff) return false;
  size_t words = v6 ? 4 : 1;
  if (a.size() != words * 8) return false;
  Endpoint e;
  e.v6 = v6;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w = 0;
    if (!ParseHex32(a.substr(i * 8, 8), w)) return false;
    std::memcpy(e.addr.data() + i * 4, &w, 4);  // the word in host byte order is the raw bytes
  }
  e.port = static_cast<uint16_t>(port);
  out = e.Unmapped();
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<std::vector<TcpRow>> ParseTcpTable(std::string_view text, bool v6) {
  std::vector<TcpRow> rows;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    if (line_no == 1) continue;  // the column header
    auto f = Fields(line);
    if (f.empty()) continue;
    TcpRow row;
    uint32_t state = 0, uid = 0;
    bool ok = f.size() >= 8 && ParseTableEndpoint(f[1], v6, row.local) &&
              ParseTableEndpoint(f[2], v6, row.remote) && ParseHex32(f[3], state);
    if (ok) {
      auto [ptr, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
      ok = ec == std::errc() && ptr == f[7].data() + f[7].size();
    }
    if (!ok) return NewError(fmt::format("tcp table: line {} cannot be read", line_no));
    row.state = static_cast<int>(state);
    row.uid = uid;
    rows.push_back(row);
  }
  return rows;
}

Result<std::string> OwnerFromRows(const std::vector<TcpRow>& rows, const Endpoint& peer,
                                  const Endpoint& local) {
  Endpoint p = peer.Unmapped(), l = local.Unmapped();
  bool found = false;
  uint32_t owner = 0;
  for (const TcpRow& row : rows) {
    if (row.state == kTcpTimeWait) continue;
    if (!(row.local.Unmapped() == p) || !(row.remote.Unmapped() == l)) continue;
    if (found && row.uid != owner) return NewError("the peer's connection has more than one owner");
    found = true;
    owner = row.uid;
  }
  if (!found) return ErrPeerNotFound;
  return std::to_string(owner);
}

namespace {

Result<std::string> ReadProcFile(const char* path, bool missing_ok) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (missing_ok && err == ENOENT) return std::string();
    return PathErrno("open", path, err);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathErrno("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

namespace {

// The calling thread's sock_diag socket, opened on first use and kept: a look-up per
// accepted connection then costs one request and one answer, not five system calls. Each
// request carries its own sequence number, so an answer that came after its request gave up
// is never taken for a later one's.
class DiagSocket {
 public:
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() { Reset(); }

  Result<int> Fd() {
    if (fd_ >= 0) return fd_;
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Errorf("sock_diag: {}", Errno(errno));
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_ = fd;
    return fd_;
  }
  // After a failure the next look-up starts on a new socket.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint32_t NextSeq() { return ++seq_; }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// Asks the kernel for the one socket whose local end is `self` and whose remote end is
// `other` (sock_diag, an exact look-up, unlike the tables whose reading grows with every
// socket on the machine). Returns the owner's uid, ErrPeerNotFound, or an error when the
// interface cannot be used.
Result<PeerSocket> DiagOwner(int family, const std::array<uint8_t, 16>& self_addr,
                             uint16_t self_port,
                             const std::array<uint8_t, 16>& other_addr, uint16_t other_port) {
  thread_local DiagSocket diag;
  ASSIGN_OR_RETURN(int fd, diag.Fd());
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = diag.NextSeq();
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(self_port);
  msg.req.id.idiag_dport = htons(other_port);
  std::memcpy(msg.req.id.idiag_src, self_addr.data(), family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, other_addr.data(), family == AF_INET ? 4 : 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    diag.Reset();
    return Errorf("sock_diag: {}", Errno(err));
  }
  alignas(nlmsghdr) char buf[8192];
  nlmsghdr* h = nullptr;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      diag.Reset();
      return Errorf("sock_diag: {}", Errno(err));
    }
    h = reinterpret_cast<nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) {
      diag.Reset();
      return NewError("sock_diag: short answer");
    }
    if (h->nlmsg_seq == msg.nlh.nlmsg_seq) break;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
    if (e->error == -ENOENT) return ErrPeerNotFound;
    return Errorf("sock_diag: {}", Errno(-e->error));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return NewError("sock_diag: unexpected answer");
  auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  if (d->idiag_state == TCP_TIME_WAIT) return ErrPeerNotFound;
  return PeerSocket{d->idiag_uid, d->idiag_inode};
}

}  // namespace

Result<PeerSocket> LookupPeerSocket(const Endpoint& peer, const Endpoint& local) {
  Endpoint p = peer.Unmapped(), l = local.Unmapped();
  if (p.v6 == l.v6) {
    auto r = DiagOwner(p.v6 ? AF_INET6 : AF_INET, p.addr, p.port, l.addr, l.port);
    if (r.ok() || !Is(r.error(), ErrPeerNotFound) || p.v6) return r;
  }
  // An IPv4 peer of a dual-stack socket holds the mapped form.
  auto mapped = [](const Endpoint& e) {
    std::array<uint8_t, 16> a{};
    if (e.v6) return e.addr;
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, e.addr.data(), 4);
    return a;
  };
  return DiagOwner(AF_INET6, mapped(p), p.port, mapped(l), l.port);
}

Result<std::string> LookupPeerOwner(const Endpoint& peer, const Endpoint& local) {
  auto diag = LookupPeerSocket(peer, local);
  if (diag.ok()) return std::to_string(diag->uid);
  if (Is(diag.error(), ErrPeerNotFound)) return diag.error();
  return LookupPeerOwnerInTables(peer, local);
}

Result<std::string> LookupPeerOwnerInTables(const Endpoint& peer, const Endpoint& local) {
  ASSIGN_OR_RETURN(std::string t4, ReadProcFile("/proc/net/tcp", false));
  // A kernel without IPv6 has no tcp6 table.
  ASSIGN_OR_RETURN(std::string t6, ReadProcFile("/proc/net/tcp6", true));
  ASSIGN_OR_RETURN(auto rows, ParseTcpTable(t4, false));
  ASSIGN_OR_RETURN(auto rows6, ParseTcpTable(t6, true));
  rows.insert(rows.end(), rows6.begin(), rows6.end());
  return OwnerFromRows(rows, peer, local);
}

// ---- The guard ------------------------------------------------------------------------------

namespace {

// The threads that screen connections and run their lookups, shared by every guard of the
// process and never destroyed: a burst of connections reuses them instead of starting
// threads for each connection.
Workers& CheckWorkers() {
  static auto* pool = new Workers();
  return *pool;
}

// A connection under check. The lookup's answer and the timeout race for it: whichever
// takes it first decides, and the other finds it gone.
class Contested {
 public:
  explicit Contested(Conn c) : conn_(std::move(c)) {}
  std::optional<Conn> Take() {
    std::lock_guard lock(mu_);
    std::optional<Conn> out = std::move(conn_);
    conn_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<Conn> conn_;
};

// Everything the guard's tasks share; each task holds a reference, so a task that outlives
// the guard object finds it intact.
struct GuardState : std::enable_shared_from_this<GuardState> {
  std::unique_ptr<Listener> inner;
  Mode mode;
  std::string self;
  LookupFunc lookup;  // empty: the kernel's look-up in the accept loop, else the tables
  LogFunc logf;
  std::chrono::nanoseconds timeout;
  Clock* clock;

  std::once_flag start;
  std::mutex mu;  // guards everything below
  // Each waiter has a condition of its own, so a change wakes only the thread it concerns:
  // the accept loop waits for a slot, Accept for an admitted connection or an accept error,
  // and the accept loop again for its error taken.
  std::condition_variable slot_cv;
  std::condition_variable ready_cv;
  std::condition_variable error_cv;
  bool closing = false;
  Error close_err;
  int checking = 0;
  std::atomic<int> refusing{0};
  // Admitted connections wait here for Accept; closing the guard closes them. They hold no
  // slot and no thread while they wait.
  std::deque<Conn> admitted;
  // An accept error waiting for Accept; the accept loop waits until it is taken, so a
  // listener that keeps failing cannot outrun the server.
  std::optional<Error> accept_error;

  std::mutex log_mu;  // guards the rate limiter and the log call
  bool logged = false;
  std::chrono::steady_clock::time_point last_log;
  int suppressed = 0;

  void Shutdown(Error err) {
    std::deque<Conn> dropped;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      closing = true;
      close_err = std::move(err);
      dropped.swap(admitted);
      slot_cv.notify_all();
      ready_cv.notify_all();
      error_cv.notify_all();
    }
    // dropped closes its connections here, outside the lock.
  }

  void Admit(Conn conn) {
    std::lock_guard lock(mu);
    if (closing) return;  // conn closes
    admitted.push_back(std::move(conn));
    ready_cv.notify_one();
  }

  // Hands an accept error to Accept; false when the guard shuts first.
  bool HandError(Error err) {
    std::unique_lock lock(mu);
    error_cv.wait(lock, [&] { return closing || !accept_error; });
    if (closing) return false;
    accept_error = std::move(err);
    ready_cv.notify_one();
    error_cv.wait(lock, [&] { return closing || !accept_error; });
    return !closing;
  }

  void Release(bool& released) {
    std::lock_guard lock(mu);
    if (released) return;
    released = true;
    --checking;
    slot_cv.notify_one();
  }

  void LogRefusal(const Endpoint& peer, const std::string& reason) {
    std::lock_guard lock(log_mu);
    auto now = clock->SteadyNow();
    if (logged && now - last_log < std::chrono::seconds(1)) {
      ++suppressed;
      return;
    }
    std::string suffix;
    if (suppressed > 0) suffix = fmt::format(" ({} more refused since the last line)", suppressed);
    logged = true;
    last_log = now;
    suppressed = 0;
    if (logf) {
      logf(fmt::format(
          "rorara: refused loopback connection from {}: {}; -peer-check off turns the check off{}",
          peer.String(), reason, suffix));
    }
  }

  std::string Verdict(const Result<std::string>& owner) const;
  // Admits the connection (empty reason) or refuses it; may block for the refusal answer.
  void Decide(Conn conn, const std::string& reason);
  // The same without blocking: a refusal is answered on a worker.
  void DecideLater(Conn conn, std::string reason);
  void Screen(Conn conn, std::shared_ptr<bool> released, std::shared_ptr<GuardState> self_ref);
  bool ScreenHere(Conn& conn);
  void AcceptLoop(std::shared_ptr<GuardState> self_ref);
};

void Refuse(Conn conn) {
  int fd = conn.fd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string& resp = RefusalResponse();
  size_t off = 0;
  while (off < resp.size()) {
    ssize_t n = ::send(fd, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the Conn closes
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Read what the peer sent, so that closing does not reset the connection before the
  // answer arrives.
  size_t discarded = 0;
  char buf[4096];
  while (discarded < kDiscardLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kDiscardLimit - discarded), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
}

std::string GuardState::Verdict(const Result<std::string>& r) const {
  if (!r.ok()) {
    if (Is(r.error(), ErrPeerNotFound)) return r.error().text() + std::string(kNotFoundHint);
    return "the peer's account could not be resolved: " + r.error().text();
  }
  if (*r == self) return "";
  return fmt::format("the peer runs as another account ({})", *r);
}

void GuardState::Decide(Conn conn, const std::string& reason) {
  if (reason.empty()) {
    Admit(std::move(conn));
    return;
  }
  LogRefusal(conn.peer(), reason);
  if (refusing.fetch_add(1) >= kMaxRefusing) {
    refusing.fetch_sub(1);
    return;  // a flood: closed at once with no answer
  }
  Refuse(std::move(conn));
  refusing.fetch_sub(1);
}

void GuardState::DecideLater(Conn conn, std::string reason) {
  if (reason.empty()) {
    Admit(std::move(conn));
    return;
  }
  auto box = std::make_shared<Conn>(std::move(conn));
  CheckWorkers().Submit([self = shared_from_this(), box, reason = std::move(reason)] {
    self->Decide(std::move(*box), reason);
  });
}

// Runs on a check worker. The lookup runs here too; the timeout, if it comes first, refuses
// the connection from another worker while the lookup runs on and keeps the slot.
void GuardState::Screen(Conn conn, std::shared_ptr<bool> released,
                        std::shared_ptr<GuardState> self_ref) {
  if (!conn.tcp()) {
    Release(*released);
    Decide(std::move(conn), "the connection is not TCP");
    return;
  }
  Endpoint peer = conn.peer().Unmapped();
  if (!peer.IsLoopback()) {
    Release(*released);
    Decide(std::move(conn), "the peer is not loopback");
    return;
  }
  Endpoint local = conn.local();
  auto contested = std::make_shared<Contested>(std::move(conn));
  Result<std::string> owner = std::string();
  {
    Context deadline = Context::Background().WithTimeout(timeout);
    std::stop_callback on_timeout(deadline.token(), [self_ref, contested] {
      if (auto c = contested->Take()) {
        self_ref->DecideLater(std::move(*c), "the peer's account was not resolved in time");
      }
    });
    // Without an injected look-up the accept loop has tried the kernel's already.
    owner = lookup ? lookup(peer, local) : LookupPeerOwnerInTables(peer, local);
  }
  // The slot is freed when the lookup ends, even after the timeout refused the connection.
  Release(*released);
  std::optional<Conn> c = contested->Take();
  if (!c) return;  // refused as not resolved in time
  Decide(std::move(*c), Verdict(owner));
}

// The kernel's exact look-up answers in microseconds and cannot hang the way a table read can,
// so the accept loop runs it itself and a burst of connections costs no hand-off to a
// screening thread each. Only what may take long goes to the workers: a refusal's answer,
// and the tables of a kernel without socket diagnostics. False leaves conn to them (and a
// connection that is not loopback TCP, which they refuse); true means it was decided here
// and its slot freed.
bool GuardState::ScreenHere(Conn& conn) {
  Endpoint peer = conn.peer().Unmapped();
  if (!conn.tcp() || !peer.IsLoopback()) return false;
  auto sock = LookupPeerSocket(peer, conn.local());
  if (!sock.ok() && !Is(sock.error(), ErrPeerNotFound)) return false;
  bool released = false;
  Release(released);
  Result<std::string> owner = sock.error();
  if (sock.ok()) {
    owner = std::to_string(sock->uid);
    conn.set_peer_inode(sock->inode);
  }
  DecideLater(std::move(conn), Verdict(owner));
  return true;
}

void GuardState::AcceptLoop(std::shared_ptr<GuardState> self_ref) {
  for (;;) {
    Result<Conn> r = inner->Accept();
    if (!r.ok()) {
      if (Is(r.error(), ErrClosed)) {
        Shutdown(r.error());
        return;
      }
      if (!HandError(r.error())) return;
      continue;
    }
    Conn conn = std::move(r).value();
    {
      std::unique_lock lock(mu);
      slot_cv.wait(lock, [&] { return closing || checking < kMaxChecking; });
      if (closing) return;  // conn closes
      ++checking;
    }
    if (!lookup && ScreenHere(conn)) continue;
    auto released = std::make_shared<bool>(false);
    // std::function must be copyable; the connection rides in a shared box.
    auto box = std::make_shared<Conn>(std::move(conn));
    CheckWorkers().Submit([self_ref, box, released] {
      self_ref->Screen(std::move(*box), released, self_ref);
    });
  }
}

class GuardListener : public Listener {
 public:
  explicit GuardListener(std::shared_ptr<GuardState> s) : s_(std::move(s)) {}
  ~GuardListener() override { Close(); }

  Result<Conn> Accept() override {
    std::call_once(s_->start, [this] { std::thread([s = s_] { s->AcceptLoop(s); }).detach(); });
    std::unique_lock lock(s_->mu);
    s_->ready_cv.wait(lock, [&] {
      return s_->closing || !s_->admitted.empty() || s_->accept_error.has_value();
    });
    if (!s_->closing) {
      if (!s_->admitted.empty()) {
        Conn c = std::move(s_->admitted.front());
        s_->admitted.pop_front();
        return c;
      }
      Error err = std::move(*s_->accept_error);
      s_->accept_error.reset();
      s_->error_cv.notify_all();
      return err;
    }
    if (s_->close_err) return s_->close_err;
    return ErrClosed;
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    Error err = s_->inner->Close();
    s_->Shutdown(Error());
    return err;
  }

  Endpoint Addr() const override { return s_->inner->Addr(); }

 private:
  std::shared_ptr<GuardState> s_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Listener>> Guard(std::unique_ptr<Listener> l, Mode mode, LogFunc logf) {
  return GuardWith(std::move(l), mode, std::move(logf), GuardOptions{});
}

Result<std::unique_ptr<Listener>> GuardWith(std::unique_ptr<Listener> l, Mode mode, LogFunc logf,
                                            GuardOptions options) {
  if (mode == Mode::kOff) return l;
  auto s = std::make_shared<GuardState>();
  s->inner = std::move(l);
  s->mode = Effective(mode);
  s->self = options.self.empty() ? std::to_string(::geteuid()) : options.self;
  s->lookup = std::move(options.lookup);
  s->logf = std::move(logf);
  s->timeout = options.timeout;
  s->clock = options.clock ? options.clock : &RealClock();
  return std::unique_ptr<Listener>(std::make_unique<GuardListener>(std::move(s)));
}

}  // namespace rorara::peercheck
