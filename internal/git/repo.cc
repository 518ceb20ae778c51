#include "internal/git/repo.h"

#include <charconv>
#include <map>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/git/read.h"
#include "internal/git/runner.h"
#include "internal/remoteurl/remoteurl.h"

namespace rorara::git {

namespace {

// The status read never runs a monitor program the repository names and never takes the
// index lock, so a refresh cannot collide with a commit in progress.
const Args kStatusArgs = {"-c",     "core.fsmonitor=false", "--no-optional-locks",
                          "status", "--porcelain=v2",       "--branch"};

const std::map<std::string, std::string, std::less<>> defaultPorts = {
    {"https", "443"}, {"ssh", "22"}, {"scp", "22"}};

// A decimal integer with an optional sign.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || digits[0] == '-' || end != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument) {
    return Errorf("parsing {}: invalid syntax", Quote(s));
  }
  if (ec == std::errc::result_out_of_range)
    return Errorf("parsing {}: value out of range", Quote(s));
  return negative ? -v : v;
}

// The definite-answer rule of the head reads: git's own no (an exit status, or no git at
// all) is none; anything else, a run stopped by its time limit included, stays unknown.
Result<std::optional<std::string>> Definitive(const Context& ctx, const Error& err) {
  if (ctx.Done() || stoppedByContext(err)) return err;
  if (exitedWithStatus(err) || gitNotFound(err)) return std::optional<std::string>();
  return err;
}

Result<std::optional<std::string>> HeadRead(const Context& ctx, const std::string& folder,
                                            const Args& args) {
  if (folder.empty()) return std::optional<std::string>();
  auto out = runGitTimeout(ctx, headReadTimeout, folder, args);
  if (!out.ok()) return Definitive(ctx, out.error());
  std::string v(TrimSpace(*out));
  if (v.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(v));
}

// Lines added and removed, staged and unstaged together. A failed or capped read gives
// 0 and 0; only a read stopped by its context is an error.
Result<std::pair<int64_t, int64_t>> lineTotals(const Context& ctx, const std::string& folder) {
  const Args base = {"diff",       "--numstat",     "-z",          "--no-ext-diff", "--no-textconv",
                     "--no-color", "--no-relative", "--no-renames"};
  Args cached = base;
  cached.push_back("--cached");
  int64_t added = 0, removed = 0;
  bool zero = false;
  for (const Args* args : {static_cast<const Args*>(&cached), &base}) {
    auto r = readGitCapped(ctx, folder, *args);
    if (!r.ok()) {
      if (stoppedByContext(r.error())) return r.error();
      zero = true;
      continue;
    }
    if (r->capped) {
      zero = true;
      continue;
    }
    for (const numstatEntry& e : parseNumstat(r->out)) {
      added += e.added;
      removed += e.removed;
    }
  }
  if (zero) return std::pair<int64_t, int64_t>(0, 0);
  return std::pair(added, removed);
}

Result<std::optional<std::string>> remoteOriginRead(const Context& ctx, const std::string& folder) {
  auto out = runGitTimeout(ctx, headReadTimeout, folder, {"remote", "get-url", "origin"});
  if (!out.ok()) {
    if (stoppedByContext(out.error())) return out.error();
    return std::optional<std::string>();
  }
  std::string v(TrimSpace(*out));
  if (v.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(v));
}

std::string Trim(std::string_view s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(c);
  return std::string(s.substr(b, e - b + 1));
}

