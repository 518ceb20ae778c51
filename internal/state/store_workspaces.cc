#include <algorithm>

#include "internal/base/log.h"
#include "internal/fsutil/paths.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/statefile.h"
#include "internal/state/store.h"

namespace rorara::state {

using fsutil::CleanPath;

std::string Store::workspaceOwningCwdLocked(std::string_view cwd,
                                            std::string_view leave_out) const {
  if (cwd.empty()) return "";
  std::string clean = CleanPath(cwd);
  for (const Workspace& w : state_.workspaces) {
    if (w.id == leave_out || w.cwd.empty()) continue;
    if (CleanPath(w.cwd) == clean) return w.name;
  }
  return "";
}

// Stamps a shared project field as changed on this machine, when the workspace is shared
// and the machine's id is known. The fleet layer owns the stamps' meaning.
void Store::stampLocalFieldLocked(Workspace& w, std::string_view field) {
  if (!w.project || self_.empty()) return;
  int64_t at = nowMs();
  auto& stamp = w.project->fields[std::string(field)];
  if (at <= stamp.updated_at) at = stamp.updated_at + 1;
  stamp = ProjectStamp{at, self_};
  ++w.project->rev;
  w.project->updated_at = at;
}

Result<Workspace> Store::CreateWorkspace(const std::string& name, const std::string& cwd) {
  std::lock_guard lock(mu_);
  if (int n = workspaceCountLocked(); n >= kMaxWorkspaces) {
    return NewWorkspaceLimitError(n, kMaxWorkspaces);
  }
  if (std::string owner = workspaceOwningCwdLocked(cwd, ""); !owner.empty()) {
    return Errorf("already added as {}: {}", owner, ErrInvalidState);
  }
  Workspace w;
  w.id = newID("w");
  w.name = name;
  w.cwd = cwd;
  state_.workspaces.push_back(w);
  // A failed save keeps the workspace: the caller gets both.
  if (Error err = commitLocked()) return err;
  return w;
}

Error Store::CheckWorkspaceCreate(const std::string& cwd, int pending) const {
  std::lock_guard lock(mu_);
  int n = workspaceCountLocked();
  if (pending + n >= kMaxWorkspaces) return NewWorkspaceLimitError(pending + n, kMaxWorkspaces);
  if (std::string owner = workspaceOwningCwdLocked(cwd, ""); !owner.empty()) {
    return Errorf("already added as {}: {}", owner, ErrInvalidState);
  }
  return {};
}

Error Store::RenameWorkspace(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(id));
  if (w->system) {
    return Errorf("the machine tasks workspace cannot be renamed: {}", ErrBadRequest);
  }
  if (w->name != name) {
    w->name = name;
    stampLocalFieldLocked(*w, "name");
  }
  return commitLocked();
}

Result<bool> Store::SetWorkspaceIconPath(const std::string& id, const std::string& path) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(id));
  if (w->icon_path == path) return false;
  w->icon_path = path;
  if (Error err = commitLocked()) return err;
  return true;
}

Result<bool> Store::SetWorkspaceNeedsGPU(const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(id));
  if (w->needs_gpu == on) return false;
  w->needs_gpu = on;
  stampLocalFieldLocked(*w, "needs_gpu");
  if (Error err = commitLocked()) return err;
  return true;
}

namespace {
// The same value changes nothing, unless a shared project lacks a stamp for the field.
bool NeedsStamp(const Workspace& w, std::string_view field) {
  return w.project && !w.project->fields.count(std::string(field));
}
}  // namespace

// A switch of a shared project's workspace: setting the same value changes nothing unless the
// project still lacks this machine's stamp for the field.
Result<bool> Store::setWorkspaceProjectSwitch(const std::string& id, bool Workspace::*field,
                                              std::string_view key, bool on) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(id));
  if ((*w).*field == on) {
    if (!NeedsStamp(*w, key) || self_.empty()) return false;
  }
  (*w).*field = on;
  stampLocalFieldLocked(*w, key);
  if (Error err = commitLocked()) return err;
  return true;
}

Result<bool> Store::SetWorkspaceArtifactsNoUpload(const std::string& id, bool on) {
  return setWorkspaceProjectSwitch(id, &Workspace::artifacts_no_upload, "artifacts_no_upload", on);
}

Result<bool> Store::SetWorkspaceNeedsWindowsChrome(const std::string& id, bool on) {
  return setWorkspaceProjectSwitch(id, &Workspace::needs_windows_chrome, "needs_windows_chrome",
                                   on);
}

bool Store::SetWorkspaceFolderMissing(const std::string& id, bool missing) {
  std::lock_guard lock(mu_);
  auto w = workspaceLocked(id);
  if (!w.ok() || (*w)->folder_missing == missing) return false;
  (*w)->folder_missing = missing;
  ++rev_;  // a live flag: the last folder check, never saved for itself
  return true;
}

