#include "internal/server/workspaces/fs_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/server/control/control_frames.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct BrowseEntry {
  std::string name;
  std::string path;
  std::string git_branch;
  bool already_added = false;
  bool file = false;
  static constexpr auto JsonFields() {
    using E = BrowseEntry;
    return std::make_tuple(json::Field("name", &E::name), json::Field("path", &E::path),
                           json::Field("git_branch", &E::git_branch, json::kOmitEmpty),
                           json::Field("already_added", &E::already_added, json::kOmitEmpty),
                           json::Field("file", &E::file, json::kOmitEmpty));
  }
};

struct BrowseResult {
  std::string path;
  std::vector<BrowseEntry> entries;
  std::string parent;
  bool truncated = false;
  std::vector<std::string> files;
  bool hidden = false;
  static constexpr auto JsonFields() {
    using R = BrowseResult;
    return std::make_tuple(json::Field("path", &R::path), json::Field("entries", &R::entries),
                           json::Field("parent", &R::parent, json::kOmitEmpty),
                           json::Field("truncated", &R::truncated, json::kOmitEmpty),
                           json::Field("files", &R::files, json::kOmitEmpty),
                           json::Field("hidden", &R::hidden, json::kOmitEmpty));
  }
};

struct StatRow {
  std::string path;
  std::string resolved;
  bool exists = false;
  std::string kind;
  static constexpr auto JsonFields() {
    using R = StatRow;
    return std::make_tuple(json::Field("path", &R::path), json::Field("resolved", &R::resolved),
                           json::Field("exists", &R::exists),
                           json::Field("kind", &R::kind, json::kOmitEmpty));
  }
};

struct StatResult {
  std::vector<StatRow> results;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("results", &StatResult::results));
  }
};

HandlerResult Answer(Result<std::string> encoded) {
  HandlerResult r;
  if (!encoded.ok()) {
    r.err = encoded.error();
  } else {
    r.result = std::move(encoded).value();
  }
  return r;
}

HandlerResult Refuse(Error err) {
  HandlerResult r;
  r.err = std::move(err);
  return r;
}

bool ValidExt(std::string_view e) {
  if (e.size() < 2 || e.size() > 17 || e.front() != '.') return false;
  return std::all_of(e.begin() + 1, e.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// A NUL byte would end the path early at the system call, so the call would act on a
// shorter path than the one asked for.
Error refuseNulPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return BadRequest("a path must not contain a NUL byte");
}

Result<std::string> resolveBrowsePath(const std::optional<std::string>& path,
                                      const std::string& home) {
  if (path && !path->empty()) {
    RETURN_IF_ERROR(refuseNulPath(*path));
    if (path->front() != '/') {
      return BadRequest(fmt::format("path must be an absolute path, got {}", Quote(*path)));
    }
    return fsutil::CleanPath(*path);
  }
  if (home.empty()) return Errorf("no home directory: {}", "the home folder is not known");
  return fsutil::CleanPath(home);
}

Error statDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("no directory {}: {}", path, state::ErrNotFound);
  }
  return {};
}

