// Loading manifest.json: read without following links, judged by the contract's rules and
// the stricter ones of external plug-ins, the program found inside the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/fsutil/paths.h"
#include "internal/plugin/extproc/extproc.h"

namespace rorara::plugin::extproc {

namespace {

struct extraFields {
  std::string exec;
  std::vector<PaneDecl> panes;
  int64_t timeout_seconds = 0;
  static constexpr auto JsonFields() {
    using S = extraFields;
    return std::make_tuple(json::Field("exec", &S::exec), json::Field("panes", &S::panes),
                           json::Field("timeout_seconds", &S::timeout_seconds));
  }
};

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool LowerDigitsDash(std::string_view id, bool underscore) {
  if (id.empty() || id.size() > 64) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (i > 0) ok = ok || c == '-' || (underscore && c == '_');
    if (!ok) return false;
  }
  return true;
}

rorara::Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return PathErrno("realpath", path, errno);
  return std::string(buf);
}

bool inside(const std::string& folder, const std::string& path) {
  if (path == folder) return true;
  std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  return path.starts_with(prefix);
}

// What only built-in plug-ins may declare.
Error refuseInternal(const plugin::Manifest& m, std::string_view raw) {
  const std::string q = Quote(m.id);
  if (m.always_on) {
    return Errorf("plugin {}: always_on is for built-in plugins; an external plugin can always be "
                  "turned off",
                  q);
  }
  for (const plugin::Command& c : m.commands) {
    if (c.while_locked) {
      return Errorf("plugin {}: command {} sets while_locked, which external plugins do not get "
                    "in v1",
                    q, Quote(c.id));
    }
  }
  for (const plugin::Tool& t : m.tools) {
    if (t.secret) {
      return Errorf("plugin {}: tool {} is secret, and external plugins cannot declare secret "
                    "tools in v1",
                    q, Quote(t.name));
    }
    if (!t.default_policy.empty() && t.default_policy != plugin::kAsk) {
      return Errorf("plugin {}: tool {} sets default_policy {}; an external tool always starts at "
                    "ask, and the person may change it in Settings",
                    q, Quote(t.name), Quote(t.default_policy));
    }
  }
  // The contract's records have no key for these flags, so only the raw text shows them.
  auto doc = json::Document::Parse(raw);
  if (!doc.ok()) return Errorf("manifest.json: {}", doc.error());
  auto keyed = [&](std::string_view list, std::string_view key) -> std::optional<size_t> {
    std::optional<json::Value> v = doc->root().Find(list);
    if (!v || !v->IsArray()) return std::nullopt;
    size_t i = 0;
    for (json::Value item : v->items()) {
      for (json::Member mem : item.members()) {
        if (mem.key == key) return i;
      }
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = keyed("tools", "while_locked")) {
    return Errorf("plugin {}: tool {} sets while_locked, which external plugins do not get in v1",
                  q, *i);
  }
  for (std::string_view list : {"settings", "workspace_settings"}) {
    if (auto i = keyed(list, "audited")) {
      return Errorf("plugin {}: setting {} sets audited, which external plugins do not get in v1",
                    q, *i);
    }
  }
  return {};
}

Error validatePanes(const plugin::Manifest& m, const std::vector<PaneDecl>& panes) {
  const std::string q = Quote(m.id);
  std::set<std::string> seen;
  for (size_t i = 0; i < panes.size(); ++i) {
    const PaneDecl& p = panes[i];
    if (p.id.empty()) return Errorf("plugin {}: pane {} has no id", q, i);
    if (!ValidPaneID(p.id)) {
      return Errorf("plugin {}: pane {} may only use lower case letters, digits, _ and -, at most "
                    "64 characters",
                    q, Quote(p.id));
    }
    if (!seen.insert(p.id).second) return Errorf("plugin {}: two panes are called {}", q, Quote(p.id));
    if (p.title.empty()) return Errorf("plugin {}: pane {} has no title", q, Quote(p.id));
    if (!p.scope.empty() && p.scope != "terminal" && p.scope != "machine") {
      return Errorf("plugin {}: pane {} has scope {}, which is not {} or {}", q, Quote(p.id),
                    Quote(p.scope), Quote("terminal"), Quote("machine"));
    }
  }
  if (panes.empty()) {
    for (const plugin::Command& c : m.commands) {
      if (c.result == "pane_view") {
        return Errorf("plugin {}: command {} has result {}, but the manifest declares no panes", q,
                      Quote(c.id), Quote(c.result));
      }
    }
  }
  return {};
}

}  // namespace

bool ValidPluginID(std::string_view id) { return LowerDigitsDash(id, false); }
bool ValidPaneID(std::string_view id) { return LowerDigitsDash(id, true); }

std::chrono::nanoseconds Manifest::Timeout() const {
  return std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 120);
}

const PaneDecl* Manifest::FindPane(std::string_view pane_id) const {
  for (const PaneDecl& p : panes) {
    if (p.id == pane_id) return &p;
  }
  return nullptr;
}

