// The pieces of a pairing payload: the code, the addresses, the URI and its QR rows.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/server/remote/remote.h"

namespace rorara::server {

// At most one enrolment refusal is logged per interval; Allow tells whether this one may
// be, and how many were left out since the last logged one.
class RefusalLog {
 public:
  explicit RefusalLog(std::chrono::nanoseconds every) : every_(every) {}
  std::pair<bool, int> Allow(SystemTime now);

 private:
  const std::chrono::nanoseconds every_;
  std::mutex mu_;  // guards last_ and suppressed_
  std::optional<SystemTime> last_;
  int suppressed_ = 0;
};

// Eight decimal digits drawn uniformly from the cryptographic source.
Result<std::string> RandomPairCode();
// Constant-time comparison of a candidate with the current code.
bool SameCode(const std::string& a, const std::string& b);
// The Tailscale DNS name and IPv4 addresses from `tailscale status`, within limit; none on
// any failure.
std::vector<std::string> TailscaleSelfHosts(std::chrono::milliseconds limit);
// Tailscale hosts (from `tailscale status`), private interface addresses, the host name.
std::vector<PairAddress> DiscoverPairAddresses();
// The QR code of text at level M without its quiet zone: rows of "1" (dark) and "0".
Result<std::vector<std::string>> PairQR(const std::string& text);

}  // namespace rorara::server
