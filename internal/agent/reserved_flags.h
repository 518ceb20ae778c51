// The command-line flags the daemon sets on an agent CLI itself. Pane creation refuses
// extra arguments that carry one, and an adapter drops any that reach the argv it builds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rorara::agent {

// The flags the daemon sets on a vendor's command line itself; empty for other vendors.
const std::vector<std::string>& ReservedAgentFlags(std::string_view vendor);
// Whether an argument's flag name bundles a reserved single-letter flag ("-pv" carries "-p").
bool AttachesShortFlag(std::string_view name, std::string_view reserved);
// The first reserved flag, in list order, that a flag name (the part of an argument before
// "=") equals or bundles; null when none.
const std::string* ReservedFlagOf(std::string_view name, const std::vector<std::string>& reserved);

}  // namespace rorara::agent
