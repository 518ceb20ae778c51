#include "internal/git/changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/git/confined.h"
#include "internal/git/errors.h"

namespace rorara::git {

namespace {

// s split at single spaces into at most n fields, the last keeping the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

std::string statusWord(char letter) {
  switch (letter) {
    case 'A':
      return "added";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'T':
      return "type_changed";
    default:
      return "modified";
  }
}

namespace {

ChangedFile SideFile(const statusEntry& e, char letter) {
  ChangedFile f;
  f.Path = e.path;
  f.Status = statusWord(letter);
  if (letter == 'C' || letter == 'R') f.OldPath = e.oldPath;
  return f;
}

// Counts from the side's numstat map; a binary entry has none.
void ApplyCounts(std::vector<ChangedFile>& files, const NumstatMap& side, ChangeTotals& totals) {
  for (ChangedFile& f : files) {
    auto it = side.byPath.find(f.Path);
    if (it == side.byPath.end()) continue;
    if (it->second.binary) {
      f.Binary = true;
      continue;
    }
    f.Added = it->second.added;
    f.Removed = it->second.removed;
    totals.Added += it->second.added;
    totals.Removed += it->second.removed;
  }
}

}  // namespace

Result<std::string> topLevel(const Context& ctx, const std::string& folder) {
  NetResult r = runNet(ctx, localTimeout, folder, {"rev-parse", "--show-toplevel"});
  if (r.error) return r.error;
  std::string_view line = TrimSpace(r.out);
  if (r.exit_code != 0 || line.empty()) return Errorf("{}: {}", folder, ErrNotRepo);
  return fsutil::CleanPath(line);
}

StatusRecords parseStatusV2(std::string_view out) {
  std::vector<std::string_view> pieces = Split(out, '\0');
  pieces.pop_back();  // the piece after the last NUL: empty, or an unfinished record
  StatusRecords r;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view rec = pieces[i];
    if (rec.size() < 3) continue;
    switch (rec[0]) {
      case '1': {
        auto f = SplitN(rec, ' ', 9);
        if (f.size() != 9) continue;
        r.entries.push_back({std::string(f[1]), std::string(f[8]), "", false});
        break;
      }
      case '2': {
        auto f = SplitN(rec, ' ', 10);
        if (f.size() != 10 || i + 1 >= pieces.size()) continue;
        r.entries.push_back(
            {std::string(f[1]), std::string(f[9]), std::string(pieces[i + 1]), false});
        ++i;
        break;
      }
      case 'u': {
        auto f = SplitN(rec, ' ', 11);
        if (f.size() != 11) continue;
        r.entries.push_back({std::string(f[1]), std::string(f[10]), "", true});
        break;
      }
      case '?':
        r.untracked.emplace_back(rec.substr(2));
        break;
      default:
        break;
    }
  }
  return r;
}

Result<StatusFiles> readStatus(const Context& ctx, const std::string& top) {
  ASSIGN_OR_RETURN(ReadOutput out, readGitCapped(ctx, top,
                                                 {"status", "--porcelain=v2", "-z",
                                                  "--untracked-files=all", "--find-renames"}));
  StatusRecords recs = parseStatusV2(out.out);
  StatusFiles files;
  files.capped = out.capped;
  files.untracked = std::move(recs.untracked);
  for (const statusEntry& e : recs.entries) {
    if (e.xy.size() != 2) continue;
    if (e.unmerged) {
      files.unstaged.push_back({.Path = e.path, .Status = "unmerged"});
      continue;
    }
    if (e.xy[0] != '.') files.staged.push_back(SideFile(e, e.xy[0]));
    if (e.xy[1] != '.') files.unstaged.push_back(SideFile(e, e.xy[1]));
  }
  return files;
}

Result<NumstatMap> numstat(const Context& ctx, const std::string& top, const Args& extra) {
  Args args = {"diff", "--numstat", "-z"};
  appendDiffFlags(args);
  args.insert(args.end(), extra.begin(), extra.end());
  ASSIGN_OR_RETURN(ReadOutput out, readGitCapped(ctx, top, args));
  NumstatMap m;
  m.capped = out.capped;
  for (numstatEntry& e : parseNumstat(out.out)) {
    std::string key = e.path;
    m.byPath.insert_or_assign(std::move(key), std::move(e));
  }
  return m;
}

std::vector<ChangedFile> capFiles(std::vector<ChangedFile> files, bool* truncated) {
  std::stable_sort(files.begin(), files.end(),
                   [](const ChangedFile& a, const ChangedFile& b) { return a.Path < b.Path; });
  if (files.size() > kFileCap) {
    files.resize(kFileCap);
    *truncated = true;
  }
  return files;
}

int64_t countLines(std::string_view content) {
  int64_t n = std::count(content.begin(), content.end(), '\n');
  if (!content.empty() && content.back() != '\n') ++n;
  return n;
}

bool looksBinary(std::string_view content) {
  return content.substr(0, kBinarySniff).find('\0') != std::string_view::npos;
}

void countUntracked(const std::string& top, std::vector<ChangedFile>& files) {
  auto root = confinedRoot::Open(top);
  if (!root.ok()) return;
  size_t budget = kUntrackedBudget;
  for (ChangedFile& f : files) {
    auto st = root->Lstat(f.Path);
    if (!st.ok() || !S_ISREG(st->st_mode)) continue;
    size_t size = static_cast<size_t>(st->st_size);
    if (size > kUntrackedFileLimit || size > budget) continue;
    auto read = readRegular(*root, f.Path, kUntrackedFileLimit);
    if (!read.ok()) continue;
    budget -= std::min(budget, read->content.size());
    if (looksBinary(read->content)) {
      f.Binary = true;
      continue;
    }
    f.Added = countLines(read->content);
    f.Removed = 0;
  }
}

Result<Changes> ReadChanges(const Context& ctx, const std::string& folder) {
  ASSIGN_OR_RETURN(std::string top, topLevel(ctx, folder));
  ASSIGN_OR_RETURN(StatusFiles st, readStatus(ctx, top));
  ASSIGN_OR_RETURN(NumstatMap index, numstat(ctx, top, {"--cached"}));
  ASSIGN_OR_RETURN(NumstatMap work, numstat(ctx, top, {}));
  Changes c;
  c.Truncated = st.capped || index.capped || work.capped;
  ApplyCounts(st.staged, index, c.Totals);
  ApplyCounts(st.unstaged, work, c.Totals);
  std::set<std::string_view> paths;
  for (const auto* list : {&st.staged, &st.unstaged}) {
    for (const ChangedFile& f : *list) paths.insert(f.Path);
  }
  c.Totals.Files = static_cast<int64_t>(paths.size());
  c.Totals.Staged = static_cast<int64_t>(st.staged.size());
  c.Totals.Unstaged = static_cast<int64_t>(st.unstaged.size());
  c.Totals.Untracked = static_cast<int64_t>(st.untracked.size());
  c.Staged = capFiles(std::move(st.staged), &c.Truncated);
  c.Unstaged = capFiles(std::move(st.unstaged), &c.Truncated);
  std::vector<ChangedFile> untracked;
  untracked.reserve(st.untracked.size());
  for (std::string& p : st.untracked)
    untracked.push_back({.Path = std::move(p), .Status = "added"});
  c.Untracked = capFiles(std::move(untracked), &c.Truncated);
  countUntracked(top, c.Untracked);
  return c;
}

}  // namespace rorara::git
