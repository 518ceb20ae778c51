// workspace.create with clone: the checks at once, then git's clone in a task of its own,
// followed by workspace.clone events and audit lines; the workspace is added when git is
// done, and the folders made for the clone (the target and its missing parents) are removed
// again when git fails.
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/paths.h"
#include "internal/git/clone.h"
#include "internal/plugin/audit/audit.h"
#include "internal/remoteurl/remoteurl.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/server.h"
#include "internal/server/workspaces/project_folders.h"
#include "internal/server/workspaces/workspace_create.h"
#include "internal/state/model.h"
#include "internal/state/store.h"
#include "internal/textguard/textguard.h"

namespace rorara::server {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kCloneErrorRunes = 300;

struct cloneParams {
  std::string url;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("url", &cloneParams::url));
  }
};

struct cloneStarted {
  std::string clone_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("clone_id", &cloneStarted::clone_id));
  }
};

// The folders a clone made for its target: the target itself when it was made, and the
// missing parents, deepest first.
struct madeFolders {
  bool target = false;
  std::vector<std::string> parents;
};

struct cloneJob {
  std::string id;
  std::string name;
  std::string url;
  std::string dir;
  madeFolders made;
};

// The address as rebuilt from its checked parts.
std::string Rebuilt(const remoteurl::Parts& p) {
  if (p.scheme == remoteurl::kSCP) return p.user + "@" + p.host + ":" + p.path;
  std::string out = p.scheme + "://";
  if (!p.user.empty()) out += p.user + "@";
  out += p.host;
  if (!p.port.empty()) out += ":" + p.port;
  return out + p.path;
}

void LogCannotRead(const std::string& folder, const Error& err) {
  Logf("kevro: clone: cwd {} cannot be read: {}", folder, err);
}

// Whether the folder exists and is empty; absent is not an error (it will be made).
Result<bool> cloneTarget(const std::string& state_path, const std::string& folder) {
  if (fsutil::ParentPath(folder) == folder) {
    return BadRequest("cwd must be a folder below the root of the drive");
  }
  RETURN_IF_ERROR(overlapsStateFolder(state_path, "cwd", folder, true));
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    LogCannotRead(folder, PathErrno("lstat", folder, errno));
    return BadRequest(fmt::format("cwd {}: the folder cannot be read", folder));
  }
  if (!S_ISDIR(st.st_mode))
    return BadRequest(fmt::format("cwd {} exists and is not a folder", folder));
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) {
    LogCannotRead(folder, Errorf("{}", ec.message()));
    return BadRequest(fmt::format("cwd {}: the folder cannot be read", folder));
  }
  if (it != stdfs::directory_iterator()) {
    return BadRequest(fmt::format(
        "{} already exists and is not empty; pick a new or empty folder to clone into", folder));
  }
  return true;
}

// Removes the folders of a clone that did not become a workspace: the target with all git
// left in it, then each parent it made while the parent is empty. A folder that stood before
// the clone is never touched, nor a made parent that something else has been put in since.
void removeMade(const std::string& folder, const madeFolders& made, const std::string& id) {
  if (made.target) {
    std::error_code ec;
    stdfs::remove_all(folder, ec);
    if (ec) {
      Logf("kevro: clone {}: the folder {} cannot be removed: {}", id, folder, ec.message());
      return;
    }
  }
  for (const std::string& parent : made.parents) {
    if (::rmdir(parent.c_str()) != 0) {
      if (errno != ENOTEMPTY && errno != EEXIST) {
        Logf("kevro: clone {}: the folder {} cannot be removed: {}", id, parent,
             PathErrno("rmdir", parent, errno));
      }
      return;
    }
  }
}

