// Opening a terminal pane for an agent: the arguments of terminal_open, the checks that run
// before anything opens (the command is typed into a real shell, so it must be plain text),
// and the wrapper that leaves a login shell behind a command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace rorara::plugin::terminal {

// The system word of the machine the daemon runs on ("linux" here).
std::string_view systemWord();

// Appended to a command so that the pane's login shell takes over when the command ends.
inline constexpr std::string_view kKeepOpenSuffix = "; exec \"${SHELL:-/bin/sh}\" -l";

// "/bin/sh", "-c" and the command with the keep-open suffix; empty for no command, and
// always empty on "windows", where the command is typed at the shell's prompt instead.
std::vector<std::string> KeepOpenArgv(std::string_view goos, std::string_view command);
// The command inside a keep-open wrapper, and whether argv is one.
std::pair<std::string, bool> UnwrapKeepOpen(const std::vector<std::string>& argv);

struct OpenArgs {
  std::string command;  // trimmed
  std::string cwd;      // as given
  std::string title;    // trimmed
};
// Refuses a NUL byte in the command and a cwd that is not absolute, as refused executions.
Result<OpenArgs> parseOpenArgs(std::string_view raw);

// The command must be one line of plain text: every character passes the display-safety
// test, except that a newline and a tab are allowed outside "windows".
Error checkCommand(std::string_view goos, std::string_view command);

// Answers {gone, known} for a folder; empty when the host cannot tell.
using FolderGoneFn = std::function<std::pair<bool, bool>(const std::string&)>;

// The checks of an open after its arguments parsed: the command's characters, the length of
// one command line, and a cwd that is known to be missing.
Error checkOpenRequest(std::string_view goos, const OpenArgs& args, const FolderGoneFn& gone);

}  // namespace rorara::plugin::terminal
