#include "internal/server/git/git_actions.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/fsutil/paths.h"
#include "internal/git/branches.h"
#include "internal/git/changes.h"
#include "internal/git/diff.h"
#include "internal/git/errors.h"
#include "internal/git/log.h"
#include "internal/git/runner.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr std::string_view kReads[] = {"git.branches", "git.changes", "git.diff", "git.log",
                                       "git.commit.files"};
constexpr std::string_view kActions[] = {"git.fetch", "git.pull", "git.push", "git.switch",
                                         "git.branch.create"};

template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view type) {
  return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

template <typename T>
Result<std::string> Encoded(Result<T> r) {
  if (!r.ok()) return r.error();
  return json::Encode(*r);
}

// The answer of an action: its sentence under "message".
Result<std::string> Sentence(Result<std::string> r) {
  if (!r.ok()) return r.error();
  json::Writer w;
  w.String(*r);
  return "{\"message\":" + w.Take() + "}";
}

Result<std::string> runGitAction(const Context& ctx, const std::string& type,
                                 const gitTarget& target, const gitActionParams& p) {
  if (type == "git.branches") return Encoded(git::Branches(ctx, target.dir));
  if (type == "git.fetch") return Sentence(git::Fetch(ctx, target.dir));
  if (type == "git.pull") return Sentence(git::Pull(ctx, target.dir));
  if (type == "git.push") return Sentence(git::Push(ctx, target.dir));
  if (type == "git.switch") return Sentence(git::Switch(ctx, target.dir, p.Branch));
  if (type == "git.branch.create") return Sentence(git::CreateBranch(ctx, target.dir, p.Name));
  if (type == "git.changes") return Encoded(git::ReadChanges(ctx, target.dir));
  if (type == "git.diff") return Encoded(git::Diff(ctx, target.dir, {p.Path, p.List, p.Commit}));
  if (type == "git.log") return Encoded(git::ReadLog(ctx, target.dir, p.Branch, p.Cursor));
  if (type == "git.commit.files") return Encoded(git::CommitFiles(ctx, target.dir, p.Commit));
  return BadRequest("unknown request type " + type);
}

}  // namespace

const Error& errWorktreeTiedToBranch() {
  static const Error e = Coded("invalid_state", "This worktree is tied to its branch");
  return e;
}

const Error& errTooManyGitAsks() {
  static const Error e =
      Coded("conflict",
            "too many long-running requests (git actions, adapt checks) are outstanding on this "
            "connection");
  return e;
}

const Error& errGitShuttingDown() {
  static const Error e = Coded("conflict", "the daemon is shutting down");
  return e;
}

bool isGitActionType(std::string_view type) { return In(kReads, type) || In(kActions, type); }

bool isGitRead(std::string_view type) { return In(kReads, type); }

Error gitActionError(const Error& err) {
  struct Row {
    const Error* kind;
    const char* code;
    const char* message;
  };
  static const Row rows[] = {
      {&git::ErrNotRepo, "invalid_state", "This folder is not a git checkout"},
      {&git::ErrBadBranch, "bad_request", "That is not a branch name Kevro can use"},
      {&git::ErrBadPath, "bad_request",
       "git.diff takes a path inside the checkout and exactly one of list and commit"},
      {&git::ErrNoChange, "not_found", "That file has no changes to show"},
      {&git::ErrBadRef, "bad_request", "That is not a branch, tag or commit of this repository"},
      {&git::ErrNoCommit, "not_found", "That commit is not in this repository"},
      {&git::ErrBadCursor, "bad_request", "That is not a git.log cursor"},
  };
  for (const Row& r : rows) {
    if (Is(err, *r.kind)) return Coded(r.code, r.message, {}, err);
  }
  if (const git::Refusal* refusal = As<git::Refusal>(err)) {
    return Coded("invalid_state", refusal->Reason, {}, err);
  }
  if (const git::CommandError* ce = As<git::CommandError>(err)) {
    return Coded("conflict", ce->Message,
                 ce->TimedOut ? R"({"reason":"git_timeout"})" : R"({"reason":"git_failed"})", err);
  }
  return err;
}