// Creates the missing parents, each one recorded as it is made (one that appears meanwhile
// belongs to someone else), and, unless it existed, the folder. On failure nothing made is
// left.
Result<madeFolders> prepareCloneFolder(const std::string& folder, bool existed,
                                       const std::string& id) {
  std::vector<std::string> missing;
  for (std::string p = fsutil::ParentPath(folder);; p = fsutil::ParentPath(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (fsutil::ParentPath(p) == p) break;
  }
  madeFolders made;
  auto fail = [&](const std::string& path, int err) -> Result<madeFolders> {
    removeMade(folder, made, id);
    return Coded("invalid_state", fmt::format("the folder {} cannot be created: {}", path,
                                              PathErrno("mkdir", path, err)));
  };
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0) {
      made.parents.insert(made.parents.begin(), *it);
    } else if (errno != EEXIST) {
      return fail(*it, errno);
    }
  }
  if (existed) return made;
  if (::mkdir(folder.c_str(), 0755) != 0) return fail(folder, errno);
  made.target = true;
  return made;
}

// The connections that hear of clones: protocol 2 or above, holding workspace or machine.
bool HearsClones(const ControlConn& c) {
  const auto* conn = dynamic_cast<const ControlConnection*>(&c);
  if (!conn) return false;
  const ScopeSet& s = conn->admission().scopes;
  return s.has(kScopeWorkspace) || s.has(kScopeMachine);
}

std::string JSONString(std::string_view text) {
  json::Writer w;
  w.String(text);
  return w.Take();
}

void broadcastClone(Server& srv, const std::string& id, std::string_view state,
                    std::string_view extra_key = {}, const std::string& extra = {}) {
  const std::string id_json = JSONString(id), state_json = JSONString(state);
  const std::string extra_json = JSONString(extra);
  std::vector<std::pair<std::string_view, std::string_view>> fields = {{"clone_id", id_json},
                                                                       {"state", state_json}};
  if (!extra_key.empty()) fields.emplace_back(extra_key, extra_json);
  srv.broadcastWhere(2, HearsClones, EventFrame("workspace.clone", fields));
}

Error cloneAudit(Server& srv, const std::string& id, std::string summary,
                 std::optional<int64_t> exit) {
  const auto& log = srv.workspaceFolders().session_audit;
  if (!log) return Coded("not_found", fmt::format("no plugin {}", Quote("session")));
  plugin::audit::Line line;
  line.event = "workspace_clone";
  line.plugin = "session";
  line.run = id;
  line.initiator = "human";
  line.summary = std::move(summary);
  line.exit = exit;
  if (Error err = log->Append(line)) {
    Logf("kevro: workspace clone: the audit line cannot be written: {}", err);
    return Coded("conflict",
                 fmt::format("plugin audit log cannot be written: {}: {}", log->Path(), err));
  }
  return {};
}

Result<std::string> finishClone(Server& srv, const Error& run_err, const cloneJob& job) {
  if (run_err) {
    removeMade(job.dir, job.made, job.id);
    return run_err;
  }
  auto ws = srv.store()->CreateWorkspace(job.name, job.dir);
  std::string ws_id;
  if (ws.ok()) {
    ws_id = ws->id;
  } else if (std::string standing = standingWorkspace(*srv.store(), job.dir, job.name);
             !standing.empty()) {
    // The record was added but the state file could not be written: the workspace stands,
    // and the next save writes it.
    Logf("kevro: clone {}: the state file cannot be written: {}", job.id, ws.error());
    ws_id = standing;
  } else {
    return Errorf("the project was cloned into {}, but the workspace could not be added: {}",
                  job.dir, ws.error());
  }
  (void)cloneAudit(srv, job.id, fmt::format("cloned {} into {}", job.url, job.dir), 0);
  srv.gitRefreshWorkspace(ws_id);
  srv.broadcastState();
  return ws_id;
}

void runWorkspaceClone(Server& srv, Context ctx, cloneRuns::Release release, cloneJob job) {
  broadcastClone(srv, job.id, "running");
  Error run_err = git::Clone(ctx, job.url, job.dir);
  auto ws_id = finishClone(srv, run_err, job);
  if (!ws_id.ok()) {
    std::string sentence = cloneErrorText(ctx, ws_id.error());
    (void)cloneAudit(srv, job.id,
                     fmt::format("clone of {} into {} failed: {}", job.url, job.dir, sentence), 1);
    broadcastClone(srv, job.id, "failed", "error", sentence);
  } else {
    broadcastClone(srv, job.id, "done", "workspace_id", *ws_id);
  }
  release();
}

}  // namespace

