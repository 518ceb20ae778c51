// The CLI's saved transcripts: where they live, and the bounds of a replay. The reader
// itself and the listing of saved sessions are methods of the Adapter (adapter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace rorara::agent::claude {

// Every refusal about a missing or unreachable transcript wraps it.
extern const Error ErrTranscriptNotFound;  // "claude: transcript not found"

inline constexpr size_t kTranscriptMaxEvents = 20000;
inline constexpr int64_t kTranscriptMaxBytes = 8388608;
inline constexpr size_t kTranscriptMaxLine = 8388608;
inline constexpr size_t kTranscriptMaxOutput = 65536;

// $CLAUDE_CONFIG_DIR/projects, else $HOME/.claude/projects, else .claude/projects.
std::string DefaultProjectsRoot();
// The folder with every character that is not an ASCII letter or digit replaced by "-".
std::string ProjectDirName(std::string_view cwd);

}  // namespace rorara::agent::claude
