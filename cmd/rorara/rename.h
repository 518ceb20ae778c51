// The `pane rename` and `tab rename` subcommands and the one call they make to the
// running daemon.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rorara::cmd {

// Marks a call that no daemon answered; its text is "no daemon at ADDR: CAUSE". refused is
// set when the connection itself was refused: only then is no daemon running for certain.
struct Unreachable {
  bool refused = false;
};

struct CallOptions {
  std::chrono::milliseconds limit{10000};
  bool any_success = false;  // every status below 300 succeeds, not only 200
};

// Sends body (JSON text, or empty for none) to http://addr + path and keeps at most 1 MiB
// of a successful reply's body in out; a status that is no success gives "daemon replied
// %d: %s".
Error callDaemon(const std::string& method, const std::string& addr, const std::string& path,
                 const std::string& body, std::string* out = nullptr,
                 const CallOptions& opts = {});

// The default daemon address of the in-pane subcommands: $KEVRO_ADDR, else 127.0.0.1:9700.
std::string statuslineAddr();

// noun is "pane" or "tab"; args follow the noun.
Error runRenameSubcommand(const std::string& noun, const std::vector<std::string>& args);

}  // namespace rorara::cmd