bool Matches(std::string_view s, size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<StatusCounts> ParseStatus(std::string_view out) {
  StatusCounts c;
  for (std::string_view line : Split(out, '\n')) {
    if (line.empty()) continue;
    if (line.starts_with("# branch.head ")) {
      c.branch = std::string(TrimSpace(line.substr(14)));
    } else if (line.starts_with("# branch.ab ")) {
      std::string_view rest = line.substr(12);
      for (std::string_view f : splitFields(rest)) {
        if (f.size() <= 1) continue;
        auto v = Atoi(f.substr(1));
        if (!v.ok()) return Errorf("parse branch.ab {}: {}", Quote(rest), v.error());
        if (f[0] == '+') c.ahead = *v;
        if (f[0] == '-') c.behind = *v;
      }
    } else if (line[0] == '#') {
      continue;
    } else if (line.starts_with("1 ") || line.starts_with("2 ")) {
      auto f = splitFields(line);
      if (f.size() >= 2 && f[1].size() == 2) {
        if (f[1][1] != '.') ++c.modified;
        if (f[1][0] != '.') ++c.staged;
      }
    } else if (line.starts_with("u ") || line.starts_with("? ")) {
      ++c.modified;
    }
  }
  return c;
}

Result<std::optional<GitInfo>> ReadRepo(const Context& ctx, const std::string& folder) {
  auto inside = runGitTimeout(ctx, headReadTimeout, folder, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.ok()) {
    // Stopped at a time limit is not an answer: the facts are unknown.
    if (stoppedByContext(inside.error())) return inside.error();
    if (exitedWithStatus(inside.error()) || gitNotFound(inside.error())) {
      return std::optional<GitInfo>();
    }
    return inside.error();
  }
  if (TrimSpace(*inside) != "true") return std::optional<GitInfo>();
  ASSIGN_OR_RETURN(std::string status, runGitTimeout(ctx, headReadTimeout, folder, kStatusArgs));
  ASSIGN_OR_RETURN(StatusCounts counts, ParseStatus(status));
  ASSIGN_OR_RETURN(std::string worktrees, runGitTimeout(ctx, headReadTimeout, folder,
                                                        {"worktree", "list", "--porcelain"}));
  ASSIGN_OR_RETURN(auto totals, lineTotals(ctx, folder));
  GitInfo info;
  info.branch = counts.branch;
  info.ahead = counts.ahead;
  info.behind = counts.behind;
  info.modified = counts.modified;
  info.staged = counts.staged;
  for (std::string_view line : Split(worktrees, '\n')) {
    if (line.starts_with("worktree ")) ++info.worktrees;
  }
  info.lines_added = totals.first;
  info.lines_removed = totals.second;
  for (std::string_view line : Split(status, '\n')) {
    if (line.starts_with("? ")) ++info.untracked;
  }
  return std::optional<GitInfo>(std::move(info));
}

Result<std::optional<std::string>> HeadCommit(const Context& ctx, const std::string& folder) {
  return HeadRead(ctx, folder, {"rev-parse", "--verify", "-q", "HEAD"});
}

Result<std::optional<std::string>> CurrentBranch(const Context& ctx, const std::string& folder) {
  return HeadRead(ctx, folder, {"symbolic-ref", "-q", "--short", "HEAD"});
}

Result<std::optional<std::string>> OriginGitHubRepo(const Context& ctx, const std::string& folder) {
  ASSIGN_OR_RETURN(auto remote, HeadRead(ctx, folder, {"remote", "get-url", "origin"}));
  if (!remote) return std::optional<std::string>();
  return ParseGitHubRemote(*remote);
}

std::optional<std::string> RemoteOrigin(const Context& ctx, const std::string& folder) {
  auto r = remoteOriginRead(ctx, folder);
  return r.ok() ? *r : std::nullopt;
}

Result<std::optional<Origin>> ReadOrigin(const Context& ctx, const std::string& folder) {
  ASSIGN_OR_RETURN(auto remote, remoteOriginRead(ctx, folder));
  if (!remote) return std::optional<Origin>();
  return NormalizeOrigin(*remote);
}

std::optional<Origin> NormalizeOrigin(std::string_view remote) {
  auto parts = remoteurl::Parse(remote, {.strip_credentials = true});
  if (!parts.ok()) return std::nullopt;
  std::string path = Trim(parts->path, '/');
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".git") == 0)
    path.resize(path.size() - 4);
  path = Trim(path, '/');
  if (path.empty() || path.find("//") != std::string::npos) return std::nullopt;
  std::string host = parts->host;
  if (!parts->port.empty()) {
    auto def = defaultPorts.find(parts->scheme);
    if (def == defaultPorts.end() || def->second != parts->port) host += ":" + parts->port;
  }
  Origin o;
  if (parts->scheme == remoteurl::kSCP) {
    o.url = parts->user + "@" + parts->host + ":" + parts->path;
  } else {
    o.url = parts->scheme + "://";
    if (!parts->user.empty()) o.url += parts->user + "@";
    o.url += parts->host;
    if (!parts->port.empty()) o.url += ":" + parts->port;
    o.url += parts->path;
  }
  o.origin = host + "/" + path;
  return o;
}

std::optional<std::string> ParseGitHubRemote(std::string_view remote) {
  std::string_view host, path;
  if (remote.find("://") == std::string_view::npos) {
    std::string_view rest = remote;
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  } else {
    size_t colon = remote.find(':');
    std::string_view scheme = remote.substr(0, colon);
    if (!EqualFoldASCII(scheme, "git") && !EqualFoldASCII(scheme, "ssh") &&
        !EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) {
      return std::nullopt;
    }
    std::string_view rest = remote.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
    path = tail.substr(0, tail.find_first_of("?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    host = authority;
    if (!host.empty() && host[0] == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      std::string_view port = host.substr(c + 1);
      if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      host = host.substr(0, c);
    }
  }
  if (!EqualFoldASCII(host, kGitHubHost)) return std::nullopt;
  std::string p = Trim(path, '/');
  if (p.size() >= 4 && p.compare(p.size() - 4, 4, ".git") == 0) p.resize(p.size() - 4);
  size_t slash = p.find('/');
  if (slash == std::string::npos || p.find('/', slash + 1) != std::string::npos)
    return std::nullopt;
  std::string owner = p.substr(0, slash), name = p.substr(slash + 1);
  if (!Matches(owner, 39, "-") || !Matches(name, 100, "._-") || name == "." || name == "..") {
    return std::nullopt;
  }
  return owner + "/" + name;
}

}  // namespace rorara::git
