#include "internal/agent/codex/rollout.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/agent/codex/wire.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"

namespace rorara::agent::codex {
namespace {

constexpr size_t kMaxIndexLine = 8 * 1024 * 1024;

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// The names of a folder in byte order; an unreadable folder has none.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

const Error ErrRolloutNotFound = Errorf("codex: rollout not found: {}", Errno(ENOENT));

std::string HomeIn(std::string_view home) {
  if (const char* env = std::getenv("CODEX_HOME"); env && *env) return env;
  return Join(home, ".codex");
}

std::string DefaultCodexHome() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return HomeIn(home);
}

Result<std::string> findRollout(std::string_view home, std::string_view thread_id,
                                const Context& ctx) {
  if (!ValidSessionID(thread_id)) {
    return Errorf("{}: {} is not a thread id", ErrRolloutNotFound, Quote(thread_id));
  }
  const std::string prefix = "rollout-";
  const std::string suffix = "-" + std::string(thread_id) + ".jsonl";
  const std::string root = Join(home, "sessions");
  std::string found;
  // Three folder levels of "*", each in byte order, then the file names; the last match
  // in that order is the newest.
  for (const std::string& a : Names(root)) {
    if (ctx.Done()) return ctx.Err();
    std::string pa = Join(root, a);
    if (!IsDir(pa)) continue;
    for (const std::string& b : Names(pa)) {
      if (ctx.Done()) return ctx.Err();
      std::string pb = Join(pa, b);
      if (!IsDir(pb)) continue;
      for (const std::string& c : Names(pb)) {
        if (ctx.Done()) return ctx.Err();
        std::string pc = Join(pb, c);
        if (!IsDir(pc)) continue;
        for (const std::string& f : Names(pc)) {
          if (f.size() >= prefix.size() + suffix.size() &&
              f.compare(0, prefix.size(), prefix) == 0 &&
              f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found = Join(pc, f);
          }
        }
      }
    }
  }
  if (found.empty()) {
    return Errorf("{}: no rollout for thread {} under {}", ErrRolloutNotFound, thread_id, home);
  }
  return found;
}

Result<procwait::UniqueFd> openRolloutFile(const std::string& path) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return PathErrno("lstat", path, errno);
  if (!S_ISREG(before.st_mode)) return NewError("codex: rollout is not a regular file");
  // O_NOFOLLOW refuses a link swapped in since; O_NONBLOCK keeps a FIFO from blocking the
  // open before the check below refuses it.
  procwait::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return PathErrno("open", path, errno);
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return PathErrno("fstat", path, errno);
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return NewError("codex: rollout changed or is not a regular file");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Error readSessionIndexBounded(std::string_view home, int64_t max_bytes, SessionIndexRead& out,
                              const Context& ctx) {
  out = SessionIndexRead{};
  const std::string path =
      Join(home.empty() ? DefaultCodexHome() : std::string(home), "session_index.jsonl");
  const bool bounded = max_bytes > 0;
  // Non-blocking and without following a link, so a FIFO or a device put in the index's
  // place is refused by the check below instead of hanging the open.
  procwait::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    out.incomplete = true;
    if (errno == ELOOP) return NewError("codex: session index is not a regular file");
    return Errorf("codex: open session index: {}", PathErrno("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    out.incomplete = true;
    return PathErrno("fstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    out.incomplete = true;
    return NewError("codex: session index is not a regular file");
  }
  int64_t limit = -1;
  if (bounded) {
    limit = max_bytes;
    out.truncated = st.st_size > max_bytes;
    out.incomplete = out.truncated;
  }
  std::string data;
  char buf[64 * 1024];
  while (limit < 0 || static_cast<int64_t>(data.size()) < limit) {
    if (ctx.Done()) {
      out = SessionIndexRead{{}, out.truncated, true};
      return Errorf("codex: read session index: {}", ctx.Err());
    }
    size_t want = sizeof buf;
    if (limit >= 0)
      want = std::min<size_t>(want, static_cast<size_t>(limit - int64_t(data.size())));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Only a regular file is read here; it never blocks, but be safe.
      continue;
    }
    if (n < 0) {
      out = SessionIndexRead{{}, out.truncated, true};
      return Errorf("codex: read session index: {}", Errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string_view rest = data;
  if (out.truncated && !rest.empty() && rest.back() != '\n') {
    // The bound cut the last line: it is not a line of the index.
    size_t nl = rest.rfind('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl + 1);
  }
  while (!rest.empty()) {
    if (ctx.Done()) {
      out = SessionIndexRead{{}, out.truncated, true};
      return Errorf("codex: read session index: {}", ctx.Err());
    }
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxIndexLine) {
      out = SessionIndexRead{{}, out.truncated, true};
      return Errorf("codex: read session index: {}", NewError("a line is longer than 8 MiB"));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty()) continue;
    SessionIndexLine rec;
    if (json::Decode(line, rec) || rec.id.empty()) {
      out.incomplete = true;
      continue;
    }
    SessionIndexEntry e;
    e.id = std::move(rec.id);
    e.name = std::move(rec.thread_name);
    if (Result<SystemTime> t = ParseRFC3339(rec.updated_at); t.ok()) e.updated_at = *t;
    out.entries.push_back(std::move(e));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const SessionIndexEntry& a, const SessionIndexEntry& b) {
                     const bool az = a.updated_at == SystemTime{};
                     const bool bz = b.updated_at == SystemTime{};
                     if (az != bz) return bz;  // dated entries before the undated
                     return a.updated_at > b.updated_at;
                   });
  return {};
}

}  // namespace rorara::agent::codex
