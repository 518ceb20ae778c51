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

struct OpenArgs {
  std::string command;  // trimmed
  std::string cwd;      // as given
  std::string title;    // trimmed
};
// Refuses a NUL byte in the command or cwd, a cwd that is not absolute and a title longer
// than a pane title may be, as refused executions.
rorara::Result<OpenArgs> parseOpenArgs(std::string_view raw);

// The command must be one line of plain text: every character passes the display-safety
// test, except that a newline and a tab are allowed outside "windows".
Error checkCommand(std::string_view goos, std::string_view command);

// Answers {gone, known} for a folder; empty when the host cannot tell.
using FolderGoneFn = std::function<std::pair<bool, bool>(const std::string&)>;

// The checks of an open after its arguments parsed: the command's characters, the length of
// one command line, and a cwd that is known to be missing.
Error checkOpenRequest(std::string_view goos, const OpenArgs& args, const FolderGoneFn& gone);

}  // namespace rorara::plugin::terminal
