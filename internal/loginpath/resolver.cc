#include "internal/loginpath/resolver.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/agent/procgroup/spawn.h"
#include "internal/agent/procwait/process.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace rorara::loginpath {

namespace {

using namespace std::chrono_literals;

constexpr auto kMissRetry = 60s;
constexpr auto kShellLimit = 3s;

std::string Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Runs `shell -l -c script` with its output on a pipe, under kShellLimit and ctx. Returns
// the output when the shell exited 0.
std::pair<std::string, bool> RunLoginShell(const Context& ctx, const std::string& shell,
                                           const std::string& script) {
  auto pipe = agent::procwait::Pipe();
  if (!pipe.ok()) return {"", false};
  agent::procgroup::Command cmd;
  cmd.path = shell;
  cmd.args = {shell, "-l", "-c", script};
  cmd.stdout_fd = pipe->second.get();
  auto proc = agent::procgroup::Spawn(cmd);
  pipe->second.reset();
  if (!proc.ok()) return {"", false};
  Context limited = ctx.WithTimeout(kShellLimit);
  std::string out;
  int fd = pipe->first.get();
  char buf[4096];
  while (!limited.Done() && out.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  bool timed_out = limited.Done();
  if (timed_out) ::kill(-(*proc)->pid(), SIGKILL);
  auto status = (*proc)->Wait();
  if (timed_out || !status.ok() || !status->Success()) return {"", false};
  return {out, true};
}

}  // namespace

Result<std::string> LookPath(const std::string& name, const std::vector<std::string>* env) {
  ASSIGN_OR_RETURN(std::string path, agent::procgroup::LookPath(name, env));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Errorf("exec: {}: {}", Quote(name), agent::procgroup::ErrNotFound);
  }
  return path;
}

Hooks PlatformHooks() {
  Hooks h;
  h.look_path = [](const std::string& name) { return LookPath(name, nullptr); };
  h.shell = [] {
    const char* s = ::getenv("SHELL");
    return std::string(s && *s == '/' ? s : "");
  };
  h.shell_lookup = [](const Context& ctx, const std::string& shell, const std::string& name) {
    auto [out, ok] = RunLoginShell(ctx, shell, "command -v -- " + name);
    if (!ok) return std::pair<std::string, bool>{"", false};
    // The last line: a login profile may print before it.
    std::string path = Trim(out);
    if (size_t nl = path.rfind('\n'); nl != std::string::npos) path = Trim(path.substr(nl + 1));
    if (!CommandPath(path) || ::access(path.c_str(), X_OK) != 0)
      return std::pair<std::string, bool>{"", false};
    return std::pair<std::string, bool>{path, true};
  };
  h.install_dirs = [](const std::string& vendor) {
    std::vector<std::string> dirs;
    const char* home = ::getenv("HOME");
    if (vendor == "claude" && home && *home) dirs.push_back(std::string(home) + "/.local/bin");
    return dirs;
  };
  return h;
}

Resolver::Resolver(Override override, Hooks hooks)
    : override_(override ? std::move(override)
                         : Override([](const std::string&) { return std::string(); })),
      hooks_(std::move(hooks)) {
  if (!hooks_.clock) hooks_.clock = &RealClock();
}

void Resolver::Register(const std::string& vendor, const std::string& name) {
  std::lock_guard lock(mu_);
  names_[vendor] = name;
}

std::vector<std::string> Resolver::Vendors() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [vendor, name] : names_) out.push_back(vendor);
  return out;  // std::map keeps byte order
}

bool Resolver::usableLocked(const Cached& c) const {
  return !c.res.path.empty() || hooks_.clock->SteadyNow() - c.at < kMissRetry;
}

Resolution Resolver::Resolve(const Context& ctx, const std::string& vendor) {
  std::lock_guard lock(mu_);
  return resolveVendorLocked(ctx, vendor, Trim(override_(vendor)));
}

Resolution Resolver::resolveVendorLocked(const Context& ctx, const std::string& vendor,
                                         const std::string& override) {
  if (auto it = cache_.find(vendor); it != cache_.end()) {
    if (it->second.override == override && usableLocked(it->second)) return it->second.res;
  }
  auto name_it = names_.find(vendor);
  std::string name = name_it == names_.end() ? vendor : name_it->second;
  Resolution res = resolveLocked(ctx, vendor, name, override, "");
  cache_[vendor] = Cached{override, res, hooks_.clock->SteadyNow()};
  return res;
}

