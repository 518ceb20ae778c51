// The history of a checkout (what git.log and git.commit.files answer): pages of 200
// commits of every branch, remote-tracking branch, tag and HEAD, or of one named ref, each
// decorated with the refs that point at it; and the files one commit changed against its
// first parent. Only full hashes of commits some ref or HEAD reaches are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/git/changes.h"

namespace rorara::git {

struct CommitRef {
  std::string Name;
  std::string Kind;  // head, branch, remote or tag
  RORARA_JSON_RECORD(CommitRef);
  bool operator==(const CommitRef&) const = default;
};

struct Commit {
  std::string Hash;
  std::vector<std::string> Parents;
  std::string Author;
  int64_t AuthorTime = 0;  // Unix milliseconds
  std::string Subject;
  std::vector<CommitRef> Refs;
  RORARA_JSON_RECORD(Commit);
  bool operator==(const Commit&) const = default;
};

struct Log {
  std::optional<std::string> Head;
  std::vector<Commit> Commits;
  std::string NextCursor;
  RORARA_JSON_RECORD(Log);
};

struct CommitChanges {
  std::string Commit;
  std::vector<ChangedFile> Files;
  bool Truncated = false;
  RORARA_JSON_RECORD(CommitChanges);
};

inline constexpr int kLogPage = 200;
inline constexpr int64_t kMaxCursor = 10000000;

struct repoRef {
  std::string full, short_, kind, target;
  bool operator==(const repoRef&) const = default;
};

Result<Log> ReadLog(const Context& ctx, const std::string& folder, const std::string& branch,
                    const std::string& cursor);
Result<CommitChanges> CommitFiles(const Context& ctx, const std::string& folder,
                                  const std::string& commit);

struct CommitFileList {
  std::vector<ChangedFile> files;
  Args revs;  // the first parent and the commit, or --root and the commit
  bool truncated = false;
};
Result<CommitFileList> commitChanges(const Context& ctx, const std::string& top,
                                     const std::string& commit);

Result<std::vector<repoRef>> listRefs(const Context& ctx, const std::string& top);
std::vector<repoRef> parseRefs(std::string_view out);
Result<int64_t> parseCursor(std::string_view cursor);
std::vector<Commit> parseLogRecords(std::string_view out, const std::string& head,
                                    const std::vector<repoRef>& refs);
Result<bool> reachable(const Context& ctx, const std::string& top, const std::string& commit);
std::vector<ChangedFile> parseNameStatus(std::string_view out);
std::string plainText(std::string_view text);
bool validHash(std::string_view s);

}  // namespace rorara::git
