#include <algorithm>

#include "internal/base/text.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

bool IsPlaceholderTabName(std::string_view name) {
  return name == "agent" || name == "New agent session";
}

std::string ValidSource(std::string_view s) {
  if (s == kNamePerson || s == kNameAutomatic || s == kNameUnknown) return std::string(s);
  return std::string(kNameUnknown);
}

// The comparison key of a tab name: white-space runs become one space, case is ignored.
std::string TabNameKey(std::string_view name) {
  std::string joined;
  bool pending_space = false;
  size_t i = 0;
  while (i < name.size()) {
    DecodedRune r = DecodeRune(name.substr(i));
    size_t n = r.size > 0 ? r.size : 1;
    if (IsSpace(r.rune)) {
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined += ' ';
      pending_space = false;
      joined.append(name.substr(i, n));
    }
    i += n;
  }
  return ToLower(joined);
}

std::string TrimRightSpaceTab(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string CutTabName(std::string_view name, int limit) {
  if (limit > 0 && RuneCount(name) > static_cast<size_t>(limit)) {
    return TrimRightSpaceTab(std::string(ClipRunes(name, limit)));
  }
  return std::string(name);
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string UniqueTabName(const Workspace& w, std::string_view ignore_tab, std::string_view name,
                          int limit) {
  std::set<std::string> taken;
  for (const Tab& t : w.tabs) {
    if (!ignore_tab.empty() && t.id == ignore_tab) continue;
    taken.insert(TabNameKey(t.name));
  }
  std::string base = CutTabName(name, limit);
  if (!taken.count(TabNameKey(base))) return base;
  for (int k = 2;; ++k) {
    std::string suffix = fmt::format(" ({})", k);
    int room = limit > 0 ? std::max(1, limit - static_cast<int>(suffix.size())) : 0;
    std::string candidate = TrimRightSpaceTab(CutTabName(name, room)) + suffix;
    if (!taken.count(TabNameKey(candidate))) return candidate;
  }
}

// ---- Pane moves ----------------------------------------------------------------------------

PaneMembershipInfo Store::PaneMembership(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == pane_id) return {w.id, t.id, t.membership_generation, true};
      }
    }
  }
  return {};
}

Result<PaneMove> Store::MovePaneToTab(const std::string& pane_id, const std::string& tab_id,
                                      const MoveCheck& check) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef src, paneLocked(pane_id));
  ASSIGN_OR_RETURN(TabRef dst, tabLocked(tab_id));
  if (src.tab == dst.tab) {
    return Errorf("the pane is already in tab {}: {}", tab_id, ErrBadRequest);
  }
  if (src.workspace == dst.workspace) {
    if (src.workspace->system) {
      return Errorf("a pane of the system workspace does not move: {}", ErrBadRequest);
    }
  } else {
    return Errorf("a pane moves only between tabs of one workspace: {}", ErrBadRequest);
  }
  if (check) RETURN_IF_ERROR(check(Tab(*src.tab), Tab(*dst.tab)));
  PaneMove move{pane_id, src.tab->id, dst.tab->id, false};
  Error err = commitRollbackLocked([&]() -> Error {
    dst.tab->panes.push_back(ClonePane(*src.pane));
    ++dst.tab->membership_generation;
    // Pointers into the source tab stay valid: only the destination's list grew.
    std::erase_if(src.tab->panes, [&](const Pane& p) { return p.id == pane_id; });
    if (!src.tab->panes.empty()) {
      ++src.tab->membership_generation;
    } else {
      std::string gone = src.tab->id;
      std::erase_if(src.workspace->tabs, [&](const Tab& t) { return t.id == gone; });
      move.source_removed = true;
    }
    return {};
  });
  if (err) return err;
  return move;
}

// ---- Tabs ----------------------------------------------------------------------------------

Result<Tab> Store::CreateTab(const std::string& workspace_id, const std::string& name) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, workspaceLocked(workspace_id));
  if (int n = tabCountLocked(); n >= kMaxTabs) return NewTabLimitError(n, kMaxTabs);
  Tab t;
  t.id = newID("t");
  t.name = name;
  t.auto_name = IsPlaceholderTabName(name);
  w->tabs.push_back(t);
  // A failed save keeps the tab in memory.
  if (Error err = commitLocked()) return err;
  return t;
}

