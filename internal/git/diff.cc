#include "internal/git/diff.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/git/confined.h"
#include "internal/git/errors.h"
#include "internal/git/log.h"
#include "internal/textguard/textguard.h"

namespace rorara::git {

namespace {

// A drive letter with its colon, or a network share: only where Windows rules apply.
bool HasVolumeName(std::string_view p) {
  if (!fsutil::windowsRules) return false;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return true;
  }
  return p.starts_with("//") || p.starts_with("\\\\");
}

bool ParseCount(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && s[0] != '-' && s[0] != '+';
}

// "START,COUNT" or "START" (count 1).
bool ParseRange(std::string_view s, int64_t& start, int64_t& count) {
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) {
    count = 1;
    return ParseCount(s, start);
  }
  return ParseCount(s.substr(0, comma), start) && ParseCount(s.substr(comma + 1), count);
}

// The state of one parse.
struct diffParser {
  FileDiff d;
  Hunk* cur = nullptr;
  int64_t oldLeft = 0, newLeft = 0, oldNo = 0, newNo = 0;
  size_t sent = 0;

  void outside(std::string_view line) {
    cur = nullptr;
    if (line.starts_with("@@ ")) {
      Hunk h;
      if (parseHunkHeader(line, h)) {
        oldLeft = h.OldLines;
        newLeft = h.NewLines;
        oldNo = h.OldStart;
        newNo = h.NewStart;
        d.Hunks.push_back(std::move(h));
        cur = &d.Hunks.back();
      }
      return;
    }
    if (line.starts_with("Binary files ") || line == "GIT binary patch") d.Binary = true;
  }

  void inside(std::string_view line) {
    DiffLine l;
    if (line.starts_with("+")) {
      l.Kind = "add";
      l.Text = std::string(line.substr(1));
      l.New = newNo++;
      --newLeft;
    } else if (line.starts_with("-")) {
      l.Kind = "remove";
      l.Text = std::string(line.substr(1));
      l.Old = oldNo++;
      --oldLeft;
    } else {
      l.Kind = "context";
      l.Text = std::string(line.starts_with(" ") ? line.substr(1) : line);
      l.Old = oldNo++;
      l.New = newNo++;
      --oldLeft;
      --newLeft;
    }
    cur->Lines.push_back(std::move(l));
    ++sent;
  }
};

Result<std::pair<ChangedFile, Args>> diffArgsFor(const Context& ctx, const std::string& top,
                                                 const DiffRequest& req) {
  auto find = [&](const std::vector<ChangedFile>& files) -> std::optional<ChangedFile> {
    for (const ChangedFile& f : files) {
      if (f.Path == req.Path) return f;
    }
    return std::nullopt;
  };
  Args args;
  std::optional<ChangedFile> file;
  if (!req.Commit.empty()) {
    ASSIGN_OR_RETURN(CommitFileList cf, commitChanges(ctx, top, req.Commit));
    file = find(cf.files);
    if (!file) return ErrNoChange;
    args = {"diff-tree", "-p", "-r", "--no-commit-id", "-U3"};
    appendDiffFlags(args);
    args.insert(args.end(), cf.revs.begin(), cf.revs.end());
    return std::pair(std::move(*file), std::move(args));
  }
  ASSIGN_OR_RETURN(StatusFiles st, readStatus(ctx, top));
  if (req.Group == "staged") {
    file = find(st.staged);
    args = {"diff", "--cached", "-U3"};
  } else {
    file = find(st.unstaged);
    args = {"diff", "-U3"};
  }
  if (!file) return ErrNoChange;
  appendDiffFlags(args);
  return std::pair(std::move(*file), std::move(args));
}

}  // namespace

Error checkDiffRequest(const DiffRequest& req) {
  const std::string& p = req.Path;
  if (p.empty() || p[0] == '/' || HasVolumeName(p) || p.find('\\') != std::string::npos) {
    return ErrBadPath;
  }
  for (size_t i = 0; i < p.size();) {
    DecodedRune d = DecodeRune(std::string_view(p).substr(i));
    if (textguard::IsControl(d.rune)) return ErrBadPath;
    i += d.size;
  }
  for (std::string_view part : Split(p, '/')) {
    if (part == "..") return ErrBadPath;
  }
  if (!req.Commit.empty()) {
    if (!req.Group.empty() || !validHash(req.Commit)) return ErrBadPath;
    return {};
  }
  if (req.Group != "staged" && req.Group != "unstaged" && req.Group != "untracked") {
    return ErrBadPath;
  }
  return {};
}

