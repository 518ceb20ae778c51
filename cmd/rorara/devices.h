// The `pair` and `devices` subcommands: a person at the machine mints a pairing code and
// looks after the paired devices through the running daemon's loopback endpoints, or
// through devices.json in the PKI folder while no daemon is running.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/rorara/app.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/pki/pki.h"

namespace rorara::cmd {

struct PairAddr {
  std::string host;
  std::string kind;
};

std::string pairDialLines(const std::string& host, int port, const std::vector<PairAddr>& addrs);
// Two module rows per line in block characters, with a quiet zone of two modules.
std::string renderQR(const std::vector<std::string>& rows);
std::string countdownLine(std::chrono::nanoseconds remaining);
// Rewrites one line each second until expiry.
void countdown(const Writer& out, SystemTime expiry, const std::function<SystemTime()>& now,
               const std::function<void(std::chrono::nanoseconds)>& sleep);

// "+machine -workspace" adjusts current; "view,terminal" replaces it.
Result<std::vector<std::string>> applyScopeSpec(const std::vector<std::string>& current,
                                                const std::string& spec);
std::string relativeSince(const std::optional<SystemTime>& seen, SystemTime now);
std::string fprintDevices(const std::vector<pki::Device>& devices, SystemTime now);

Error runPair(const std::vector<std::string>& args, const Writer& out);
Error runDevices(const std::vector<std::string>& args, const Writer& out);

}  // namespace rorara::cmd
