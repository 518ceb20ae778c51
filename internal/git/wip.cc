#include "internal/git/wip.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/git/branches.h"
#include "internal/git/changes.h"
#include "internal/git/errors.h"
#include "internal/git/read.h"
#include "internal/git/runner.h"

namespace rorara::git {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kPushDeadline{120};
constexpr std::chrono::seconds kWIPStep{120};
constexpr std::chrono::seconds kStatusBudget{25};
constexpr int64_t kMiB = 1048576;

// Ahead of every WIP step and of the push: no hook of the repository runs (/dev/null is no
// folder, so no hook is found in it), no monitor program, no credential prompt.
const Args kWIPOptions = {"-c", "core.hooksPath=/dev/null",    "-c", "core.fsmonitor=false",
                          "-c", "credential.interactive=never"};

Args WithOptions(const Args& args) {
  Args all = kWIPOptions;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string TrimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The steps of one WIP build: the push's deadline, the top folder and the environment
// that names the temporary index.
struct wipRunner {
  Context ctx;
  std::string top;
  Env env;

  Result<std::string> run(const Args& args, const std::string& input = {}) const {
    NetResult r = runNetLimit(ctx, kWIPStep, top, env, kStdoutCap, input.empty() ? nullptr : &input,
                              WithOptions(args));
    if (r.error) return r.error;
    if (r.exit_code != 0) return NewCommandError(gitMessage(r.err));
    return TrimNewlines(std::move(r.out));
  }
};

// A private folder that goes with everything in it when the build ends.
struct tempFolder {
  std::string path;
  ~tempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

Error copyRealIndex(const Context& ctx, const std::string& top, const std::string& dest) {
  ASSIGN_OR_RETURN(actionResult r,
                   must(ctx, localTimeout, top, {"rev-parse", "--git-path", "index"}));
  std::string src(TrimSpace(r.stdout_text));
  if (!src.empty() && src[0] != '/') src = top + "/" + src;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return {};  // the temporary index starts empty
    return Errorf("the index cannot be read: {}", PathErrno("open", src, errno));
  }
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Errorf("a temporary index cannot be made: {}", PathErrno("open", dest, e));
  }
  char buf[65536];
  Error failed;
  while (!failed) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = Errorf("the index cannot be copied: {}", PathErrno("read", src, errno));
      break;
    }
    for (ssize_t off = 0; off < n && !failed;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = Errorf("the index cannot be copied: {}", PathErrno("write", dest, errno));
        break;
      }
      off += w;
    }
  }
  // The copy keeps the index's own times: git trusts a file whose time is older than its
  // index, so a fresh time would hide an edit made in the second the index was written.
  struct stat st;
  if (!failed && ::fstat(in, &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) {
      failed = Errorf("the index cannot be copied: {}", PathErrno("futimens", dest, errno));
    }
  }
  ::close(in);
  if (failed) {
    ::close(out);
    return failed;
  }
  if (::close(out) != 0) return PathErrno("close", dest, errno);
  return {};
}

Error guardSubmodules(const wipRunner& w) {
  ASSIGN_OR_RETURN(std::string out, w.run({"--no-optional-locks", "status", "--porcelain=v2", "-z",
                                           "--untracked-files=no", "--ignore-submodules=none"}));
  std::vector<std::string_view> recs = Split(out, '\0');
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    bool renamed = rec.starts_with("2 ");
    if (!rec.starts_with("1 ") && !renamed) continue;
    if (renamed) ++i;  // the source path of the rename or copy
    std::vector<std::string_view> parts = Split(rec, ' ');
    if (parts.size() < 3) continue;
    std::string_view sub = parts[2];
    if (sub.size() == 4 && sub[0] == 'S' && (sub[2] == 'M' || sub[3] == 'U')) {
      return refuse(ErrWIPSubmodule,
                    "a submodule or nested repository has uncommitted work; commit the "
                    "submodule's work first");
    }
  }
  return {};
}

