#include <algorithm>

#include "internal/base/log.h"
#include "internal/state/model.h"
#include "internal/state/pane_spec.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool ValidPriority(std::string_view p) {
  return p == "urgent" || p == "high" || p == "medium" || p == "low";
}

}  // namespace

Result<Pane> Store::newPaneLocked(const Workspace& w, const PaneSpec& spec) {
  if (w.system && spec.kind != kKindTerminal) {
    return Errorf("the machine tasks workspace runs terminals only: {}", ErrBadRequest);
  }
  if (!spec.priority.empty() && (spec.kind != kKindAgent || !ValidPriority(spec.priority))) {
    return Errorf("a starting priority is urgent, high, medium or low, on an agent pane: {}",
                  ErrBadRequest);
  }
  Pane p;
  p.status = "running";
  p.was_running = true;
  p.cwd = !spec.cwd.empty() ? spec.cwd : !w.cwd.empty() ? w.cwd : home_;
  p.id = newID("p");
  p.last_viewed_at = nowSeconds();
  p.kind = spec.kind;
  p.title = spec.title;
  p.cols = spec.cols;
  p.rows = spec.rows;
  if (spec.agent) p.agent = CloneAgent(*spec.agent);
  p.command = spec.command;
  p.creator_scopes = spec.creator_scopes;
  p.creator_serial = spec.creator_serial;
  if (spec.kind == kKindTerminal) {
    p.opened_by = spec.opened_by;
    p.helper = spec.helper && !spec.opened_by.empty();
  }
  if (!spec.priority.empty()) {
    p.priority = spec.priority;
    p.priority_by = "agent";
  }
  if (spec.kind == kKindArtifact) {
    if (!spec.artifact || spec.artifact->id.empty()) {
      return Errorf("an artifact pane names its artifact: {}", ErrBadRequest);
    }
    p.artifact = PaneArtifact{spec.artifact->id};
    p.was_running = false;
  }
  if (spec.kind == kKindPlugin) {
    p.plugin = spec.plugin;
    p.was_running = false;
  }
  return p;
}

void Store::releaseRemovedWorktreesLocked(const std::vector<Pane>& removed) {
  if (removed.empty()) return;
  for (Workspace& w : state_.workspaces) {
    for (Worktree& wt : w.worktrees) {
      for (const Pane& p : removed) {
        std::erase_if(wt.users, [&](const WorktreeUser& u) { return u.pane_id == p.id; });
        if (wt.owner == p.id) {
          wt.owner.clear();
          if (p.agent && !p.agent->session_id.empty()) {
            wt.owner_vendor = p.agent->vendor;
            wt.owner_session = p.agent->session_id;
          }
        }
      }
    }
  }
}

void Store::attentionEventLocked(Pane& p) {
  bool changed = false;
  if (p.snoozed_until != 0) {
    p.snoozed_until = 0;
    p.settled = false;
    p.settled_at = 0;
    changed = true;
  } else if (p.settled) {
    p.settled_at = nowMs();
    changed = true;
  }
  if (changed) {
    if (Error err = saveLocked()) Logf("kevro: session attention event: {}", err);
  }
}

void Store::endTurnFactsLocked(AgentInfo& a) {
  a.working_since = 0;
  a.working_permission_waits.clear();
  a.source_action_waits.clear();
  a.source_action_overflow = false;
  a.waiting_for.clear();
  a.health.reset();
  a.quiet_tasks.clear();
  a.open_tasks.clear();
  a.background.reset();
}

bool Store::keepaliveEndedLocked(Pane& p, std::string_view reason) {
  auto live = [](const Schedule& s) {
    return s.kind == "keepalive" && s.status != "expired" && s.status != "cancelled" &&
           s.status != "completed";
  };
  auto it = std::find_if(p.schedules.begin(), p.schedules.end(), live);
  if (it == p.schedules.end()) return false;
  it->status = "completed";
  it->reason = std::string(reason);
  it->next_due = 0;
  it->paused_remaining_ms = 0;
  it->awaiting_cache_ttl = false;
  if (p.schedule && p.schedule->id == it->id) p.schedule = *it;
  return true;
}

// Ends a live prompt-cache keepalive of the pane, saving the change.
void Store::endKeepaliveLocked(Pane& p, std::string_view reason) {
  std::vector<Schedule> before = p.schedules;
  Box<Schedule> before_single = p.schedule;
  if (!keepaliveEndedLocked(p, reason)) return;
  if (Error err = saveLocked()) {
    p.schedules = std::move(before);
    p.schedule = std::move(before_single);
    Logf("kevro: pane {}: ending the cache keepalive: {}", p.id, err);
  }
}

