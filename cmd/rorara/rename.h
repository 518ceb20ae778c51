// The `pane rename` and `tab rename` subcommands and the one call they make to the
// running daemon.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rorara::cmd {

// Marks a call that no daemon answered; its text is "no daemon at ADDR: CAUSE".
struct Unreachable {};

struct CallOptions {
  std::chrono::milliseconds limit{10000};
  bool any_success = false;  // every status below 300 succeeds, not only 200
};

// POSTs body (JSON text, or empty for none) to http://addr + path; a status that is no
// success gives "daemon replied %d: %s".
Error callDaemon(const std::string& method, const std::string& addr, const std::string& path,
                 const std::string& body, const CallOptions& opts = {});

// The default daemon address of the in-pane subcommands: $KEVRO_ADDR, else 127.0.0.1:9700.
std::string statuslineAddr();

// noun is "pane" or "tab"; args follow the noun.
Error runRenameSubcommand(const std::string& noun, const std::vector<std::string>& args);

}  // namespace rorara::cmd
