// Session tabs and the receipts of the spawns and moves agents asked for: a retried request
// with the same caller and key is answered from its receipt instead of running twice.
#include "internal/base/ids.h"
#include "internal/state/coordination/session_receipts.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::state {

namespace {

const Tab* TabOfPane(const State& s, std::string_view pane_id) {
  for (const Workspace& w : s.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const Pane& p : t.panes) {
        if (p.id == pane_id) return &t;
      }
    }
  }
  return nullptr;
}

bool TabHolds(const Tab& t, std::string_view pane_id) {
  for (const Pane& p : t.panes) {
    if (p.id == pane_id) return true;
  }
  return false;
}

}  // namespace

Result<Tab> Store::CreateSessionTab(const std::string& workspace_id, const std::string& name,
                                    const SessionReceipt& receipt,
                                    const SessionTabCheck& check) {
  return CreateSessionTabUnique(workspace_id, name, -1, receipt, check);
}

// limit below 0: the name is used as given.
Result<Tab> Store::CreateSessionTabUnique(const std::string& workspace_id,
                                          const std::string& name, int limit,
                                          const SessionReceipt& receipt,
                                          const SessionTabCheck& check) {
  std::lock_guard lock(mu_);
  Workspace* w = nullptr;
  for (Workspace& ws : state_.workspaces) {
    if (ws.id == workspace_id) w = &ws;
  }
  if (!w) return Errorf("no workspace {}: {}", workspace_id, ErrNotFound);
  if (check) {
    if (!receipt.caller.empty()) {
      ASSIGN_OR_RETURN(PaneRef caller, paneLocked(receipt.caller));
      if (caller.workspace->id != receipt.source) {
        return Errorf("calling pane changed workspace: {}", ErrInvalidState);
      }
    }
    RETURN_IF_ERROR(check(CloneWorkspace(*w)));
  }
  if (int n = tabCountLocked(); n >= kMaxTabs) return NewTabLimitError(n, kMaxTabs);
  Tab t;
  t.id = newID("t");
  t.name = limit < 0 ? name : UniqueTabName(*w, "", name, limit);
  t.name_source = std::string(kNameAutomatic);
  t.auto_name = false;
  t.session_receipts = {receipt};
  Error err = commitRollbackLocked([&]() -> Error {
    w->tabs.push_back(t);
    return {};
  });
  if (err) return err;
  return t;
}

FoundReceipt Store::FindSessionReceipt(const std::string& operation, const std::string& caller,
                                       const std::string& key) const {
  std::lock_guard lock(mu_);
  for (const Workspace& w : state_.workspaces) {
    for (const Tab& t : w.tabs) {
      for (const SessionReceipt& r : t.session_receipts) {
        if (r.operation != operation || r.caller != caller || r.key != key) continue;
        // A completed spawn whose pane left its tab may be carried out again.
        if (r.operation == "spawn" && r.completed && !TabHolds(t, r.pane_id)) continue;
        FoundReceipt out;
        out.receipt = r;
        out.workspace = CloneWorkspace(w);
        for (const Tab& copy : out.workspace.tabs) {
          if (copy.id == t.id) out.tab = copy;
        }
        out.found = true;
        return out;
      }
    }
  }
  return {};
}

std::pair<SessionReceipt, bool> Store::SpawnReceiptForPane(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Tab* t = TabOfPane(state_, pane_id);
  if (!t) return {SessionReceipt{}, false};
  for (const SessionReceipt& r : t->session_receipts) {
    if (r.operation == "spawn" && r.pane_id == pane_id) return {r, true};
  }
  return {SessionReceipt{}, false};
}

std::pair<int, bool> Store::SessionReceiptCountForPane(const std::string& pane_id) const {
  std::lock_guard lock(mu_);
  const Tab* t = TabOfPane(state_, pane_id);
  if (!t) return {0, false};
  return {static_cast<int>(t->session_receipts.size()), true};
}

Error Store::CompleteSessionSpawn(const std::string& tab_id, const std::string& pane_id) {
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(TabRef ref, tabLocked(tab_id));
  return commitRollbackLocked([&]() -> Error {
    for (SessionReceipt& r : ref.tab->session_receipts) {
      if (r.operation != "spawn") continue;
      r.completed = true;
      r.pane_id = pane_id;
    }
    return {};
  });
}

Error Store::RecordSessionHandoffDelivery(const std::string& pane_id, std::string_view text) {
  std::lock_guard lock(mu_);
  auto ref = paneLocked(pane_id);
  if (!ref.ok()) return {};
  const std::string digest = Sha256Hex(text);
  for (size_t i = 0; i < ref->tab->session_receipts.size(); ++i) {
    const SessionReceipt& r = ref->tab->session_receipts[i];
    if (r.operation != "spawn" || r.pane_id != pane_id || r.handoff_digest != digest ||
        r.handoff_delivered) {
      continue;
    }
    Tab* tab = ref->tab;
    return commitRollbackLocked([&]() -> Error {
      tab->session_receipts[i].handoff_delivered = true;
      return {};
    });
  }
  return {};
}

}  // namespace rorara::state