Error guardWIPTree(const wipRunner& w, const std::string& base) {
  auto diff = w.run({"diff-index", "--cached", "--raw", "-z", "--no-renames", base});
  if (!diff.ok()) {
    if (Is(diff.error(), errOutputCap)) {
      return refuse(ErrWIPTooLarge,
                    fmt::format("too much uncommitted work to push as a WIP branch (more than {} "
                                "files); commit or push it yourself",
                                maxWIPFiles));
    }
    return diff.error();
  }
  std::vector<std::string_view> pieces = Split(*diff, '\0');
  std::vector<std::string_view> counted;
  int64_t bytes = 0;
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view meta = pieces[i];
    if (meta.starts_with(':')) meta.remove_prefix(1);
    std::vector<std::string_view> parts = splitFields(meta);
    if (parts.size() < 5) continue;
    std::string_view path = pieces[i + 1];
    counted.push_back(path);
    if (parts[4] == "D" || parts[1] == "160000") continue;
    struct stat st;
    std::string full = w.top + "/" + std::string(path);
    if (::lstat(full.c_str(), &st) == 0) bytes += st.st_size;
  }
  if (counted.size() > maxWIPFiles || bytes > maxWIPBytes) {
    return refuse(ErrWIPTooLarge,
                  fmt::format("too much uncommitted work to push as a WIP branch ({} files, {} "
                              "MB); commit or push it yourself",
                              counted.size(), (bytes + kMiB - 1) / kMiB));
  }
  if (counted.empty()) return {};
  std::string input;
  for (std::string_view p : counted) {
    input.append(p);
    input.push_back('\0');
  }
  ASSIGN_OR_RETURN(std::string attrs, w.run({"check-attr", "--stdin", "-z", "filter"}, input));
  std::vector<std::string_view> f = Split(attrs, '\0');
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    if (f[i + 2] == "lfs") {
      return refuse(ErrWIPLFS, "this repository uses Git LFS; push the work from a terminal");
    }
  }
  return guardSubmodules(w);
}

Result<std::string> buildWIPCommit(const Context& ctx, const std::string& top,
                                   const std::string& head, const std::string& message) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "kevro-wip-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("a temporary index cannot be made: {}", PathErrno("mkdtemp", tmpl, errno));
  }
  tempFolder folder{tmpl};
  const std::string index = folder.path + "/index";
  RETURN_IF_ERROR(copyRealIndex(ctx, top, index));
  Env env = actionEnv();
  env.push_back("GIT_INDEX_FILE=" + index);  // last, so it wins over any inherited value
  wipRunner w{ctx, top, std::move(env)};

  RETURN_IF_ERROR(w.run({"add", "-A"}).error());
  ASSIGN_OR_RETURN(std::string tree, w.run({"write-tree"}));
  std::string base = head;
  if (base.empty()) {
    ASSIGN_OR_RETURN(base, w.run({"hash-object", "-t", "tree", "--stdin"}, ""));
  }
  ASSIGN_OR_RETURN(std::string base_tree, w.run({"rev-parse", "--verify", base + "^{tree}"}));
  if (tree == base_tree) return Errorf("{}: {}", top, ErrNothingToPush);
  RETURN_IF_ERROR(guardWIPTree(w, base));
  Args commit = {"commit-tree", "--no-gpg-sign", tree, "-m", message};
  if (!head.empty()) {
    commit.push_back("-p");
    commit.push_back(head);
  }
  return w.run(commit);
}

}  // namespace

bool validRefName(std::string_view name) {
  if (name.empty() || name == "@" || name == "HEAD") return false;
  if (name[0] == '-' || name[0] == '/' || name.back() == '/' || name.back() == '.') return false;
  for (std::string_view bad : {"..", "@{", "//"}) {
    if (name.find(bad) != std::string_view::npos) return false;
  }
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
    switch (c) {
      case ' ':
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
        return false;
    }
  }
  for (std::string_view seg : Split(name, '/')) {
    if (seg.starts_with('.') || seg.ends_with(".lock")) return false;
  }
  return true;
}

Error CheckBranchName(std::string_view name, bool requireWIP) {
  if (name.size() > 200 || !validRefName(name)) {
    return Errorf("{} is not a branch name Kevro can use: {}", Quote(name), ErrBadBranch);
  }
  if (requireWIP && (!name.starts_with("wip/") || name.size() <= 4)) {
    return Errorf("{} is not under wip/: {}", Quote(name), ErrBadBranch);
  }
  return {};
}

bool coveredByAny(std::string_view path, const std::vector<std::string>& disposable) {
  std::vector<std::string_view> folders;
  if (path.ends_with('/')) {
    path.remove_suffix(1);
    folders = Split(path, '/');
  } else {
    folders = Split(path, '/');
    folders.pop_back();  // the file name
  }
  for (const std::string& entry : disposable) {
    std::string_view e = entry;
    while (e.starts_with('/')) e.remove_prefix(1);
    while (e.ends_with('/')) e.remove_suffix(1);
    std::vector<std::string_view> segs = Split(e, '/');
    if (segs.empty() || segs[0].empty() || segs.size() > folders.size()) continue;
    for (size_t i = 0; i + segs.size() <= folders.size(); ++i) {
      if (std::equal(segs.begin(), segs.end(), folders.begin() + static_cast<ptrdiff_t>(i))) {
        return true;
      }
    }
  }
  return false;
}

