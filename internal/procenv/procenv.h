// The environment of every child the daemon starts. A child is marked as started by the
// daemon (KEVRO_ENV=1), never inherits the daemon's own pane variables, and loses the
// variables by which an agent CLI would think it runs inside another agent's session.
// Callers add entries; a later entry wins over an earlier one of the same name.
//
// Environments are lists of "NAME=value" entries in order. Names are compared exactly on
// this system; `windows_rules` switches to the case-insensitive names and ";" path lists
// of Windows, and is false here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rorara::procenv {

inline constexpr bool kWindowsRules = false;

using Env = std::vector<std::string>;

// The name of an entry: the text before the first "=", or the whole entry.
std::string_view Key(std::string_view entry);

// Whether a variable of this name is removed from every child's environment.
bool Stripped(std::string_view name, bool windows_rules = kWindowsRules);

// base without the stripped and owned names and without the names extra sets, then
// "KEVRO_ENV=1" and the extra entries, each name once with its last value.
Env Build(const Env& base, const Env& extra, bool windows_rules = kWindowsRules);

// An agent CLI's environment: Build with KEVRO_PANE_ID (when pane_id is not empty) ahead
// of extra. PATH is left as it is.
Env ForAgentPane(const Env& base, std::string_view pane_id, const Env& extra,
                 bool windows_rules = kWindowsRules);

// A terminal shell's environment over the daemon's own: KEVRO_PANE_ID, and when shim_dir
// is not empty KEVRO_SHIM_BIN and shim_dir first on PATH.
Env ForTerminalPane(std::string_view pane_id, std::string_view shim_dir,
                    bool windows_rules = kWindowsRules);

// A copy of env with the folder of an absolute program path first on PATH; a bare
// program name changes nothing.
Env WithProgramDir(const Env& env, std::string_view program, bool windows_rules = kWindowsRules);

// The daemon's own environment.
Env Environ();

}  // namespace rorara::procenv
