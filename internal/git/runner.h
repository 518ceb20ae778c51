// Running git. Every run is `git -C FOLDER ARGS...`, found on the daemon's own PATH, never
// through a shell and never with a working folder of its own. Each child leads a process
// group of its own, and a run that reaches its time limit ends the whole group.
//
//   runGitTimeout: local commands (the fact reads, worktree steps): the daemon's own
//     environment, 4 MiB of standard output, standard error whole.
//   runNetLimit / runNetEnv / runNet: network operations, branch operations, clone and
//     init, and the reads of read.h: an explicit environment, both outputs capped, and at
//     most 2 s of waiting for the output once git has exited; whatever git left running is
//     ended when the run returns. A non-zero exit is no error here.
//
// Failures a person reads are CommandError sentences; the others are "git ARGS in FOLDER:
// ..." errors that keep their cause, so callers can tell a git that exited with a status
// (exitedWithStatus), a git that is not installed (gitNotFound) and a run stopped by its
// context (stoppedByContext) apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::git {

using Args = std::vector<std::string>;
using Env = std::vector<std::string>;

// The error of a git run meant for a person; its text is Message alone. A timed-out one
// wraps ErrDeadlineExceeded, a not-found one procgroup::ErrNotFound.
struct CommandError {
  std::string Message;
  bool TimedOut = false;
};
Error NewCommandError(std::string message, bool timed_out = false, Error cause = {});

// A capped output buffer: writes past the limit are dropped (and remembered), yet always
// reported as written whole, so git never sees a failed write.
struct capWriter {
  std::string buf;
  size_t limit = 0;
  bool truncated = false;
  size_t write(std::string_view data);
};

inline constexpr std::chrono::seconds headReadTimeout{3};
inline constexpr std::chrono::seconds localTimeout{15};
inline constexpr std::chrono::seconds pullFetchTimeout{40};
inline constexpr std::chrono::seconds netTimeout{60};
inline constexpr size_t readLimit = 4194304;
inline constexpr size_t kStdoutCap = 4194304;
inline constexpr size_t kStderrCap = 65536;
// How long the hardened runner waits for the output to close once git has exited.
inline constexpr std::chrono::seconds kOutputDrain{2};
// "git output too large"
extern const Error errOutputCap;

// Forced into the environment of runNet and of the reads, in this order.
inline constexpr std::string_view actionEnvFixed[] = {
    "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "SSH_ASKPASS_REQUIRE=never",
    "GIT_ASKPASS=",          "SSH_ASKPASS=",          "LC_ALL=C"};

// Variables that point git at another repository, index or object store than the folder
// after -C (a daemon started from a git hook carries them). No runner passes them on.
inline constexpr std::string_view repoEnvNames[] = {"GIT_DIR",
                                                    "GIT_WORK_TREE",
                                                    "GIT_INDEX_FILE",
                                                    "GIT_OBJECT_DIRECTORY",
                                                    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                    "GIT_COMMON_DIR",
                                                    "GIT_NAMESPACE",
                                                    "GIT_CEILING_DIRECTORIES"};
// env without the entries named in repoEnvNames.
Env withoutRepoEnv(Env env);

// Standard output of a plain run: the daemon's own environment, without repoEnvNames.
Result<std::string> runGitTimeout(const Context& ctx, std::chrono::nanoseconds limit,
                                  const std::string& folder, const Args& args);

struct NetResult {
  std::string out;
  std::string err;
  int exit_code = 0;  // git's own; -1 when it ended without an exit code
  Error error;
};
// env is the child's whole environment; input, when given, is its standard input.
NetResult runNetLimit(const Context& ctx, std::chrono::nanoseconds limit, const std::string& folder,
                      const Env& env, size_t out_cap, const std::string* input, const Args& args);
NetResult runNetEnv(const Context& ctx, std::chrono::nanoseconds limit, const std::string& folder,
                    const Env& env, const Args& args);
// The child environment builder over the daemon's environment plus actionEnvFixed.
NetResult runNet(const Context& ctx, std::chrono::nanoseconds limit, const std::string& folder,
                 const Args& args);
Env actionEnv();

// git's standard error as a person reads it: control characters gone, "fatal:" and
// "hint:" lines dropped, the user part of every URL hidden, at most 2000 characters; "git
// failed without saying why" when nothing is left.
std::string gitMessage(std::string_view stderr_text);
// text without the user part of every URL in it (https://TOKEN@host becomes https://host),
// so a token in a remote address never reaches a client or a log.
std::string redactURLUsers(std::string_view text);
// The first non-empty line of standard error, without a leading "fatal:".
std::string firstLine(std::string_view stderr_text);

// git ran and exited with a status other than 0 (a plain run).
bool exitedWithStatus(const Error& err);
// git is not on PATH.
bool gitNotFound(const Error& err);
// The run was stopped because its context ended: its time limit, the caller's deadline or
// a cancel.
bool stoppedByContext(const Error& err);

}  // namespace rorara::git
