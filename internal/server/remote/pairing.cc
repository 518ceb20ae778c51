#include "internal/server/remote/pairing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <qrencode.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "internal/agent/procgroup/group.h"
#include "internal/agent/procgroup/spawn.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace rorara::server {

namespace {

std::string FormEscape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsIPLiteral(const std::string& h) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// runTailscaleSelfStatus: `tailscale status --self --peers=false --json` through the
// daemon's process groups, its standard output kept up to 1 MiB; past the time limit the
// whole group is killed.
Result<std::string> RunTailscaleSelfStatus(std::chrono::milliseconds limit) {
  ASSIGN_OR_RETURN(std::string path, agent::procgroup::LookPath("tailscale", nullptr));
  agent::procgroup::Command cmd;
  cmd.path = path;
  cmd.args = {"tailscale", "status", "--self", "--peers=false", "--json"};
  auto group = std::make_shared<agent::procgroup::Group>(std::chrono::milliseconds(200));
  ASSIGN_OR_RETURN(agent::procgroup::Piped piped,
                   agent::procgroup::StartPipedWith(
                       std::move(cmd), std::chrono::milliseconds(200),
                       [&](const agent::procgroup::Command& c) { return group->Start(c); }));
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool timed_out = false;
  std::thread watch([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return finished; })) {
      timed_out = true;
      lock.unlock();
      group->Kill();
      piped.stdout_reader->Close();
    }
  });
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = piped.stdout_reader->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    if (out.size() < (1u << 20)) out.append(buf, std::min(*n, (1u << 20) - out.size()));
  }
  Result<agent::procwait::ExitStatus> st = piped.waiter->Wait();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  watch.join();
  if (timed_out) return Errorf("tailscale status did not answer within {}", FormatDuration(limit));
  if (!st.ok()) return st.error();
  if (!st->Success()) return NewError("tailscale status exited non-zero");
  return out;
}

}  // namespace

// tailscaleSelfHosts: the DNS name and IPv4 addresses of this machine on its Tailscale
// network; none on any failure.
std::vector<std::string> TailscaleSelfHosts(std::chrono::milliseconds limit) {
  Result<std::string> out = RunTailscaleSelfStatus(limit);
  if (!out.ok()) return {};
  struct Self {
    std::string DNSName;
    std::vector<std::string> TailscaleIPs;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("DNSName", &Self::DNSName),
                             json::Field("TailscaleIPs", &Self::TailscaleIPs));
    }
  };
  struct Status {
    std::string BackendState;
    std::optional<Self> self;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::Field("BackendState", &Status::BackendState),
                             json::Field("Self", &Status::self));
    }
  };
  Status st;
  if (json::Decode(*out, st) || st.BackendState != "Running" || !st.self) return {};
  std::vector<std::string> hosts;
  std::string dns(TrimSpace(st.self->DNSName));
  if (!dns.empty() && dns.back() == '.') dns.pop_back();
  if (!dns.empty()) hosts.push_back(dns);
  for (const auto& ip : st.self->TailscaleIPs) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) == 1) hosts.push_back(ip);
  }
  return hosts;
}

std::pair<bool, int> RefusalLog::Allow(SystemTime now) {
  std::lock_guard lock(mu_);
  if (last_ && now - *last_ < every_) {
    ++suppressed_;
    return {false, 0};
  }
  int left_out = suppressed_;
  last_ = now;
  suppressed_ = 0;
  return {true, left_out};
}

Result<std::string> RandomPairCode() {
  // Rejection keeps the draw uniform over exactly 10^8 values.
  constexpr uint32_t kLimit = 4200000000u;  // the largest multiple of 10^8 below 2^32
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return Errorf("no entropy for a pairing code: {}", Errorf("random source failed"));
    }
    if (v >= kLimit) continue;
    char out[9];
    std::snprintf(out, sizeof out, "%08u", v % 100000000u);
    return std::string(out);
  }
}

bool SameCode(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Error ValidatePairHost(const std::string& host) {
  if (host.empty() || host.size() > 253) {
    return Coded("bad_request", "host must be 1 to 253 characters");
  }
  if (IsIPLiteral(host)) return {};
  for (std::string_view label : Split(host, '.')) {
    bool ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
    for (char c : label) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
    if (!ok) return Coded("bad_request", "host is not a hostname or an IP address");
  }
  return {};
}

std::string PairURI(const std::string& host, int port, const std::string& code,
                    const std::string& fingerprint, int64_t exp, const std::string& name) {
  std::string uri = "kevro://pair?v=1&host=" + FormEscape(host) + "&port=" + std::to_string(port) +
                    "&code=" + FormEscape(code);
  if (!fingerprint.empty()) uri += "&fp=" + FormEscape(fingerprint);
  if (exp != 0) uri += "&exp=" + std::to_string(exp);
  if (!name.empty()) uri += "&name=" + FormEscape(name);
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri.compare(i, 3, "%3A") == 0) {
      out += ':';
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

std::vector<PairAddress> DiscoverPairAddresses() {
  std::vector<PairAddress> out;
  std::set<std::string> seen;
  auto add = [&](std::string host, const char* kind) {
    host = std::string(TrimSpace(host));
    if (ValidatePairHost(host)) return;
    std::string lower;
    for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!seen.insert(lower).second) return;
    out.push_back({host, kind});
  };
  for (const auto& h : TailscaleSelfHosts(std::chrono::seconds(2))) add(h, "tailscale");
  std::vector<uint32_t> v4;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    static constexpr const char* kSkipped[] = {"docker", "br-",  "veth",  "virbr", "cni",
                                               "flannel", "podman", "lxcbr", "lxdbr"};
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
      std::string_view name = i->ifa_name ? i->ifa_name : "";
      bool skip = false;
      for (const char* p : kSkipped) skip = skip || name.starts_with(p);
      if (skip) continue;
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      if ((a >> 24) != 127) v4.push_back(a);
    }
    ::freeifaddrs(list);
  }
  auto text = [](uint32_t a) {
    in_addr n{htonl(a)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &n, buf, sizeof buf);
    return std::string(buf);
  };
  for (uint32_t a : v4) {
    if ((a & 0xFFC00000u) == 0x64400000u) add(text(a), "tailscale");
  }
  for (uint32_t a : v4) {
    if ((a >> 24) == 10 || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u) {
      add(text(a), "lan");
    }
  }
  char hn[256] = {};
  if (::gethostname(hn, sizeof hn - 1) == 0) add(hn, "hostname");
  if (out.empty()) out.push_back({"localhost", "hostname"});
  return out;
}

Result<std::vector<std::string>> PairQR(const std::string& text) {
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return Coded("internal", "cannot encode the pairing QR");
  // libqrencode's matrix has no quiet zone: its modules are the symbol itself.
  std::vector<std::string> rows;
  for (int y = 0; y < qr->width; ++y) {
    std::string row;
    for (int x = 0; x < qr->width; ++x) row += (qr->data[y * qr->width + x] & 1) ? '1' : '0';
    rows.push_back(std::move(row));
  }
  QRcode_free(qr);
  return rows;
}

}  // namespace rorara::server
