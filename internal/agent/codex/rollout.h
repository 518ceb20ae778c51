// Where the Codex CLI keeps its saved conversations: the Codex home, one rollout file per
// thread below its "sessions" folder, and the session index of thread names. The daemon
// only reads these files; they may be written meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/procwait/process.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace rorara::agent::codex {

// Every answer that a thread has no rollout file wraps it; it wraps the system's
// file-not-found error, so a test for either holds.
extern const Error ErrRolloutNotFound;  // "codex: rollout not found: no such file or directory"

// The budget of every read of saved history.
inline constexpr std::chrono::seconds historyReadDeadline{5};

// $CODEX_HOME when set and not empty, else home/".codex" (".codex" for an empty home).
std::string HomeIn(std::string_view home);
// HomeIn of the current user's home folder.
std::string DefaultCodexHome();

// The rollout file of a thread: the last match, in byte order of each level, of
// home/sessions/*/*/*/rollout-*-ID.jsonl. The walk stops with ctx's error when it ends.
Result<std::string> findRollout(std::string_view home, std::string_view thread_id,
                                const Context& ctx = Context::Background());

// Opens a rollout file for reading, refusing links and anything but a regular file, and a
// file that changed between the look-up and the open. The caller owns the descriptor.
Result<procwait::UniqueFd> openRolloutFile(const std::string& path);

struct SessionIndexEntry {
  std::string id;
  std::string name;
  SystemTime updated_at{};  // the zero time when missing or unreadable
};

struct SessionIndexRead {
  std::vector<SessionIndexEntry> entries;  // newest first; the undated last
  bool truncated = false;                  // the file is longer than the bound
  bool incomplete = false;                 // some of it could not be read
};

// Reads home/session_index.jsonl (an empty home: the default). max_bytes > 0 bounds the
// read; 0 or less reads it whole. Anything but a regular file is refused without blocking
// (a FIFO in its place). A missing index is no failure. On an error out.incomplete is set;
// the read stops with ctx's error when ctx ends.
Error readSessionIndexBounded(std::string_view home, int64_t max_bytes, SessionIndexRead& out,
                              const Context& ctx = Context::Background());

}  // namespace rorara::agent::codex
