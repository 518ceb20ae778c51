// The `statusline` subcommand: the status-line command of a Claude CLI. Inside a pane it
// stamps the payload with the pane and the CLI's process and posts it to the daemon, then
// hands the payload on to the person's own status-line command. It always exits 0.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace rorara::cmd {

Result<std::string> readStatusline(std::istream& in);
std::string annotateStatusline(const std::string& body, const std::string& pane_id, int64_t pid);
// The process that ran the command, skipping up to four shells in between.
int64_t cliParentPid(const std::string& root, int64_t start);
// The person's own status-line command: the first of the project's and the home folder's
// Claude settings that is not this relay.
std::string userStatuslineCommand(const std::string& cwd, const std::string& home);
int runStatusline(const std::vector<std::string>& args, std::istream& in);

}  // namespace rorara::cmd
