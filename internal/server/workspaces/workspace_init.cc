// workspace.create with init: a new, empty project folder, git initialised in it on
// request, added as a workspace, all within the request. A folder made here is removed
// again when git init or the workspace creation fails.
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/fsutil/paths.h"
#include "internal/git/clone.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/project_folders.h"
#include "internal/server/workspaces/workspace_create.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

namespace stdfs = std::filesystem;

struct initParams {
  bool git = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("git", &initParams::git));
  }
};

struct initAnswer {
  state::Workspace workspace;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("workspace", &initAnswer::workspace));
  }
};

bool Present(const json::Raw& v) { return !v.text.empty() && v.text != "null"; }

Error folderExists(const std::string& folder) {
  return Coded("invalid_state",
               fmt::format("{} already exists; pick a name that is not taken in {}", folder,
                           fsutil::ParentPath(folder)));
}

void removeNewProject(const std::string& folder) {
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  if (ec) Logf("kevro: new project: the folder {} cannot be removed: {}", folder, ec.message());
}

Error CannotCreate(const std::string& folder, const Error& err) {
  Logf("kevro: new project: the folder {} cannot be created: {}", folder, err);
  return Coded("invalid_state", fmt::format("the folder {} cannot be created", folder));
}

}  // namespace

HandlerResult WorkspaceInitHandler(ControlHost& host, ControlRequest& req) {
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("workspace.create with init needs the daemon"));
  if (req.protocol < 2) return Fail(BadRequest("workspace.create with init requires protocol 2"));
  if (Present(req.clone) || Present(req.project) || req.system) {
    return Fail(BadRequest("init cannot be combined with clone, project or system"));
  }
  initParams params;
  if (Error err = json::Decode(req.init.text, params)) return Fail(MalformedFrameError(err));
  std::string raw_cwd = req.cwd.value_or("");
  if (raw_cwd.empty()) return Fail(BadRequest("cwd is required for a new project"));
  if (std::string why = projectFolderNameError(lastPathElement(raw_cwd)); !why.empty()) {
    return Fail(BadRequest(why));
  }
  auto cleaned = normalizeAbsFolder("cwd", raw_cwd);
  if (!cleaned.ok()) return Fail(BadRequest(cleaned.error().text()));
  const std::string dir = *cleaned;
  const std::string parent = fsutil::ParentPath(dir);
  if (parent == dir) return Fail(BadRequest("cwd must be a folder below the root of the drive"));
  if (Error err = overlapsStateFolder(srv->options().state_path, "cwd", dir, true)) {
    return Fail(err);
  }
  state::Store& store = *srv->store();
  if (Error err = checkProjectFolderScope(req.scope_set, projectsRoot(store, host.homeDir()), dir,
                                          "a new project")) {
    return Fail(err);
  }
  if (auto running = srv->workspaceFolders().clones.overlapping(cloneKey(dir))) {
    return Fail(Coded("conflict", fmt::format("a clone into {} is already running", *running)));
  }
  if (Error err = store.CheckWorkspaceCreate(dir, 0)) return Fail(err);
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return Fail(folderExists(dir));

  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return Fail(CannotCreate(parent, Errorf("{}", ec.message())));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Fail(folderExists(dir));
    return Fail(CannotCreate(dir, PathErrno("mkdir", dir, errno)));
  }

  if (params.git) {
    if (Error err = git::Init(Context::Background(), dir)) {
      removeNewProject(dir);
      return Fail(
          Coded("invalid_state", fmt::format("git init in {} failed: {}", dir, err.text())));
    }
  }
  auto ws = store.CreateWorkspace(req.name, dir);
  if (!ws.ok()) {
    // A record whose save failed stands in memory: take it back out before the folder goes,
    // so that no workspace is left pointing at a removed folder.
    if (std::string standing = standingWorkspace(store, dir, req.name); !standing.empty()) {
      (void)store.DeleteWorkspace(standing);
    }
    if (standingWorkspace(store, dir, req.name).empty()) removeNewProject(dir);
    return Fail(ws.error());
  }
  host.gitRefreshWorkspace(ws->id);
  auto answer = json::Encode(initAnswer{*ws});
  if (!answer.ok()) return Fail(answer.error());
  HandlerResult r;
  r.result = std::move(answer).value();
  r.changed = true;
  return r;
}

}  // namespace rorara::server
