// The working-tree changes of a checkout (what git.changes answers): the staged, unstaged
// and untracked files with their line counts and totals, each list at most 500 files.
// Also the pieces the diff and history reads share: the top-folder lookup, the status and
// numstat readers, the file cap and the bounded count of untracked files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/git/read.h"

namespace rorara::git {

// One changed file as clients see it.
struct ChangedFile {
  std::string Path;
  std::string OldPath;
  std::string Status;  // added, copied, deleted, renamed, type_changed, modified, unmerged
  std::optional<int64_t> Added;
  std::optional<int64_t> Removed;
  bool Binary = false;
  RORARA_JSON_RECORD(ChangedFile);
  bool operator==(const ChangedFile&) const = default;
};

struct ChangeTotals {
  int64_t Added = 0, Removed = 0, Files = 0, Staged = 0, Unstaged = 0, Untracked = 0;
  RORARA_JSON_RECORD(ChangeTotals);
};

struct Changes {
  ChangeTotals Totals;
  std::vector<ChangedFile> Staged, Unstaged, Untracked;
  bool Truncated = false;
  RORARA_JSON_RECORD(Changes);
};

inline constexpr size_t kFileCap = 500;
inline constexpr size_t kUntrackedFileLimit = 1048576;
inline constexpr size_t kUntrackedBudget = 16777216;
inline constexpr size_t kBinarySniff = 8000;

// The changes of the checkout that holds folder.
Result<Changes> ReadChanges(const Context& ctx, const std::string& folder);

// The checkout's top folder; an error wrapping ErrNotRepo when folder is in none.
Result<std::string> topLevel(const Context& ctx, const std::string& folder);

// One record of porcelain-v2 status.
struct statusEntry {
  std::string xy, path, oldPath;
  bool unmerged = false;
  bool operator==(const statusEntry&) const = default;
};
struct StatusRecords {
  std::vector<statusEntry> entries;
  std::vector<std::string> untracked;
};
StatusRecords parseStatusV2(std::string_view out);

struct StatusFiles {
  std::vector<ChangedFile> staged, unstaged;
  std::vector<std::string> untracked;
  bool capped = false;
};
Result<StatusFiles> readStatus(const Context& ctx, const std::string& top);

struct NumstatMap {
  std::map<std::string, numstatEntry, std::less<>> byPath;
  bool capped = false;
};
Result<NumstatMap> numstat(const Context& ctx, const std::string& top, const Args& extra);

// The status word of a status letter: A added, C copied, D deleted, R renamed, T
// type_changed, any other modified.
std::string statusWord(char letter);

// Sorted by path (bytes, ascending) and cut to 500, setting *truncated when cut.
std::vector<ChangedFile> capFiles(std::vector<ChangedFile> files, bool* truncated);

// Fills the counts of untracked files in place, within the per-file and per-call limits.
void countUntracked(const std::string& top, std::vector<ChangedFile>& files);

// Line feeds, plus one for a last line without one.
int64_t countLines(std::string_view content);

// Whether a NUL byte is among the first 8000 bytes.
bool looksBinary(std::string_view content);

}  // namespace rorara::git
