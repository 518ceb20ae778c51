// The console input mode of a pane's program: whether the terminal echoes input and
// delivers it a line at a time, and whether an SSH client runs in the foreground. Secret
// typing uses it to tell a password read from a shell prompt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace rorara::term {

struct Mode {
  // True when the mode came from a console with a VT-input bit. A pseudo-terminal has
  // none, so it is false here and readers take the line-input rule.
  bool console = false;
  bool echo = false;
  bool canonical = false;
  bool vt_input = false;
  std::string foreground;  // "ssh" when an SSH client is in the foreground, else empty
};

// Bits of the helper's answer line.
inline constexpr uint32_t kModeLineInput = 0x2;
inline constexpr uint32_t kModeEcho = 0x4;
inline constexpr uint32_t kModeVTInput = 0x200;

extern const Error ErrModeNoProcess;      // "the pane's process has exited"
extern const Error ErrConsoleModeOutput;  // "the console mode helper did not answer a mode"

struct ConsoleModeAnswer {
  uint32_t mode = 0;
  bool ssh = false;
};

// "0x1f7 ssh=1\n".
std::string FormatConsoleMode(uint32_t mode, bool ssh);
Result<ConsoleModeAnswer> ParseConsoleModeOutput(std::string_view out);
Mode ModeFromAnswer(const ConsoleModeAnswer& answer);

// Reads the terminal state of the terminal open on fd (a pty master or slave) and whether
// the foreground process group runs ssh.
Result<ConsoleModeAnswer> ReadTerminalMode(int fd);

// The `__console-mode PID` subcommand: prints the answer line for the terminal of process
// PID and returns the exit code (0, 1 on failure, 2 on bad arguments, 3 from the watchdog).
int RunConsoleModeHelper(const std::vector<std::string>& args, std::FILE* out,
                         std::FILE* err = stderr);

}  // namespace rorara::term