Result<Pane> Store::CreatePane(const std::string& tab_id, const PaneSpec& spec) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(TabRef ref, tabLocked(tab_id));
  RETURN_IF_ERROR(checkNewPaneLocked());
  ASSIGN_OR_RETURN(Pane pane, newPaneLocked(*ref.workspace, spec));
  Error err = commitRollbackLocked([&]() -> Error {
    if (spec.await) {
      ASSIGN_OR_RETURN(PaneRef parent, paneLocked(spec.await->parent));
      RETURN_IF_ERROR(linkChildLocked(*parent.pane, *spec.await, pane));
    }
    ref.tab->panes.push_back(pane);
    if (spec.kind == kKindAgent) {
      for (SessionReceipt& r : ref.tab->session_receipts) {
        if (r.operation == "spawn" && !r.completed && r.pane_id.empty()) {
          r.pane_id = pane.id;
          break;
        }
      }
    }
    return {};
  });
  if (err) return err;
  return ClonePane(pane);
}

Error Store::DeletePane(const std::string& id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(id));
  // The note forks and fresh boundaries are not part of the rollback.
  note_forks_.erase(id);
  fresh_boundaries_.erase(id);
  std::string ws_id = ref.workspace->id;
  std::string tab_id = ref.tab->id;
  return commitRollbackLocked([&]() -> Error {
    std::vector<Pane> removed{*ref.pane};
    auto& panes = ref.tab->panes;
    panes.erase(
        std::find_if(panes.begin(), panes.end(), [&](const Pane& p) { return p.id == id; }));
    closeEmptySystemTabLocked(*ref.workspace, tab_id);
    dropEmptySystemWorkspaceLocked(ws_id);
    releaseRemovedWorktreesLocked(removed);
    resolveRemovedLocked({id}, nowMs());
    return {};
  });
}

Result<std::vector<Pane>> Store::DropPluginPanes(
    const std::function<bool(const PanePlugin&)>& decide) {
  std::lock_guard lock(mu_);
  State before = state_;
  uint64_t rev = rev_;
  std::vector<Pane> removed;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      std::erase_if(t.panes, [&](const Pane& p) {
        if (p.kind != kKindPlugin || !p.plugin || !decide(PanePlugin(*p.plugin))) return false;
        removed.push_back(p);
        return true;
      });
    }
  }
  if (removed.empty()) return removed;  // nothing changed: no revision, no save
  releaseRemovedWorktreesLocked(removed);
  std::set<std::string> ids;
  for (const Pane& p : removed) ids.insert(p.id);
  resolveRemovedLocked(ids, nowMs());
  ++rev_;
  if (Error err = saveLocked()) {
    state_ = std::move(before);
    rev_ = rev;
    return err;
  }
  return removed;
}

Error Store::ResizePane(const std::string& id, int64_t cols, int64_t rows) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(id));
  ref.pane->cols = cols;
  ref.pane->rows = rows;
  return commitLocked();
}

Error Store::SetPaneTitle(const std::string& id, const std::string& title,
                          const std::string& automatic_title) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(id));
  if (!title.empty()) {
    ref.pane->title = title;
    ref.pane->title_set = true;
  } else {
    ref.pane->title = automatic_title;
    ref.pane->title_set = false;
  }
  return commitLocked();
}

bool Store::SetPaneAutoTitle(const std::string& id, const std::string& title) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->title_set || p->title == title) return false;
  p->title = title;
  (void)commitLocked();  // the save error is dropped: the title is cosmetic
  return true;
}

void Store::SetPaneShellIntegration(const std::string& id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->shell_integration) return;
  p->shell_integration = true;
  ++rev_;
}

void Store::SetPaneLastSeq(const std::string& id, uint64_t seq) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->last_seq = seq;
  ++rev_;
}

void Store::SetPaneProcess(const std::string& id, int64_t pid,
                           const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->pid = pid;
  p->command_line = argv;
  ++rev_;
}

bool Store::SetPaneLastRun(const std::string& id, const PaneRun& run) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->kind != kKindTerminal) return false;
  p->last_run = LastRun{run.exit_code, run.started_at};
  ++rev_;
  return true;
}

bool Store::SetPaneDriver(const std::string& id, const std::optional<PaneDriver>& driver) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->kind != kKindTerminal) return false;
  p->driver = driver;
  bool by_opener = driver && driver->state == "agent" && driver->agent_pane == p->opened_by;
  bool mark = p->helper && !p->helper_touched && !by_opener;
  if (mark) p->helper_touched = true;
  ++rev_;
  if (mark) {
    if (Error err = saveLocked()) Logf("kevro: save a helper pane's takeover mark: {}", err);
  }
  return true;
}

