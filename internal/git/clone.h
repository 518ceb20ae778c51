// Making a new repository: a clone of a remote with hardened options (no hooks, no
// file-system monitor, only the https and ssh transports, no redirects or bundle
// addresses, no credential prompts, every object checked) and an initialisation of an
// empty folder. Both run with the allow-list environment, never the daemon's own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/runner.h"

namespace rorara::git {

inline constexpr std::chrono::minutes kCloneTimeout{30};
inline constexpr std::chrono::seconds kInitTimeout{30};
inline constexpr std::chrono::seconds kSSHConfigTimeout{3};
inline constexpr std::string_view kDefaultSSHCommand =
    "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new";

// The clone's arguments after "-C PARENT"; default_ssh adds the core.sshCommand pair.
Args CloneArgs(std::string_view address, std::string_view folder, bool default_ssh);

// Whether the clone should bring its own ssh command: true unless the person set
// core.sshCommand in the global or system configuration.
Result<bool> noPersonalSSHCommand(const Context& ctx, const std::string& parent, const Env& env);

// Clones address into the absolute folder; git's condensed error output is the error's
// CommandError message.
Error Clone(const Context& ctx, const std::string& address, const std::string& folder);

// Runs "git init --quiet" in the absolute folder.
Error Init(const Context& ctx, const std::string& folder);

}  // namespace rorara::git