std::string Manifest::PaneScope(std::string_view pane_id) const {
  const PaneDecl* p = FindPane(pane_id);
  if (p && !p->scope.empty()) return p->scope == "machine" ? "machine" : "terminal";
  for (const plugin::Command& c : plugin.commands) {
    if (c.scope == "machine") return "machine";
  }
  return "terminal";
}

rorara::Result<std::string> resolveExec(const std::string& folder, const std::string& id,
                                const std::string& exec) {
  const std::string q = Quote(id), e = Quote(exec);
  if (exec.empty()) return Errorf("plugin {} names no exec", q);
  std::string p = exec;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.starts_with('/') || (p.size() > 1 && p[1] == ':')) {
    return Errorf("plugin {}: exec {} must be relative to the plugin folder", q, e);
  }
  if (p.find(':') != std::string::npos) return Errorf("plugin {}: exec {} may not contain :", q, e);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return Errorf("plugin {}: exec {} may not contain ..", q, e);
    if (part != "." && !part.empty() && (part.back() == '.' || part.back() == ' ')) {
      return Errorf("plugin {}: exec {} has a part that ends in a dot or a space", q, e);
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string joined = folder;
  for (const std::string& part : parts) joined += "/" + part;
  if (parts.empty() || !inside(folder, joined)) {
    return Errorf("plugin {}: exec {} is outside the plugin folder", q, e);
  }
  ASSIGN_OR_RETURN(std::string real_folder, RealPath(folder));
  rorara::Result<std::string> real = RealPath(joined);
  if (!real.ok()) return Errorf("plugin {}: exec {}: {}", q, e, real.error());
  if (!inside(real_folder, *real)) {
    return Errorf("plugin {}: exec {} resolves outside the plugin folder", q, e);
  }
  struct stat st;
  if (stat(real->c_str(), &st) != 0) {
    return Errorf("plugin {}: exec {}: {}", q, e, PathErrno("stat", *real, errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("plugin {}: exec {} is not a regular file", q, e);
  return *real;
}

rorara::Result<Manifest> LoadManifest(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return PathErrno("lstat", folder, errno);
  if (S_ISLNK(st.st_mode)) {
    return Errorf("plugin folder {} is a symlink; install the plugin as a real folder",
                  Quote(Base(folder)));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("plugin folder {} is not a folder", Quote(Base(folder)));
  const std::string path = folder + "/manifest.json";
  if (lstat(path.c_str(), &st) != 0) return PathErrno("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", "manifest.json");
  rorara::Result<int> fd = openRegular(path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return Errorf("{} is not a regular file: {}", "manifest.json", fd.error());
  std::string raw;
  raw.resize(kMaxManifestBytes + 1);
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = read(*fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(*fd);
      return Errorf("reading {}: {}", "manifest.json", Errno(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(*fd);
  raw.resize(got);
  if (got > kMaxManifestBytes) {
    return Errorf("{} is larger than {} bytes", "manifest.json", kMaxManifestBytes);
  }
  Manifest m;
  extraFields extra;
  if (Error err = json::Decode(raw, m.plugin)) return Errorf("{}: {}", "manifest.json", err);
  if (Error err = json::Decode(raw, extra)) return Errorf("{}: {}", "manifest.json", err);
  RETURN_IF_ERROR(m.plugin.Validate());
  const std::string q = Quote(m.plugin.id);
  if (!ValidPluginID(m.plugin.id)) {
    return Errorf("plugin id {} may only use lower case letters, digits and -, at most 64 "
                  "characters",
                  q);
  }
  if (Base(folder) != m.plugin.id) {
    return Errorf("plugin {} is in folder {}: the folder must be named after the id", q,
                  Quote(Base(folder)));
  }
  RETURN_IF_ERROR(refuseInternal(m.plugin, raw));
  if (extra.timeout_seconds < 0 || extra.timeout_seconds > kMaxTimeoutSeconds) {
    return Errorf("plugin {}: timeout_seconds is {}, which is not between 1 and {}", q,
                  extra.timeout_seconds, kMaxTimeoutSeconds);
  }
  RETURN_IF_ERROR(validatePanes(m.plugin, extra.panes));
  ASSIGN_OR_RETURN(m.folder, RealPath(folder));
  ASSIGN_OR_RETURN(m.exec_path, resolveExec(m.folder, m.plugin.id, extra.exec));
  m.exec = extra.exec;
  m.panes = std::move(extra.panes);
  m.timeout_seconds = extra.timeout_seconds;
  m.raw_hash = Sha256Hex(raw);
  return m;
}

Error Verify(const Manifest& m) {
  struct stat st;
  if (lstat(m.folder.c_str(), &st) != 0) return PathErrno("lstat", m.folder, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("plugin folder {} is no longer a folder", Quote(m.folder));
  ASSIGN_OR_RETURN(std::string now, resolveExec(m.folder, m.plugin.id, m.exec));
  if (now != m.exec_path) {
    return Errorf("exec {} now resolves to {}, not {}", Quote(m.exec), Quote(now), Quote(m.exec_path));
  }
  return {};
}

}  // namespace rorara::plugin::extproc
