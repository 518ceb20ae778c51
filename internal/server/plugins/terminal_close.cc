// The terminal host's side of terminal_close: whether a pane is the caller's own idle
// terminal (ownership, the driver rule, busy), the checked deletion under the pane's input
// lock and the registry's mutex, the caller's retired helpers, and the workspace's terminal
// helper grant.
#include <mutex>

#include "internal/server/panes/pane_drivers.h"
#include "internal/server/plugins/terminal_grants.h"
#include "internal/server/plugins/terminal_host.h"
#include "internal/server/plugins/terminal_retired.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace {

// The driver rule: an empty word when the caller may close the pane.
std::string driverRule(const std::optional<state::PaneDriver>& rec, bool person_marked,
                       const terminal::Caller& c, bool helper_grant) {
  if (rec) {
    if (rec->state == "human") return "handed_over";
    if (rec->state == "agent" && rec->agent_pane == c.pane_id) return "";
    return "not_owner";
  }
  if (helper_grant && !person_marked) return "";
  return "handed_over";
}

}  // namespace

std::string terminalHost::ownTerminal(const terminal::Caller& c, const std::string& pane_id,
                                      std::optional<state::Pane>* out) {
  if (pane_id.empty() || c.workspace_id.empty()) return "unknown";
  state::Store& store = *srv_.store();
  std::optional<state::Pane> p = store.GetPane(pane_id);
  if (!p) return srv_.retired().lookup(c.pane_id, pane_id) ? "already" : "unknown";
  auto [ws, has_ws] = store.WorkspaceIDForPane(pane_id);
  if (!has_ws || ws != c.workspace_id) return "unknown";
  if (p->kind != state::kKindTerminal) return "not_terminal";
  if (p->opened_by.empty() || p->opened_by != c.pane_id) return "not_owner";
  auto [tab, has_tab] = store.TabIDForPane(pane_id);
  auto [caller_tab, has_caller_tab] = store.TabIDForPane(c.pane_id);
  if (!has_tab || !has_caller_tab || tab != caller_tab) return "not_owner";
  if (out) *out = std::move(p);
  return "";
}

bool terminalHost::closeBusy(const std::string& pane_id) {
  std::shared_ptr<term::Session> s = srv_.session(pane_id);
  if (!s || !s->Running()) return false;
  if (srv_.isKeptOnExit(pane_id)) return true;
  Result<bool> busy = s->Busy();
  return !busy.ok() || *busy;
}

std::string terminalHost::closeCheck(const terminal::Caller& c, const std::string& pane_id,
                                     std::optional<state::Pane>* out) {
  if (std::string word = ownTerminal(c, pane_id, out); !word.empty()) return word;
  PaneDrivers::FreeView v = srv_.drivers().grantFreeOf(pane_id);
  const bool grant = !v.record && !terminalGrantFor(srv_, c.workspace_id).empty();
  if (std::string word = driverRule(v.record, v.person_marked, c, grant); !word.empty()) {
    return word;
  }
  if (closeBusy(pane_id)) return "busy";
  return "";
}

std::pair<terminal::Pane, std::string> terminalHost::CloseCheck(const terminal::Caller& c,
                                                                const std::string& pane_id) {
  std::optional<state::Pane> p;
  if (std::string word = closeCheck(c, pane_id, &p); !word.empty()) return {{}, word};
  return {view(*p, c), ""};
}

bool terminalHost::OwnFinished(const terminal::Caller& c, const std::string& pane_id) {
  if (!ownTerminal(c, pane_id, nullptr).empty()) return false;
  PaneDrivers::FreeView v = srv_.drivers().grantFreeOf(pane_id);
  return !v.record && !v.person_marked && !closeBusy(pane_id);
}

Result<std::string> terminalHost::Close(const terminal::Caller& c, const std::string& pane_id) {
  auto ticket = srv_.nativeAdmission().background(Context::Background());
  if (!ticket.ok()) return ticket.error();
  struct Leave {
    NativeAdmission::Leave fn;
    ~Leave() {
      if (fn) fn();
    }
  } leave{std::move(ticket).value()};

  Result<std::string> word = [&]() -> Result<std::string> {
    // No typing reaches the pane between the busy check and the deletion, and two closes of
    // one pane run one after the other.
    std::shared_ptr<std::mutex> input = srv_.drivers().paneLock(pane_id);
    std::lock_guard typing(*input);
    if (std::string w = closeCheck(c, pane_id, nullptr); !w.empty()) return w;
    const bool has_grant = !terminalGrantFor(srv_, c.workspace_id).empty();
    return srv_.drivers().underLock([&](const PaneDrivers::Locked& reg) -> Result<std::string> {
      if (std::string w = driverRule(reg.driverOf(pane_id), reg.personMarked(pane_id), c,
                                     has_grant);
          !w.empty()) {
        return w;
      }
      if (Error err = srv_.store()->DeletePane(pane_id)) {
        if (!Is(err, state::ErrNotFound)) return err;
        return std::string(srv_.retired().lookup(c.pane_id, pane_id) ? "already" : "unknown");
      }
      return std::string();
    });
  }();
  if (!word.ok() || !word->empty()) return word;
  srv_.closeSession(pane_id);
  srv_.broadcastState();
  return std::string();
}

std::optional<terminal::Retired> terminalHost::Retired(const terminal::Caller& c,
                                                       const std::string& pane_id) {
  if (pane_id.empty() || c.pane_id.empty()) return std::nullopt;
  std::optional<retiredHelper> r = srv_.retired().lookup(c.pane_id, pane_id);
  if (!r) return std::nullopt;
  return terminal::Retired{.pane_id = r->pane_id,
                           .owner = r->owner,
                           .title = r->title,
                           .output = r->output,
                           .exit_code = r->exit_code,
                           .retired_at = r->at};
}

std::string terminalHost::TerminalGrant(const terminal::Caller& c) {
  return terminalGrantFor(srv_, c.workspace_id);
}

}  // namespace rorara::server
