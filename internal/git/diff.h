// The diff of one file (what git.diff answers), parsed from git's unified diff into hunks
// and numbered lines: from one of the three lists of the working-tree changes, or from one
// commit. An untracked file's diff is made from its content. At most 2000 lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/git/changes.h"

namespace rorara::git {

struct DiffRequest {
  std::string Path;
  std::string Group;  // staged, unstaged or untracked; empty with a commit
  std::string Commit;
};

struct DiffLine {
  std::string Kind;  // add, remove or context
  std::string Text;
  int64_t Old = 0;
  int64_t New = 0;
  bool NoNewline = false;
  RORARA_JSON_RECORD(DiffLine);
  bool operator==(const DiffLine&) const = default;
};

struct Hunk {
  std::string Header;
  int64_t OldStart = 0, OldLines = 0, NewStart = 0, NewLines = 0;
  std::vector<DiffLine> Lines;
  RORARA_JSON_RECORD(Hunk);
  bool operator==(const Hunk&) const = default;
};

struct FileDiff {
  std::string Path;
  std::string OldPath;
  bool Binary = false;
  std::vector<Hunk> Hunks;
  bool Truncated = false;
  RORARA_JSON_RECORD(FileDiff);
};

inline constexpr size_t kDiffLineLimit = 2000;
inline constexpr size_t kUntrackedDiffLimit = 4194304;

Result<FileDiff> Diff(const Context& ctx, const std::string& folder, const DiffRequest& req);

// Nothing, or ErrBadPath for a request no diff may be made of.
Error checkDiffRequest(const DiffRequest& req);

FileDiff parseUnifiedDiff(std::string_view out, size_t limit);
bool parseHunkHeader(std::string_view line, Hunk& hunk);

// The one hunk of added lines of an untracked file's content.
Hunk addedHunk(std::string_view content, bool* truncated);
Result<FileDiff> untrackedDiff(const std::string& top, const std::string& path);

}  // namespace rorara::git
