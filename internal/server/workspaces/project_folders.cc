#include "internal/server/workspaces/project_folders.h"

#include <limits.h>
#include <stdlib.h>
#include <unicode/uchar.h>

#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/server/control/control_frames.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

const Error& errCloneShuttingDown() {
  static const Error err = Coded("conflict", "the daemon is shutting down");
  return err;
}

namespace {

std::string CaseFor(std::string_view s, std::string_view platform) {
  if (platform == "windows" || platform == "darwin") return ToLower(s);
  return std::string(s);
}

// a is b, or lies below it.
bool Below(std::string_view a, std::string_view b) {
  std::string_view outer = b;
  if (outer.ends_with('/') || outer.ends_with('\\')) outer.remove_suffix(1);
  return a.size() > outer.size() && a.starts_with(outer) &&
         (a[outer.size()] == '/' || a[outer.size()] == '\\');
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr std::string_view kReservedBase[] = {"CON", "PRN", "AUX", "NUL"};

bool ReservedName(std::string_view upper_stem) {
  for (std::string_view r : kReservedBase) {
    if (upper_stem == r) return true;
  }
  if (upper_stem.size() == 4 && (upper_stem.starts_with("COM") || upper_stem.starts_with("LPT"))) {
    return upper_stem[3] >= '1' && upper_stem[3] <= '9';
  }
  return false;
}

}  // namespace

bool pathsOverlap(std::string_view a, std::string_view b, std::string_view platform) {
  std::string x = CaseFor(a, platform), y = CaseFor(b, platform);
  return x == y || Below(y, x) || Below(x, y);
}

bool strictlyInside(std::string_view inner, std::string_view outer, std::string_view platform) {
  return Below(CaseFor(inner, platform), CaseFor(outer, platform));
}

std::string cloneKey(const std::string& folder) {
  std::string head = fsutil::CleanPath(folder);
  std::vector<std::string> rest;
  for (;;) {
    if (auto real = RealPath(head)) {
      std::string key = *real;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        key += key.ends_with('/') ? *it : "/" + *it;
      }
      return key;
    }
    std::string parent = fsutil::ParentPath(head);
    if (parent == head) return folder;
    rest.push_back(head.substr(head.rfind('/') + 1));
    head = parent;
  }
}

std::string projectsRoot(const state::Store& store, const std::string& home) {
  state::Settings settings = store.GetSettings();
  if (!settings.projects_root.empty()) return settings.projects_root;
  if (home.empty()) return "";
  std::string_view h = home;
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  return std::string(h) + "/projects";
}

Error checkProjectFolderScope(const ScopeSet& scopes, const std::string& projects_root,
                              const std::string& folder, std::string_view what) {
  if (scopes.has(kScopeTerminal) || scopes.has(kScopeMachine)) return {};
  std::string clean = fsutil::CleanPath(folder);
  std::string name = clean.substr(clean.rfind('/') + 1);
  if (!projects_root.empty() && !name.empty() && name.front() != '.' &&
      ToLower(cloneKey(fsutil::ParentPath(clean))) == ToLower(cloneKey(projects_root))) {
    return {};
  }
  return Coded("forbidden",
               fmt::format("{} outside the projects folder needs the terminal scope: without it, "
                           "use a folder directly inside {} whose name does not start with a dot",
                           what, projects_root));
}

Error overlapsStateFolder(const std::string& state_path, std::string_view label,
                          const std::string& folder, bool containing) {
  if (state_path.empty()) return {};
  std::string state_key = cloneKey(fsutil::ParentPath(fsutil::CleanPath(state_path)));
  std::string key = cloneKey(folder);
  bool refused = pathsOverlap(state_key, key, "linux") &&
                 (containing || !strictlyInside(state_key, key, "linux"));
  if (!refused) return {};
  return BadRequest(
      fmt::format("{} {} overlaps the daemon's state folder {}; pick a folder outside it", label,
                  folder, state_key));
}

std::string lastPathElement(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) raw.remove_suffix(1);
  size_t at = raw.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? raw : raw.substr(at + 1));
}

std::string projectFolderNameError(std::string_view name) {
  if (name.empty()) return "the project needs a name";
  if (TrimSpace(name).size() != name.size()) {
    return "the project name must not start or end with spaces";
  }
  size_t runes = 0;
  for (size_t i = 0; i < name.size();) {
    i += DecodeRune(name.substr(i)).size;
    ++runes;
  }
  if (runes > 100) return fmt::format("the project name is longer than {} characters", 100);
  if (name.front() == '.') return "the project name must not start with a dot";
  if (name.back() == '.') return "the project name must not end with a dot";
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) {
    return "the project name must not contain any of < > : \" / \\ | ? *";
  }
  // Project folders travel to the fleet's other machines, so names Windows keeps for its
  // devices are refused here too.
  if (ReservedName(UpperASCII(name.substr(0, name.find('.'))))) {
    return fmt::format("{} is a name Windows keeps for itself", name);
  }
  return "";
}

std::string standingWorkspace(const state::Store& store, const std::string& dir,
                              const std::string& name) {
  state::StateSnapshot snap = store.SnapshotRev();
  for (const auto& w : snap.state.workspaces) {
    if (!w.cwd.empty() && fsutil::CleanPath(w.cwd) == dir && w.name == name) return w.id;
  }
  return "";
}

Result<std::string> normalizeAbsFolder(std::string_view label, std::string_view raw) {
  if (raw.size() > 1024) return Errorf("{} is too long", label);
  for (size_t i = 0; i < raw.size();) {
    DecodedRune d = DecodeRune(raw.substr(i));
    i += d.size;
    char32_t r = d.rune;
    int8_t type = u_charType(static_cast<UChar32>(r));
    if (r < 32 || (r >= 127 && r <= 159) || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
        type == U_PARAGRAPH_SEPARATOR) {
      return Errorf("{} must not contain control characters", label);
    }
  }
  if (TrimSpace(raw).size() != raw.size())
    return Errorf("{} must not start or end with spaces", label);
  if (raw.empty() || raw.front() != '/') return Errorf("{} must be an absolute path", label);
  return fsutil::CleanPath(raw);
}

std::optional<std::string> cloneRuns::overlapping(const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const std::string& f : folders_) {
    if (pathsOverlap(f, key, "windows")) return f;
  }
  return std::nullopt;
}

Result<cloneRuns::Started> cloneRuns::start(const std::string& key,
                                            const std::function<Error(int)>& admit) {
  std::lock_guard lock(mu_);
  if (stopped_) return errCloneShuttingDown();
  for (const std::string& f : folders_) {
    if (pathsOverlap(f, key, "windows")) {
      return Coded("conflict", fmt::format("a clone into {} is already running", f));
    }
  }
  if (running_ >= kMaxClones) {
    return Coded("conflict",
                 fmt::format("too many clones running (at most {} at once)", kMaxClones));
  }
  if (admit) RETURN_IF_ERROR(admit(running_));
  if (!ctx_) ctx_ = Context::Background().WithCancel();
  auto it = folders_.insert(key);
  ++running_;
  auto released = std::make_shared<std::once_flag>();
  Release release = [this, it, released] {
    std::call_once(*released, [&] {
      std::lock_guard inner(mu_);
      folders_.erase(it);
      --running_;
      done_.notify_all();
    });
  };
  return Started{*ctx_, std::move(release)};
}

void cloneRuns::stop() {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ctx = ctx_;
  }
  if (ctx) ctx->Cancel();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace rorara::server