Result<std::string> PushWIP(const Context& ctx, const std::string& dir, const std::string& branch,
                            const std::string& message, const beforeWIPPush& before) {
  Context c = ctx.WithTimeout(kPushDeadline);
  struct Cancel {
    Context& c;
    ~Cancel() { c.Cancel(); }
  } cancel{c};
  RETURN_IF_ERROR(CheckBranchName(branch, true));
  ASSIGN_OR_RETURN(std::string top, topLevel(c, dir));
  ASSIGN_OR_RETURN(auto unlock, lockAction(top));
  struct Unlock {
    std::function<void()>& f;
    ~Unlock() { f(); }
  } unlocked{unlock};

  // The push goes to origin's push address rather than the remote's name, so git writes
  // no remote-tracking ref for the WIP branch.
  NetResult origin = runNet(c, localTimeout, top, {"remote", "get-url", "--push", "origin"});
  if (origin.error) return origin.error;
  std::string url(TrimSpace(origin.out));
  if (origin.exit_code != 0 || url.empty()) return Errorf("{}: {}", top, ErrNoOrigin);
  NetResult head = runNet(c, localTimeout, top, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  if (head.error) return head.error;
  ASSIGN_OR_RETURN(std::string commit,
                   buildWIPCommit(c, top, std::string(TrimSpace(head.out)), message));
  if (before) RETURN_IF_ERROR(before(commit));
  RETURN_IF_ERROR(must(c, kWIPStep, top,
                       WithOptions({"push", "--no-verify", "--end-of-options", url,
                                    commit + ":refs/heads/" + branch}))
                      .error());
  return commit;
}

Result<PaneChanges> ReadPaneChanges(const Context& ctx, const std::string& dir,
                                    const std::vector<std::string>& disposable) {
  auto top = topLevel(ctx, dir);
  if (!top.ok()) {
    if (Is(top.error(), ErrNotRepo)) return PaneChanges{};
    return top.error();
  }
  auto status =
      must(ctx, kStatusBudget, *top,
           {"-c", "core.fsmonitor=false", "--no-optional-locks", "status", "--porcelain=v1", "-z",
            "--ignored=matching", "--untracked-files=all", "--ignore-submodules=none"});
  if (!status.ok()) {
    if (Is(status.error(), errOutputCap)) {
      return NewCommandError("this checkout has too many changed files to list");
    }
    return status.error();
  }
  PaneChanges pc;
  std::vector<std::string> ignored;
  std::vector<std::string_view> recs = Split(status->stdout_text, '\0');
  for (size_t i = 0; i < recs.size(); ++i) {
    std::string_view rec = recs[i];
    if (rec.size() < 4 || rec[2] != ' ') continue;
    if (rec[0] == 'R' || rec[0] == 'C' || rec[1] == 'R' || rec[1] == 'C') ++i;
    std::string path(rec.substr(3));
    std::string_view xy = rec.substr(0, 2);
    if (xy == "!!") {
      if (path != ".kevro-worktrees/") ignored.push_back(std::move(path));
    } else if (xy == "??") {
      pc.Untracked.push_back(std::move(path));
    } else {
      pc.Changed.push_back(std::move(path));
    }
  }
  pc.Totals = {static_cast<int64_t>(pc.Changed.size()), static_cast<int64_t>(pc.Untracked.size())};
  std::erase_if(ignored, [&](const std::string& p) { return coveredByAny(p, disposable); });
  for (std::vector<std::string>* list : {&pc.Changed, &pc.Untracked, &ignored}) {
    std::sort(list->begin(), list->end());
    if (list->size() > kPaneListCap) {
      list->resize(kPaneListCap);
      pc.Truncated = true;
    }
  }
  pc.Stays = std::move(ignored);
  ASSIGN_OR_RETURN(currentHead head, currentBranch(ctx, *top));
  if (head.onBranch) {
    pc.Branch = head.name;
    if (auto up = upstreamOf(ctx, *top, head.name); up.ok()) pc.Upstream = up->shortName;
  }
  return pc;
}

}  // namespace rorara::git
