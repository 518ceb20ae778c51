// A command on a pseudo-terminal, wrapped in the small interface the session drives: read
// output, queue input, resize, wait, close, and inspect (busy, console mode).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/term/console_mode.h"

namespace rorara::term {

extern const Error ErrPTYClosed;       // "the pane's pseudo console is closed"
extern const Error ErrBatchScript;     // refusal of .cmd and .bat programs (Windows rules only)
extern const Error ErrOutputEnded;     // "the pane's output ended": the terminal hung up
extern const Error ErrInputQueueFull;  // "the pane's input queue is full"

// Windows-only path rules stay in the code but are off on this platform.
inline constexpr bool kWindowsRules = false;

// Input waits here when the terminal does not take it at once; beyond this it is refused.
inline constexpr size_t kInputQueueBytes = 1 << 20;

struct SpawnSpec {
  std::vector<std::string> argv;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string pane_id;
  std::string shim_bin_dir;
  std::string shell_integration_dir;  // accepted and passed down; no effect here
  // NAME=value entries; absent means the pane environment.
  std::optional<std::vector<std::string>> env;
};

class PtyProcess {
 public:
  virtual ~PtyProcess() = default;
  // Blocks until output arrives; an error (ErrOutputEnded at hang-up, ErrPTYClosed after
  // the release) ends the output.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Never blocks: what the terminal does not take at once waits in a bounded queue.
  virtual Result<size_t> Write(std::string_view data) = 0;
  virtual Error Resize(uint16_t cols, uint16_t rows) = 0;
  virtual int Pid() = 0;
  // Blocks until the process exits: its exit code, 128 + signal for a signal death, or -1
  // when waiting failed.
  virtual int Wait() = 0;
  // Before the exit: ends the process and every process of its session. After the exit:
  // ends whatever is left of the session and releases the terminal. Idempotent.
  virtual Error Close() = 0;
  virtual Result<Mode> ConsoleMode() = 0;
};

// Offered by processes that can tell whether the shell runs a command.
class BusyReporter {
 public:
  virtual ~BusyReporter() = default;
  virtual Result<bool> Busy() = 0;
};

using Spawner = std::function<Result<std::unique_ptr<PtyProcess>>(const SpawnSpec&)>;

// Starts argv on a new pseudo-terminal in a session of its own.
Result<std::unique_ptr<PtyProcess>> StartPty(const SpawnSpec& launch);

// An empty command becomes the default shell ($SHELL, else /bin/sh).
std::vector<std::string> ResolveCommand(const std::vector<std::string>& argv);

// A plain start of argv on a wide terminal with exactly the environment given.
Result<std::unique_ptr<PtyProcess>> StartCommand(
    const std::vector<std::string>& argv, const std::string& cwd,
    const std::optional<std::vector<std::string>>& env);

// Whether a program path names a batch script (Windows rules).
bool IsBatchScript(std::string_view path);

// Clamps a terminal dimension: 0 becomes 1, 32768 and more become 32767.
uint16_t ClampDimension(uint32_t v);

// The environment of a pane's child, built from the daemon's own.
std::vector<std::string> PaneEnvironment(const std::string& pane_id,
                                         const std::string& shim_bin_dir);

}  // namespace rorara::term