std::string cloneErrorText(const Context& ctx, const Error& err) {
  std::string text;
  if (const git::CommandError* ce = As<git::CommandError>(err)) {
    text = ce->Message;
  } else if (ctx.Done()) {
    text = "the daemon stopped before the clone finished";
  } else {
    text = err.text();
  }
  std::string mapped;
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(std::string_view(text).substr(i));
    if (d.rune == '\t' || d.rune == '\n') {
      mapped.push_back(' ');
    } else if (!textguard::IsControl(d.rune)) {
      mapped.append(text, i, d.size);
    }
    i += d.size;
  }
  std::string out(TrimSpace(mapped));
  static const RE2 kUserInfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/@]*:[^\s/@]*@)");
  RE2::GlobalReplace(&out, kUserInfo, R"(\1)");
  std::vector<size_t> starts;
  for (size_t i = 0; i < out.size(); i += DecodeRune(std::string_view(out).substr(i)).size) {
    starts.push_back(i);
  }
  if (starts.size() > kCloneErrorRunes) {
    out = "…" + out.substr(starts[starts.size() - (kCloneErrorRunes - 1)]);
  }
  if (out.empty()) return "git failed without saying why";
  return out;
}

HandlerResult WorkspaceCloneHandler(ControlHost& host, ControlRequest& req) {
  Server* srv = ServerOf(host);
  if (!srv) return Fail(Errorf("workspace.create with clone needs the daemon"));
  if (req.protocol < 2) return Fail(BadRequest("workspace.create with clone requires protocol 2"));
  cloneParams params;
  if (Error err = json::Decode(req.clone.text, params)) return Fail(MalformedFrameError(err));
  auto parts = remoteurl::Parse(params.url);
  if (!parts.ok()) return Fail(BadRequest(fmt::format("clone.url: {}", parts.error().text())));
  cloneJob job;
  job.name = req.name;
  job.url = Rebuilt(*parts);

  std::string raw_cwd = req.cwd.value_or("");
  if (raw_cwd.empty()) return Fail(BadRequest("cwd is required when cloning"));
  auto dir = normalizeAbsFolder("cwd", raw_cwd);
  if (!dir.ok()) return Fail(BadRequest(dir.error().text()));
  job.dir = *dir;

  state::Store& store = *srv->store();
  if (Error err = checkProjectFolderScope(req.scope_set, projectsRoot(store, host.homeDir()),
                                          job.dir, "a clone")) {
    return Fail(err);
  }
  cloneRuns& runs = srv->workspaceFolders().clones;
  const std::string key = cloneKey(job.dir);
  if (auto running = runs.overlapping(key)) {
    return Fail(Coded("conflict", fmt::format("a clone into {} is already running", *running)));
  }
  auto existed = cloneTarget(srv->options().state_path, job.dir);
  if (!existed.ok()) return Fail(existed.error());
  job.id = "clone-" + plugin::audit::NewRunID();

  auto started =
      runs.start(key, [&](int running) { return store.CheckWorkspaceCreate(job.dir, running); });
  if (!started.ok()) return Fail(started.error());
  auto created = prepareCloneFolder(job.dir, *existed, job.id);
  if (!created.ok()) {
    started->release();
    return Fail(created.error());
  }
  job.made = *std::move(created);
  if (Error err = cloneAudit(*srv, job.id, fmt::format("clone {} into {}", job.url, job.dir),
                             std::nullopt)) {
    removeMade(job.dir, job.made, job.id);
    started->release();
    return Fail(err);
  }
  std::string id = job.id;
  std::thread(runWorkspaceClone, std::ref(*srv), started->ctx, started->release, std::move(job))
      .detach();

  auto answer = json::Encode(cloneStarted{std::move(id)});
  if (!answer.ok()) return Fail(answer.error());
  HandlerResult r;
  r.result = std::move(answer).value();
  return r;
}

}  // namespace rorara::server
