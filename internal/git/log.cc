#include "internal/git/log.h"

#include <charconv>
#include <map>

#include "internal/base/text.h"
#include "internal/git/errors.h"
#include "internal/textguard/textguard.h"

namespace rorara::git {

namespace {

std::vector<std::string> ToStrings(const std::vector<std::string_view>& v) {
  return std::vector<std::string>(v.begin(), v.end());
}

// HEAD's hash and whether HEAD resolves to a commit.
Result<std::pair<std::string, bool>> headCommit(const Context& ctx, const std::string& top) {
  NetResult r = readRaw(ctx, top, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (r.error) return r.error;
  std::string hash(TrimSpace(r.out));
  bool valid = r.exit_code == 0 && validHash(hash);
  return std::pair(std::move(hash), valid);
}

}  // namespace

bool validHash(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string plainText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    // An invalid byte decodes as U+FFFD, which is no control: it stays as it was.
    if (!textguard::IsControl(d.rune)) out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

Result<int64_t> parseCursor(std::string_view cursor) {
  if (cursor.empty()) return int64_t{0};
  for (char c : cursor) {
    if (c < '0' || c > '9') return ErrBadCursor;
  }
  // Leading zeros are taken; anything longer than the limit can hold is too large.
  size_t first = cursor.find_first_not_of('0');
  if (first == std::string_view::npos) return ErrBadCursor;
  std::string_view digits = cursor.substr(first);
  if (digits.size() > 8) return ErrBadCursor;
  int64_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (v < 1 || v > kMaxCursor) return ErrBadCursor;
  return v;
}

std::vector<repoRef> parseRefs(std::string_view out) {
  std::vector<repoRef> refs;
  for (std::string_view line : Split(out, '\n')) {
    std::vector<std::string_view> f = Split(line, '\0');
    if (f.size() != 4 || !f[3].empty()) continue;
    repoRef r;
    r.full = std::string(f[2]);
    r.target = std::string(f[1].empty() ? f[0] : f[1]);
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"refs/heads/", "branch"}, {"refs/remotes/", "remote"}, {"refs/tags/", "tag"}};
    bool known = false;
    for (const auto& [prefix, kind] : kKinds) {
      if (r.full.starts_with(prefix)) {
        r.kind = std::string(kind);
        r.short_ = r.full.substr(prefix.size());
        known = true;
        break;
      }
    }
    if (known) refs.push_back(std::move(r));
  }
  return refs;
}

Result<std::vector<repoRef>> listRefs(const Context& ctx, const std::string& top) {
  ASSIGN_OR_RETURN(
      ReadOutput out,
      readGitCapped(
          ctx, top,
          {"for-each-ref", "--format=%(objectname)%00%(*objectname)%00%(refname)%00%(symref)",
           "refs/heads", "refs/remotes", "refs/tags"}));
  return parseRefs(out.out);
}

std::vector<Commit> parseLogRecords(std::string_view out, const std::string& head,
                                    const std::vector<repoRef>& refs) {
  std::map<std::string, std::vector<CommitRef>, std::less<>> decorations;
  if (!head.empty()) decorations[head].push_back({"HEAD", "head"});
  for (const repoRef& r : refs) decorations[r.target].push_back({r.short_, r.kind});
  std::vector<Commit> commits;
  for (std::string_view rec : Split(out, '\0')) {
    if (rec.starts_with("\n")) rec.remove_prefix(1);
    std::vector<std::string_view> f;
    while (f.size() < 4) {
      size_t at = rec.find('\x1f');
      if (at == std::string_view::npos) break;
      f.push_back(rec.substr(0, at));
      rec.remove_prefix(at + 1);
    }
    f.push_back(rec);
    if (f.size() != 5 || !validHash(f[0])) continue;
    Commit c;
    c.Hash = std::string(f[0]);
    c.Parents = ToStrings(splitFields(f[1]));
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), secs);
    if (ec != std::errc() || end != f[2].data() + f[2].size()) secs = 0;
    c.AuthorTime = secs * 1000;
    c.Author = plainText(f[3]);
    c.Subject = plainText(f[4]);
    if (auto it = decorations.find(c.Hash); it != decorations.end()) c.Refs = it->second;
    commits.push_back(std::move(c));
  }
  return commits;
}