Resolution Resolver::ResolveTool(const Context& ctx, const std::string& vendor,
                                 const std::string& tool) {
  std::lock_guard lock(mu_);
  std::string override = Trim(override_(vendor));
  std::string key = vendor + std::string(1, '\0') + tool;
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (it->second.override == override && usableLocked(it->second)) return it->second.res;
  }
  Resolution cli = resolveVendorLocked(ctx, vendor, override);
  std::string near = cli.path.empty() ? "" : DirName(cli.path);
  Resolution res = resolveLocked(ctx, vendor, tool, "", near);
  cache_[key] = Cached{override, res, hooks_.clock->SteadyNow()};
  return res;
}

void Resolver::Invalidate(const std::string& vendor) {
  std::lock_guard lock(mu_);
  std::string prefix = vendor + std::string(1, '\0');
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first == vendor || it->first.starts_with(prefix)) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::function<std::string()> Resolver::Lookup(const std::string& vendor) {
  return [this, vendor] { return Resolve(Context::Background(), vendor).path; };
}

std::string Resolver::executableIn(const std::string& dir, const std::string& name) {
  auto found = hooks_.look_path(dir + "/" + name);
  if (!found.ok() || !CommandPath(*found)) return "";
  return Trim(*found);
}

Resolution Resolver::resolveLocked(const Context& ctx, const std::string& vendor,
                                   const std::string& name, const std::string& override,
                                   const std::string& near) {
  Resolution res;
  res.vendor = vendor;
  res.name = name;
  res.near = near;
  std::string shell = hooks_.shell ? hooks_.shell() : "";
  res.shell = shell.empty() ? "" : BaseName(shell);
  std::string search = name;
  if (!override.empty()) {
    if (override[0] == '/') {
      res.path = override;
      res.source = "override";
      return res;
    }
    search = override;
  }
  if (auto found = hooks_.look_path(search); found.ok()) {
    res.path = *found;
    res.source = "path";
  }
  bool valid = ValidBinaryName(search);
  if (res.path.empty() && !shell.empty() && valid && hooks_.shell_lookup) {
    auto [path, ok] = hooks_.shell_lookup(ctx, shell, search);
    if (ok) {
      res.path = path;
      res.source = "shell";
    }
  }
  if (res.path.empty() && hooks_.install_dirs && valid) {
    auto dirs = hooks_.install_dirs(vendor);
    res.searched_install_dir = !dirs.empty();
    for (const std::string& dir : dirs) {
      if (std::string p = executableIn(dir, search); !p.empty()) {
        res.path = p;
        res.source = "install-dir";
        break;
      }
    }
  }
  if (res.path.empty() && !near.empty() && valid) {
    if (std::string p = executableIn(near, search); !p.empty()) {
      res.path = p;
      res.source = "cli-dir";
    }
  }
  if (!res.path.empty() && !override.empty()) res.source = "override";
  return res;
}

bool CommandPath(std::string_view raw) {
  std::string path = Trim(raw);
  if (path.empty() || path.size() > 4096 || path[0] != '/') return false;
  std::string_view s = path;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == '\r' || r.rune == '\n') return false;
    if (r.rune == kRuneError && r.size == 1) return false;
    if (!IsPrint(r.rune)) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

bool ValidBinaryName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '+' || c == '@';
  });
}

int EntryCount(std::string_view list, char sep) {
  int n = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(sep, start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

std::string MergePath(std::string_view login, std::string_view current) {
  std::set<std::string, std::less<>> seen;
  std::string out;
  for (std::string_view list : {login, current}) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      std::string_view entry = list.substr(start, end - start);
      start = end + 1;
      if (entry.empty() || !seen.insert(std::string(entry)).second) continue;
      if (!out.empty()) out += ':';
      out += entry;
    }
  }
  return out;
}

std::string RefreshPath() {
  const char* shell = ::getenv("SHELL");
  if (!shell || *shell != '/') return "";
  auto [login, ok] = RunLoginShell(Context::Background(), shell, "printf %s \"$PATH\"");
  if (!ok) return "";
  const char* cur = ::getenv("PATH");
  std::string current = cur ? cur : "";
  std::string merged = MergePath(Trim(login), current);
  if (merged.empty() || merged == current) return "";
  if (::setenv("PATH", merged.c_str(), 1) != 0) return "";
  return merged;
}

}  // namespace rorara::loginpath
