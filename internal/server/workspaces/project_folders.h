// Where a new workspace folder (a clone or a new project) may be made: the projects folder,
// the scope rule for connections without the terminal or machine scope, the keep-out rule
// for the daemon's state folder, and the registry of running clones that keeps nested
// folders apart and at most four clones running.
//
// Locking: `cloneRuns::mu_` guards its fields; `admit` runs under it and takes the store's
// mutex, so the order is `cloneRuns::mu_`, then the store's.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/control/control_table.h"

namespace rorara::plugin::audit {
class Log;
}  // namespace rorara::plugin::audit

namespace rorara::state {
class Store;
}  // namespace rorara::state

namespace rorara::server {

inline constexpr int kMaxClones = 4;

// "the daemon is shutting down", coded conflict.
const Error& errCloneShuttingDown();

// "windows" and "darwin" compare regardless of case; other platforms exactly.
bool pathsOverlap(std::string_view a, std::string_view b, std::string_view platform);
bool strictlyInside(std::string_view inner, std::string_view outer, std::string_view platform);

// The folder with every link of its longest existing leading part resolved.
std::string cloneKey(const std::string& folder);

// The machine setting when set, else "<home>/projects"; empty without a home folder.
std::string projectsRoot(const state::Store& store, const std::string& home);

// Nothing, or the forbidden refusal of a connection without the terminal or machine scope
// that names a folder other than one directly inside the projects folder.
Error checkProjectFolderScope(const ScopeSet& scopes, const std::string& projects_root,
                              const std::string& folder, std::string_view what);

// Nothing, or the refusal of a folder that overlaps the state folder (the folder of
// state_path). With containing false a folder that contains the state folder is allowed.
Error overlapsStateFolder(const std::string& state_path, std::string_view label,
                          const std::string& folder, bool containing);

// The sentence that refuses a new project's folder name, or "".
std::string projectFolderNameError(std::string_view name);
// The last element of a raw path, trailing slashes and backslashes removed.
std::string lastPathElement(std::string_view raw);

// The id of the workspace named name whose folder is dir, or "": a creation whose save
// failed leaves its record standing in memory, and callers must tell that apart.
std::string standingWorkspace(const state::Store& store, const std::string& dir,
                              const std::string& name);

// The folder rules of a setting or request folder: length, control and format characters,
// surrounding spaces, then absolute and cleaned. The label names the field in each refusal.
Result<std::string> normalizeAbsFolder(std::string_view label, std::string_view raw);

// The running clones.
class cloneRuns {
 public:
  using Release = std::function<void()>;
  struct Started {
    Context ctx;
    Release release;
  };

  std::optional<std::string> overlapping(const std::string& key) const;
  // Registers a clone into key unless the registry is stopped, a running clone overlaps it,
  // four run already or admit (given the running count) refuses.
  Result<Started> start(const std::string& key, const std::function<Error(int)>& admit);
  // Refuses new clones, cancels the running ones and waits until each has released.
  void stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::optional<Context> ctx_;
  bool stopped_ = false;
  int running_ = 0;
  std::multiset<std::string> folders_;
};

// What the Server keeps for workspace folders: the clone registry and the audit log of the
// session plug-in, which records every clone.
struct WorkspaceFolders {
  cloneRuns clones;
  std::shared_ptr<plugin::audit::Log> session_audit;  // null without a state folder
};

}  // namespace rorara::server