Result<Log> ReadLog(const Context& ctx, const std::string& folder, const std::string& branch,
                    const std::string& cursor) {
  ASSIGN_OR_RETURN(int64_t skip, parseCursor(cursor));
  ASSIGN_OR_RETURN(std::string top, topLevel(ctx, folder));
  ASSIGN_OR_RETURN(std::vector<repoRef> refs, listRefs(ctx, top));
  ASSIGN_OR_RETURN(auto head, headCommit(ctx, top));
  Log log;
  if (head.second) log.Head = head.first;
  Args revs;
  if (!branch.empty()) {
    const repoRef* found = nullptr;
    for (std::string_view kind : {"branch", "remote", "tag"}) {
      for (const repoRef& r : refs) {
        if (r.kind == kind && r.short_ == branch) {
          found = &r;
          break;
        }
      }
      if (found) break;
    }
    if (!found) return ErrBadRef;
    revs = {"--end-of-options", found->full};
  } else {
    if (!head.second && refs.empty()) return log;
    revs = {"--branches", "--remotes", "--tags", "--end-of-options"};
    if (head.second) revs.push_back("HEAD");
  }
  Args args = {"log",
               "-z",
               "--date-order",
               "--no-color",
               "--no-show-signature",
               "--format=%H%x1f%P%x1f%at%x1f%an%x1f%s",
               "--skip=" + std::to_string(skip),
               "--max-count=" + std::to_string(kLogPage + 1)};
  args.insert(args.end(), revs.begin(), revs.end());
  args.push_back("--");
  ASSIGN_OR_RETURN(ReadOutput out, readGitCapped(ctx, top, args));
  log.Commits = parseLogRecords(out.out, head.second ? head.first : "", refs);
  if (log.Commits.size() > static_cast<size_t>(kLogPage)) {
    log.Commits.resize(kLogPage);
    log.NextCursor = std::to_string(skip + kLogPage);
  }
  return log;
}

Result<bool> reachable(const Context& ctx, const std::string& top, const std::string& commit) {
  ASSIGN_OR_RETURN(ReadOutput out,
                   readGitCapped(ctx, top,
                                 {"for-each-ref", "--count=1", "--format=%(refname)", "--contains",
                                  commit, "refs/heads", "refs/remotes", "refs/tags"}));
  if (!TrimSpace(out.out).empty()) return true;
  NetResult r = readRaw(ctx, top, {"merge-base", "--is-ancestor", commit, "HEAD"});
  if (r.error) return r.error;
  return r.exit_code == 0;
}

std::vector<ChangedFile> parseNameStatus(std::string_view out) {
  std::vector<std::string_view> pieces = Split(out, '\0');
  std::vector<ChangedFile> files;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view status = pieces[i];
    if (status.empty()) continue;
    if (i + 1 >= pieces.size()) break;
    ChangedFile f;
    f.Status = statusWord(status[0]);
    if (status[0] == 'R' || status[0] == 'C') {
      if (i + 2 < pieces.size()) {
        f.OldPath = std::string(pieces[i + 1]);
        f.Path = std::string(pieces[i + 2]);
        i += 2;
      } else {
        f.Path = std::string(pieces[i + 1]);
        i += 1;
      }
    } else {
      f.Path = std::string(pieces[i + 1]);
      i += 1;
    }
    files.push_back(std::move(f));
  }
  return files;
}

Result<CommitFileList> commitChanges(const Context& ctx, const std::string& top,
                                     const std::string& commit) {
  NetResult r =
      readRaw(ctx, top, {"rev-list", "--parents", "--max-count=1", commit + "^{commit}", "--"});
  if (r.error) return r.error;
  std::vector<std::string> f = ToStrings(splitFields(r.out));
  if (r.exit_code != 0 || f.empty() || f[0] != commit) return ErrNoCommit;
  ASSIGN_OR_RETURN(bool ok, reachable(ctx, top, commit));
  if (!ok) return ErrNoCommit;
  CommitFileList list;
  if (f.size() > 1) {
    list.revs = {f[1], commit};
  } else {
    list.revs = {"--root", commit};
  }
  Args names = {"diff-tree", "-r", "-z", "--no-commit-id", "--name-status"};
  appendDiffFlags(names);
  names.insert(names.end(), list.revs.begin(), list.revs.end());
  ASSIGN_OR_RETURN(ReadOutput ns, readGitCapped(ctx, top, names));
  Args counts = names;
  counts[4] = "--numstat";
  ASSIGN_OR_RETURN(ReadOutput nc, readGitCapped(ctx, top, counts));
  std::map<std::string, numstatEntry, std::less<>> byPath;
  for (numstatEntry& e : parseNumstat(nc.out)) {
    std::string key = e.path;
    byPath.insert_or_assign(std::move(key), std::move(e));
  }
  list.files = parseNameStatus(ns.out);
  for (ChangedFile& file : list.files) {
    auto it = byPath.find(file.Path);
    if (it == byPath.end()) continue;
    if (it->second.binary) {
      file.Binary = true;
    } else {
      file.Added = it->second.added;
      file.Removed = it->second.removed;
    }
  }
  list.truncated = ns.capped || nc.capped;
  return list;
}

Result<CommitChanges> CommitFiles(const Context& ctx, const std::string& folder,
                                  const std::string& commit) {
  if (!validHash(commit)) return ErrBadRef;
  ASSIGN_OR_RETURN(std::string top, topLevel(ctx, folder));
  ASSIGN_OR_RETURN(CommitFileList list, commitChanges(ctx, top, commit));
  CommitChanges c;
  c.Commit = commit;
  c.Truncated = list.truncated;
  c.Files = capFiles(std::move(list.files), &c.Truncated);
  return c;
}

}  // namespace rorara::git