Error Store::RenameTab(const std::string& tab_id, const std::string& name) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(TabRef ref, tabLocked(tab_id));
  ref.tab->name = name;
  ref.tab->auto_name = false;
  ref.tab->name_source = std::string(kNamePerson);
  return commitLocked();
}

bool Store::SetTabAutoNameForPane(const std::string& pane_id, const std::string& name) {
  std::lock_guard lock(mu_);
  auto ref = paneLocked(pane_id);
  if (!ref.ok() || ref->pane->kind != kKindAgent || !ref->tab->auto_name || name.empty()) {
    return false;
  }
  ref->tab->name = UniqueTabName(*ref->workspace, ref->tab->id, name, kMaxAutoTabNameRunes);
  ref->tab->auto_name = false;
  ref->tab->name_source = std::string(kNameAutomatic);
  (void)commitLocked();  // the name stays even when the save fails
  return true;
}

std::pair<TabNaming, bool> Store::TabNamingForPane(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == pane_id) return {TabNaming{t.name, ValidSource(t.name_source), false}, true};
      }
    }
  }
  return {TabNaming{}, false};
}

Result<TabNaming> Store::SetTabAutomaticNameForPane(const std::string& pane_id,
                                                    const std::string& name, int limit) {
  if (TrimSpace(name).empty()) return Errorf("empty tab name: {}", ErrInvalidState);
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(PaneRef ref, paneLocked(pane_id));
  std::string source = ValidSource(ref.tab->name_source);
  if (source != kNameAutomatic) return TabNaming{ref.tab->name, source, false};
  std::string unique = UniqueTabName(*ref.workspace, ref.tab->id, name, limit);
  if (unique == ref.tab->name && !ref.tab->auto_name) {
    return TabNaming{unique, std::string(kNameAutomatic), false};
  }
  std::string tab_id = ref.tab->id;
  RETURN_IF_ERROR(commitRollbackLocked([&]() -> Error {
    ref.tab->name = unique;
    ref.tab->auto_name = false;
    return {};
  }));
  return TabNaming{unique, std::string(kNameAutomatic), true};
}

Result<std::vector<std::string>> Store::DeleteTab(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  return deleteTabLocked(tab_id, "", 0, nullptr);
}

Result<std::vector<std::string>> Store::DeleteTabIf(const std::string& tab_id,
                                                    const TabCheck& check) {
  std::lock_guard lock(mu_);
  return deleteTabLocked(tab_id, "", 0, check);
}

Result<std::vector<std::string>> Store::DeleteTabIfMembership(const std::string& tab_id,
                                                              const std::string& workspace_id,
                                                              uint64_t generation,
                                                              const TabCheck& check) {
  std::lock_guard lock(mu_);
  return deleteTabLocked(tab_id, workspace_id, generation, check);
}

Result<std::vector<std::string>> Store::deleteTabLocked(const std::string& tab_id,
                                                        const std::string& workspace_id,
                                                        uint64_t generation,
                                                        const TabCheck& check) {
  ASSIGN_OR_RETURN(TabRef ref, tabLocked(tab_id));
  if (!workspace_id.empty() &&
      (ref.workspace->id != workspace_id || ref.tab->membership_generation != generation)) {
    return ErrMembershipChanged;
  }
  if (check) RETURN_IF_ERROR(check(Tab(*ref.tab)));
  std::vector<std::string> ids;
  std::vector<Pane> removed = ref.tab->panes;
  for (const Pane& p : removed) ids.push_back(p.id);
  std::string ws_id = ref.workspace->id;
  RETURN_IF_ERROR(commitRollbackLocked([&]() -> Error {
    std::erase_if(ref.workspace->tabs, [&](const Tab& t) { return t.id == tab_id; });
    dropEmptySystemWorkspaceLocked(ws_id);
    releaseRemovedWorktreesLocked(removed);
    resolveRemovedLocked(std::set<std::string>(ids.begin(), ids.end()), nowMs());
    return {};
  }));
  return ids;
}

Result<std::string> Store::TabCwd(const std::string& tab_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(TabRef ref, const_cast<Store*>(this)->tabLocked(tab_id));
  return ref.workspace->cwd.empty() ? home_ : ref.workspace->cwd;
}

Result<std::string> Store::WorkspaceFolder(const std::string& workspace_id) const {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(Workspace * w, const_cast<Store*>(this)->workspaceLocked(workspace_id));
  return w->cwd.empty() ? home_ : w->cwd;
}

}  // namespace rorara::state
