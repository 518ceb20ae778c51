// The state file: the stored form of the model ("state.json"), its conversion to and from
// the live model with the repairs applied on reading, and the whole-file load and save.
//
// The stored records are not the live ones: the file drops run-time facts (statuses, process
// ids, derived counts) and keeps some private ones clients never see (hand-off texts, await
// results, full pin texts, trust records).
//
// The model is only named here; what LoadState and DecodeStateFile give is in loaded_state.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/state/fwd.h"

namespace rorara::state {

// A workspace from an old state file whose folder's agent settings may still carry the
// retired status-line entry.
struct LegacyStatusline {
  std::string id;
  std::string cwd;
  bool operator==(const LegacyStatusline&) const = default;
};

enum class LoadOutcome {
  kRead,          // the file was read
  kNoFile,        // there was no file: first start
  kSetAside,      // the file did not parse or had the wrong shape; it was renamed aside
  kKeptUnusable,  // the same, but it could not be renamed: never write it during this run
};

struct LoadOptions {
  std::string home;  // the default workspace's folder
  SystemTime now{};  // the present; the system clock when left at the epoch
  std::string lumetra_web = "https://lumetra.app";  // task-service web address for card links
};

// Reads the state file. A missing file, or one that does not parse or is not of the expected
// shape, gives the default state (the bad file is set aside first). Any other read failure
// (permissions, I/O) is returned: a good file must never be set aside for it. A path that
// holds anything but a regular file (a FIFO, a device, a folder, a symbolic link) is refused
// without being opened for long or renamed.
Result<LoadedState> LoadState(const std::string& path, const LoadOptions& options = {});
// The refusal LoadState gives a path that holds anything but a regular file or nothing.
Error CheckStateFile(const std::string& path);

// Writes the whole state file atomically: two-space indent, no trailing newline, mode 0600,
// creating its folder (0700) when missing. `model` carries the store's own records in its
// file carriers; workspaces on `legacy` are marked "statusline".
Error SaveState(const std::string& path, const State& model,
                const std::vector<LegacyStatusline>& legacy = {});

// The document as text, and back; the pieces LoadState and SaveState are made of.
Result<std::string> EncodeStateFile(const State& model,
                                    const std::vector<LegacyStatusline>& legacy = {});
// Fails only when the text does not parse or has the wrong shape.
Result<LoadedState> DecodeStateFile(std::string_view text, const LoadOptions& options = {});

// Whole-string patterns used by the load checks.
bool MatchesMachineID(std::string_view s);    // ^m_[0-9a-f]{32}$
bool MatchesProjectID(std::string_view s);    // ^p_[0-9a-f]{32}$
bool MatchesLumetraSlug(std::string_view s);  // ^[a-z0-9-]{1,100}$
bool MatchesHex64(std::string_view s);        // ^[0-9a-f]{64}$

// Cuts a hand-off text to the hand-off limit: white space trimmed, then at most 32768 bytes,
// at a character boundary.
std::string CutHandoff(std::string_view text);

}  // namespace rorara::state