bool AnswerNow(ControlConnection& conn, int64_t id, const Error& err) {
  Error werr = conn.post(ErrorResponse(id, err));
  return werr && (Is(werr, errControlClosed) || Is(werr, errControlOverflow));
}

std::pair<std::string, bool> workspaceFolder(const state::Store& store, const std::string& id) {
  state::StateSnapshot snap = store.SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.id == id) return {w.cwd, true};
  }
  return {"", false};
}

namespace {

std::string ResolvePath(const std::string& path) {
  std::string cleaned = fsutil::CleanPath(path);
  char buf[PATH_MAX];
  if (::realpath(cleaned.c_str(), buf) == nullptr) return cleaned;
  return fsutil::CleanPath(buf);
}

}  // namespace

std::string worktreeSpelling(const std::string& checkout, const std::string& path) {
  std::string resolved = ResolvePath(path);
  if (checkout.empty()) return resolved;
  std::string base = ResolvePath(checkout);
  if (resolved == base) return fsutil::CleanPath(checkout);
  std::string prefix = base == "/" ? base : base + "/";
  if (resolved.rfind(prefix, 0) != 0) return resolved;
  return fsutil::CleanPath(checkout + "/" + resolved.substr(prefix.size()));
}

std::optional<state::Worktree> recordAt(const state::Store& store, const std::string& workspace_id,
                                        const std::string& checkout, const std::string& folder) {
  state::StateSnapshot snap = store.SnapshotRev();
  const state::Workspace* ws = nullptr;
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.id == workspace_id) ws = &w;
  }
  if (ws == nullptr) return std::nullopt;
  auto live_at = [&](const std::string& path) -> std::optional<state::Worktree> {
    for (const state::Worktree& r : ws->worktrees) {
      if (r.removed_at == 0 && r.path == path) return r;
    }
    return std::nullopt;
  };
  if (auto r = live_at(fsutil::CleanPath(folder))) return r;
  return live_at(worktreeSpelling(checkout, folder));
}

Result<gitTarget> gitActionTarget(const state::Store& store, const ControlRequest& req) {
  if (req.workspace_id.empty() == req.pane_id.empty()) {
    return BadRequest(req.type + " takes exactly one of workspace_id and pane_id");
  }
  const Error no_folder =
      Coded("invalid_state", "This workspace has no folder, so it has no git checkout");
  if (!req.workspace_id.empty()) {
    auto [folder, found] = workspaceFolder(store, req.workspace_id);
    if (!found) return Coded("not_found", "no workspace " + req.workspace_id);
    if (folder.empty()) return no_folder;
    return gitTarget{req.workspace_id, folder, false};
  }
  std::optional<state::Pane> pane = store.GetPane(req.pane_id);
  auto [ws, held] = store.WorkspaceIDForPane(req.pane_id);
  if (!pane || !held) return Coded("not_found", "no pane " + req.pane_id);
  std::string base = workspaceFolder(store, ws).first;
  if (!pane->cwd.empty()) {
    std::optional<state::Worktree> rec = recordAt(store, ws, base, pane->cwd);
    if (rec && rec->removed_at == 0) return gitTarget{ws, rec->path, true};
  }
  if (base.empty()) return no_folder;
  return gitTarget{ws, base, false};
}

bool connGitAction(ControlConnection& conn, ControlRequest& req) {
  auto target = gitActionTarget(*conn.host().store(), req);
  if (!target.ok()) return AnswerNow(conn, req.id, target.error());
  gitActionParams params;
  if (Error err = json::Decode(req.raw, params)) {
    return AnswerNow(conn, req.id, BadRequest("malformed " + req.type + ": " + err.text()));
  }
  if (target->worktree && (req.type == "git.switch" || req.type == "git.branch.create")) {
    return AnswerNow(conn, req.id, errWorktreeTiedToBranch());
  }
  ControlHost* host = &conn.host();
  return runOffLane(conn, req,
                    [type = req.type, t = std::move(target).value(), params = std::move(params),
                     host](const Context& ctx) -> Result<std::string> {
                      Result<std::string> r = runGitAction(ctx, type, t, params);
                      if (!isGitRead(type)) host->gitRefreshWorkspace(t.workspaceID);
                      if (!r.ok()) return gitActionError(r.error());
                      return r;
                    });
}

}  // namespace rorara::server