bool parseHunkHeader(std::string_view line, Hunk& hunk) {
  auto f = splitFields(line);
  if (f.size() < 4 || f[3] != "@@" || !f[1].starts_with("-") || !f[2].starts_with("+")) {
    return false;
  }
  Hunk h;
  if (!ParseRange(f[1].substr(1), h.OldStart, h.OldLines) ||
      !ParseRange(f[2].substr(1), h.NewStart, h.NewLines)) {
    return false;
  }
  h.Header = std::string(line);
  hunk = std::move(h);
  return true;
}

FileDiff parseUnifiedDiff(std::string_view out, size_t limit) {
  diffParser p;
  std::vector<std::string_view> lines = Split(out, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (p.cur != nullptr && line.starts_with("\\")) {
      if (!p.cur->Lines.empty()) p.cur->Lines.back().NoNewline = true;
      continue;
    }
    if (p.cur == nullptr || (p.oldLeft <= 0 && p.newLeft <= 0)) {
      p.outside(line);
      continue;
    }
    if (p.sent >= limit) {
      p.d.Truncated = true;
      break;
    }
    p.inside(line);
  }
  return std::move(p.d);
}

Hunk addedHunk(std::string_view content, bool* truncated) {
  Hunk h;
  h.OldStart = 0;
  h.OldLines = 0;
  h.NewStart = 1;
  h.NewLines = countLines(content);
  h.Header = "@@ -0,0 +1," + std::to_string(h.NewLines) + " @@";
  size_t at = 0;
  int64_t number = 0;
  while (at < content.size()) {
    if (h.Lines.size() >= kDiffLineLimit) {
      *truncated = true;
      break;
    }
    size_t lf = content.find('\n', at);
    size_t end = lf == std::string_view::npos ? content.size() : lf;
    std::string_view text = content.substr(at, end - at);
    for (int i = 0; i < 2 && !text.empty() && text.back() == '\r'; ++i) text.remove_suffix(1);
    h.Lines.push_back({.Kind = "add", .Text = std::string(text), .New = ++number});
    at = lf == std::string_view::npos ? content.size() : lf + 1;
  }
  if (!*truncated && !content.empty() && content.back() != '\n' && !h.Lines.empty()) {
    h.Lines.back().NoNewline = true;
  }
  return h;
}

Result<FileDiff> untrackedDiff(const std::string& top, const std::string& path) {
  FileDiff d;
  d.Path = path;
  ASSIGN_OR_RETURN(confinedRoot root, confinedRoot::Open(top));
  auto st = root.Lstat(path);
  if (!st.ok()) return ErrnoOf(st.error()) == ENOENT ? ErrNoChange : ErrBadPath;
  std::string content;
  if (S_ISLNK(st->st_mode)) {
    auto target = root.Readlink(path);
    if (!target.ok()) return ErrBadPath;
    content = std::move(target).value();
  } else if (!S_ISREG(st->st_mode)) {
    d.Binary = true;
    return d;
  } else {
    auto read = readRegular(root, path, kUntrackedDiffLimit);
    if (!read.ok()) {
      if (Is(read.error(), errNotRegular)) {
        d.Binary = true;
        return d;
      }
      return ErrBadPath;
    }
    d.Truncated = read->truncated;
    content = std::move(read->content);
  }
  if (looksBinary(content)) {
    d.Binary = true;
    return d;
  }
  if (content.empty()) return d;
  d.Hunks.push_back(addedHunk(content, &d.Truncated));
  return d;
}

Result<FileDiff> Diff(const Context& ctx, const std::string& folder, const DiffRequest& req) {
  RETURN_IF_ERROR(checkDiffRequest(req));
  ASSIGN_OR_RETURN(std::string top, topLevel(ctx, folder));
  if (req.Commit.empty() && req.Group == "untracked") {
    ASSIGN_OR_RETURN(StatusFiles st, readStatus(ctx, top));
    bool listed = false;
    for (const std::string& p : st.untracked) listed = listed || p == req.Path;
    if (!listed) return ErrNoChange;
    return untrackedDiff(top, req.Path);
  }
  ASSIGN_OR_RETURN(auto fa, diffArgsFor(ctx, top, req));
  auto& [file, args] = fa;
  args.push_back("--");
  args.push_back(file.Path);
  if (!file.OldPath.empty()) args.push_back(file.OldPath);
  ASSIGN_OR_RETURN(ReadOutput out, readGitCapped(ctx, top, args));
  FileDiff d = parseUnifiedDiff(out.out, kDiffLineLimit);
  d.Path = file.Path;
  d.OldPath = file.OldPath;
  if (out.capped) d.Truncated = true;
  return d;
}

}  // namespace rorara::git