int Store::ReleaseDriversHeldBy(const std::string& agent_pane_id) {
  std::lock_guard lock(mu_);
  int count = 0;
  bool mark = false;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (!p.driver || p.driver->agent_pane != agent_pane_id) continue;
        p.driver.reset();
        ++count;
        if (p.helper && !p.helper_touched) {
          p.helper_touched = true;
          mark = true;
        }
      }
    }
  }
  if (count > 0) ++rev_;
  if (mark) {
    if (Error err = saveLocked()) Logf("kevro: save a helper pane's takeover mark: {}", err);
  }
  return count;
}

void Store::SetPaneExited(const std::string& id, int64_t exit_code) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->status = "exited";
  p->exit_seen = false;
  if (p->agent) endTurnFactsLocked(*p->agent);
  if (p->parked) {
    p->pid = 0;
    p->was_running = false;
    p->park_stopped = true;
    ++rev_;
    return;
  }
  if (!running_frozen_) {
    attentionEventLocked(*p);
    endKeepaliveLocked(*p, "the session stopped");
  }
  p->exit_code = exit_code;
  p->pid = 0;
  if (!running_frozen_) p->was_running = false;
  ++rev_;
}

void Store::SetPaneUnstarted(const std::string& id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->status = "exited";
  attentionEventLocked(*p);
  p->exit_code.reset();
  p->exit_seen = false;
  p->last_seq = 0;
  p->pid = 0;
  p->command_line.clear();
  if (p->agent) {
    p->agent->turn = "idle";
    endTurnFactsLocked(*p->agent);
  }
  if (!running_frozen_) p->was_running = false;
  ++rev_;
}

void Store::SetPaneRunning(const std::string& id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->status = "running";
  p->exit_code.reset();
  p->exit_seen = false;
  p->last_seq = 0;
  p->pid = 0;
  p->command_line.clear();
  p->was_running = true;
  p->parked = false;
  ++rev_;
}

void Store::SetPaneAutoRestarts(const std::string& id, int64_t count) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->auto_restarts = count;
  p->restart_halted.clear();
  ++rev_;
}

void Store::SetPaneRestartHalted(const std::string& id, const std::string& reason) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->restart_halted = reason;
  ++rev_;
}

bool Store::HaltPaneIfNotRunning(const std::string& id, const std::string& reason) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p || p->status == "running") return false;
  p->restart_halted = reason;
  ++rev_;
  return true;
}

void Store::ClearPaneRestartHalted(const std::string& id) {
  std::lock_guard lock(mu_);
  Pane* p = findPaneLocked(id);
  if (!p) return;
  p->restart_halted.clear();
  ++rev_;
}

bool Store::SetPluginPanesStatus(const std::string& plugin_id, bool running) {
  std::lock_guard lock(mu_);
  std::string want = running ? "running" : "exited";
  bool changed = false;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (p.kind != kKindPlugin || !p.plugin || p.plugin->id != plugin_id) continue;
        if (p.status == want) continue;
        if (!running) attentionEventLocked(p);
        p.status = want;
        p.exit_seen = false;
        changed = true;
      }
    }
  }
  if (changed) ++rev_;
  return changed;
}

std::optional<Pane> Store::GetPane(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(id);
  if (!p) return std::nullopt;
  return ClonePane(*p);
}

std::pair<std::string, bool> Store::TabIDForPane(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == id) return {t.id, true};
      }
    }
  }
  return {"", false};
}

std::vector<std::string> Store::PaneCommand(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(id);
  return p ? p->command : std::vector<std::string>{};
}

Store::Creator Store::PaneCreator(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(id);
  if (!p) return {};
  return Creator{p->creator_scopes, p->creator_serial, true};
}

bool Store::PaneShellIntegration(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Pane* p = findPaneLocked(id);
  return p && p->shell_integration;
}

bool Store::OwesProcesses() const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.was_running) return true;
      }
    }
  }
  return false;
}

void Store::FreezeRunning() {
  std::lock_guard lock(mu_);
  running_frozen_ = true;
}

std::vector<Pane> Store::ResumablePanes() {
  std::lock_guard lock(mu_);
  std::vector<Pane> out;
  for (Workspace& w : state_.workspaces) {
    for (Tab& t : w.tabs) {
      for (Pane& p : t.panes) {
        if (!p.was_running) continue;
        out.push_back(ClonePane(p));
        p.was_running = false;
      }
    }
  }
  return out;
}

void Store::KeepResumeMarks(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (Pane* p = findPaneLocked(id)) p->was_running = true;
  }
}

}  // namespace rorara::state
