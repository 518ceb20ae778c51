// The pieces of a pairing payload: the code, the addresses, the URI and its QR rows.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/remote/remote.h"

namespace rorara::server {

// Eight decimal digits drawn uniformly from the cryptographic source.
Result<std::string> RandomPairCode();
// Constant-time comparison of a candidate with the current code.
bool SameCode(const std::string& a, const std::string& b);
// Tailscale hosts (from `tailscale status`), private interface addresses, the host name.
std::vector<PairAddress> DiscoverPairAddresses();
// The QR code of text at level M without its quiet zone: rows of "1" (dark) and "0".
Result<std::vector<std::string>> PairQR(const std::string& text);

}  // namespace rorara::server