// Reads the first 4096 bytes of a regular file. The open never waits for a writer: a FIFO
// (or any other non-regular file) is refused after the open, from its own handle.
Result<std::string> readCapped(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("{}: not a regular file", path);
  }
  std::string buf(4096, '\0');
  ssize_t n = ::read(fd, buf.data(), buf.size());
  int read_errno = errno;
  ::close(fd);
  if (n <= 0) {
    if (n < 0) return PathErrno("read", path, read_errno);
    return std::string();
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Whether the entry is a folder, or a link or other irregular entry whose target is one.
// Stats never open anything, so a FIFO cannot hold the walk up.
struct Kind {
  bool dir = false;
  bool regular = false;
};

Kind entryKind(int folder_fd, const dirent& e) {
  unsigned char type = e.d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(folder_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {true, false};
    if (S_ISREG(st.st_mode)) return {false, true};
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
        S_ISBLK(st.st_mode)) {
      return {};
    }
    type = DT_LNK;
  }
  if (type == DT_DIR) return {true, false};
  if (type == DT_REG) return {false, true};
  if (type != DT_LNK) return {};
  struct stat st;
  if (::fstatat(folder_fd, e.d_name, &st, 0) != 0) return {};
  return {S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

bool isDirEntry(int folder_fd, const dirent& e) { return entryKind(folder_fd, e).dir; }

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.ends_with('/')) return folder + std::string(name);
  return folder + "/" + std::string(name);
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of a small regular file, trimmed of spaces.
std::optional<std::string> firstLine(const std::string& path) {
  auto text = readCapped(path);
  if (!text.ok()) return std::nullopt;
  std::string_view t = *text;
  return std::string(TrimSpace(t.substr(0, t.find('\n'))));
}

// Git reads an object id from the first 40 hex digits of a detached HEAD.
bool isObjectID(std::string_view s) {
  constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  return std::min(s.find_first_not_of(kHex), s.size()) >= 40;
}

// HEAD of a folder that git itself would open as a repository, as "ref: refs/..." or an
// object id; none for any other folder. Git's test: HEAD is a link into refs/, or a file
// that starts "ref:" and names a ref below refs/, or an object id; and the common folder
// (the one a worktree's "commondir" names, else the folder itself) holds objects/ and refs/.
// HEAD is read only once the folders pass.
std::optional<std::string> gitFolderHead(const std::string& git_dir) {
  if (!isFolder(git_dir)) return std::nullopt;
  std::string common = git_dir;
  std::string commondir = JoinPath(git_dir, "commondir");
  struct stat st;
  if (::lstat(commondir.c_str(), &st) == 0) {
    auto named = firstLine(commondir);
    if (!named || named->empty()) return std::nullopt;
    common = named->front() == '/' ? *named : JoinPath(git_dir, *named);
  }
  if (!isFolder(JoinPath(common, "objects")) || !isFolder(JoinPath(common, "refs"))) {
    return std::nullopt;
  }
  std::string head_path = JoinPath(git_dir, "HEAD");
  if (::lstat(head_path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(head_path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
    std::string ref(target, static_cast<size_t>(n));
    if (!ref.starts_with("refs/")) return std::nullopt;
    return "ref: " + ref;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> head = firstLine(head_path);
  if (!head) return std::nullopt;
  if (head->starts_with("ref:")) {
    std::string_view ref = TrimSpace(std::string_view(*head).substr(4));
    if (!ref.starts_with("refs/")) return std::nullopt;
    return "ref: " + std::string(ref);
  }
  if (!isObjectID(*head)) return std::nullopt;
  return head;
}

// A path that names a network share or device is never touched; the wsl.localhost share
// is the one exception.
bool statOffLimits(std::string_view path) {
  if (path.starts_with("\\??\\")) return true;
  if (!path.starts_with("\\\\")) return false;
  std::string_view rest = path.substr(2);
  std::string_view server = rest.substr(0, rest.find('\\'));
  return ToLower(server) != "wsl.localhost";
}

StatRow statResolved(const std::string& raw, const std::string& resolved) {
  StatRow row{raw, resolved, false, ""};
  if (statOffLimits(resolved)) return row;
  struct stat st;
  if (::lstat(resolved.c_str(), &st) != 0) return row;
  row.exists = true;
  if (S_ISLNK(st.st_mode)) {
    row.kind = "symlink";
  } else if (S_ISDIR(st.st_mode)) {
    row.kind = "dir";
  } else if (S_ISREG(st.st_mode)) {
    row.kind = "file";
  } else {
    row.kind = "other";
  }
  return row;
}

Result<BrowseResult> listBrowseHidden(ControlHost& host, const std::optional<std::string>& path,
                                      const std::vector<std::string>& files,
                                      std::chrono::nanoseconds budget, bool hidden) {
  ASSIGN_OR_RETURN(std::vector<std::string> exts, cleanFileExts(files));
  ASSIGN_OR_RETURN(std::string folder, resolveBrowsePath(path, host.homeDir()));
  RETURN_IF_ERROR(statDirectory(folder));

  const auto deadline = SteadyClock::now() + budget;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return BadRequest(fmt::format("cannot read {}", folder));
  }
  std::vector<std::string> dirs, regular;
  bool stopped_early = false;
  int examined = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (examined >= kBrowseScanCeiling || SteadyClock::now() > deadline) {
      stopped_early = true;
      break;
    }
    ++examined;
    if (!hidden && name.front() == '.') continue;
    if (!exts.empty() && hasFileExt(name, exts)) {
      Kind k = entryKind(::dirfd(dir), *e);
      if (k.dir) {
        dirs.emplace_back(name);
      } else if (k.regular) {
        regular.emplace_back(name);
      }
      continue;
    }
    if (isDirEntry(::dirfd(dir), *e)) dirs.emplace_back(name);
  }
  ::closedir(dir);

  std::sort(dirs.begin(), dirs.end());
  std::sort(regular.begin(), regular.end());
  const size_t kept_total = dirs.size() + regular.size();
  const std::set<std::string> cwds = workspaceCwds(host);

  BrowseResult out;
  out.path = folder;
  for (size_t i = 0; i < kept_total && i < static_cast<size_t>(kBrowseMaxEntries); ++i) {
    const bool is_dir = i < dirs.size();
    BrowseEntry entry;
    entry.name = is_dir ? dirs[i] : regular[i - dirs.size()];
    entry.path = JoinPath(folder, entry.name);
    if (is_dir) {
      if (SteadyClock::now() <= deadline) {
        if (auto [branch, found] = gitHeadBranch(entry.path); found) entry.git_branch = branch;
      }
      entry.already_added = cwds.count(entry.path) > 0;
    } else {
      entry.file = true;
    }
    out.entries.push_back(std::move(entry));
  }
  if (std::string parent = fsutil::ParentPath(folder); parent != folder) out.parent = parent;
  out.truncated = stopped_early || kept_total > static_cast<size_t>(kBrowseMaxEntries);
  out.files = std::move(exts);
  out.hidden = hidden;
  return out;
}

Result<StatResult> statPaths(const std::vector<std::string>& paths, const std::string& base) {
  if (paths.empty()) return BadRequest("paths must name at least one path");
  if (paths.size() > static_cast<size_t>(kStatMaxPaths)) {
    return BadRequest(
        fmt::format("paths holds {} entries, at most {}", paths.size(), kStatMaxPaths));
  }
  if (base.find('\0') != std::string::npos) return BadRequest("base must not contain a NUL byte");
  StatResult out;
  for (const std::string& p : paths) {
    if (p.empty()) return BadRequest("a path must not be empty");
    if (p.size() > kStatMaxPathBytes) {
      return BadRequest(fmt::format("a path is longer than {} bytes", kStatMaxPathBytes));
    }
    RETURN_IF_ERROR(refuseNulPath(p));
    std::string joined = p;
    if (p.front() != '/') {
      if (base.empty() || base.front() != '/') {
        return BadRequest(fmt::format("relative path {} needs an absolute base", Quote(p)));
      }
      joined = JoinPath(base, p);
    }
    out.results.push_back(statResolved(p, fsutil::CleanPath(joined)));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> cleanFileExts(const std::vector<std::string>& list) {
  if (list.size() > static_cast<size_t>(kBrowseMaxExtensions)) {
    return BadRequest(fmt::format("files takes at most {} extensions, got {}", kBrowseMaxExtensions,
                                  list.size()));
  }
  std::vector<std::string> out;
  for (const std::string& e : list) {
    if (!ValidExt(e)) {
      return BadRequest(
          fmt::format("files entries must be a dot and 1 to 16 letters or digits, got {}",
                      Quote(std::string_view(e).substr(0, 32))));
    }
    std::string lower = ToLower(e);
    if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
  }
  return out;
}

bool hasFileExt(std::string_view name, const std::vector<std::string>& exts) {
  std::string lower = ToLower(name);
  return std::any_of(exts.begin(), exts.end(),
                     [&](const std::string& e) { return lower.ends_with(e); });
}

std::pair<std::string, bool> gitHeadBranch(const std::string& folder) {
  std::string dot_git = JoinPath(folder, ".git");
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return {"", false};
  std::string git_dir = dot_git;
  if (!S_ISDIR(st.st_mode)) {
    auto line = firstLine(dot_git);
    if (!line || !line->starts_with("gitdir:")) return {"", false};
    git_dir = std::string(TrimSpace(std::string_view(*line).substr(7)));
    if (git_dir.empty()) return {"", false};
    if (git_dir.front() != '/') git_dir = JoinPath(folder, git_dir);
  }
  // Whatever the .git entry names, only a folder git would take as a repository is read:
  // anything else could be a file of the person's that the listing would quote.
  std::optional<std::string> head = gitFolderHead(git_dir);
  if (!head) return {"", false};
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (head->starts_with("ref:")) {
    if (!head->starts_with(kRef) || head->size() == kRef.size()) return {"", false};
    return {head->substr(kRef.size()), true};
  }
  return {head->substr(0, 7), true};
}

std::set<std::string> workspaceCwds(ControlHost& host) {
  std::set<std::string> out;
  state::StateSnapshot snap = host.store()->SnapshotRev();
  for (const auto& w : snap.state.workspaces) {
    if (!w.cwd.empty()) out.insert(fsutil::CleanPath(w.cwd));
  }
  return out;
}

HandlerResult FsListHandler(ControlHost& host, ControlRequest& req) {
  auto listed = listBrowseHidden(host, req.path, req.files, kBrowseBudget, req.hidden);
  if (!listed.ok()) return Refuse(listed.error());
  return Answer(json::Encode(*listed));
}

HandlerResult FsStatHandler(ControlHost& host, ControlRequest& req) {
  auto rows = statPaths(req.paths, req.base);
  if (!rows.ok()) return Refuse(rows.error());
  return Answer(json::Encode(*rows));
}

}  // namespace rorara::server