Error Store::UpdateWorkspaceCwd(const std::string& id, const std::string& cwd) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(id));
  if (std::string owner = workspaceOwningCwdLocked(cwd, id); !owner.empty()) {
    return Errorf("already added as {}: {}", owner, ErrInvalidState);
  }
  w->cwd = cwd;
  return commitLocked();
}

bool Store::SetWorkspaceGit(const std::string& id, const std::optional<GitInfo>& git) {
  std::lock_guard lock(mu_);
  auto w = workspaceLocked(id);
  if (!w.ok() || (*w)->git == git) return false;
  (*w)->git = git;
  commitOutsideFactLocked("workspace git");
  return true;
}

bool Store::SetWorkspaceOrigin(const std::string& id, const std::string& origin,
                               const std::string& origin_url) {
  std::lock_guard lock(mu_);
  auto w = workspaceLocked(id);
  if (!w.ok() || ((*w)->origin == origin && (*w)->origin_url == origin_url)) return false;
  (*w)->origin = origin;
  (*w)->origin_url = origin_url;
  commitOutsideFactLocked("workspace origin");
  return true;
}

std::pair<std::string, bool> Store::WorkspaceIDForPane(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == pane_id) return {w.id, true};
      }
    }
  }
  return {"", false};
}

std::string Store::OriginURLForPane(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == pane_id) return w.origin_url;
      }
    }
  }
  return "";
}

std::vector<std::string> Store::LegacyStatuslineCwds() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const LegacyStatusline& l : legacy_statusline_) {
    if (std::find(out.begin(), out.end(), l.cwd) == out.end()) out.push_back(l.cwd);
  }
  return out;
}

Error Store::ClearLegacyStatusline(const std::vector<std::string>& cleaned) {
  std::lock_guard lock(mu_);
  if (legacy_statusline_.empty()) return {};
  std::erase_if(legacy_statusline_, [&](const LegacyStatusline& l) {
    return std::find(cleaned.begin(), cleaned.end(), l.cwd) != cleaned.end();
  });
  // Clients never see these records: no revision.
  return saveLocked();
}

Result<std::vector<std::string>> Store::DeleteWorkspace(const std::string& id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(id));
  std::vector<std::string> ids;
  std::vector<Pane> removed;
  for (const Tab& t : w->tabs) {
    for (const Pane& p : t.panes) {
      ids.push_back(p.id);
      removed.push_back(p);
    }
  }
  Error err = commitRollbackLocked([&]() -> Error {
    std::erase_if(state_.workspaces, [&](const Workspace& x) { return x.id == id; });
    if (state_.card_queues) {
      std::erase_if(*state_.card_queues, [&](const CardQueue& q) { return q.workspace_id == id; });
    }
    releaseRemovedWorktreesLocked(removed);
    resolveRemovedLocked(std::set<std::string>(ids.begin(), ids.end()), nowMs());
    return {};
  });
  if (err) return err;
  return ids;
}

// ---- The system workspace ------------------------------------------------------------------

Workspace* Store::systemWorkspaceLocked() {
  for (Workspace& w : state_.workspaces) {
    if (w.system) return &w;
  }
  return nullptr;
}

Result<std::pair<Workspace, bool>> Store::EnsureSystemWorkspace(const std::string& name) {
  (void)name;  // the name is always "Machine tasks"
  std::lock_guard lock(mu_);
  if (Workspace* w = systemWorkspaceLocked()) return std::pair{CloneWorkspace(*w), false};
  Workspace w;
  w.id = newID("w");
  w.name = std::string(kSystemWorkspaceName);
  w.system = true;
  state_.workspaces.push_back(w);
  // A failed save leaves the workspace in memory.
  if (Error err = commitLocked()) return err;
  return std::pair{w, true};
}

std::string Store::SystemWorkspaceID() const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    if (w.system) return w.id;
  }
  return "";
}

bool Store::TabInSystemWorkspace(const std::string& tab_id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      if (t.id == tab_id) return w.system;
    }
  }
  return false;
}

void Store::closeEmptySystemTabLocked(Workspace& w, std::string_view tab_id) {
  if (!w.system) return;
  std::erase_if(w.tabs, [&](const Tab& t) { return t.id == tab_id && t.panes.empty(); });
}

void Store::dropEmptySystemWorkspaceLocked(std::string_view workspace_id) {
  std::erase_if(state_.workspaces, [&](const Workspace& w) {
    return w.id == workspace_id && w.system && w.tabs.empty();
  });
}

}  // namespace rorara::state
