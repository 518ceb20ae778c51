#include "internal/server/plugins/terminal_host.h"

#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

Error terminalNotFound(const std::string& pane_id) { return terminal::notFound(pane_id); }

std::optional<state::Pane> terminalHost::reachable(const terminal::Caller& c,
                                                   const std::string& pane_id) {
  if (pane_id.empty() || c.workspace_id.empty()) return std::nullopt;
  state::Store& store = *srv_.store();
  std::optional<state::Pane> p = store.GetPane(pane_id);
  if (!p || p->kind != state::kKindTerminal) return std::nullopt;
  auto [ws, found] = store.WorkspaceIDForPane(pane_id);
  if (!found || ws != c.workspace_id) return std::nullopt;
  return p;
}

terminal::Pane terminalHost::view(const state::Pane& p, const terminal::Caller& c) {
  // Without a stored command the pane runs a plain shell, whose command reads as empty;
  // only a keep-open wrapper in its session tells of a command.
  std::string command;
  std::optional<std::string> wrapped = terminal::UnwrapKeepOpen(p.command);
  if (!wrapped && p.command.empty()) {
    if (std::shared_ptr<term::Session> s = srv_.session(p.id)) {
      wrapped = terminal::UnwrapKeepOpen(s->Argv());
    }
  }
  if (wrapped) {
    command = *std::move(wrapped);
  } else {
    for (const std::string& a : p.command) {
      if (!command.empty()) command.push_back(' ');
      command += a;
    }
  }
  terminal::DriverRecord rec;
  if (p.driver) rec = {p.driver->state, p.driver->agent_pane, p.driver->vendor};
  return terminal::Pane{.id = p.id,
                        .title = p.title,
                        .cwd = p.cwd,
                        .command = std::move(command),
                        .running = p.status == "running",
                        .driver = terminal::DriverWord(rec, c.pane_id),
                        .cols = p.cols};
}

std::vector<terminal::Pane> terminalHost::Panes(const terminal::Caller& c) {
  std::vector<terminal::Pane> out;
  if (c.workspace_id.empty()) return out;
  state::StateSnapshot snap = srv_.store()->SnapshotRev();
  for (const state::Workspace& w : snap.state.workspaces) {
    if (w.id != c.workspace_id) continue;
    for (const state::Tab& t : w.tabs) {
      for (const state::Pane& p : t.panes) {
        if (p.kind == state::kKindTerminal) out.push_back(view(p, c));
      }
    }
  }
  return out;
}

std::optional<terminal::Pane> terminalHost::Pane(const terminal::Caller& c,
                                                 const std::string& pane_id) {
  std::optional<state::Pane> p = reachable(c, pane_id);
  if (!p) return std::nullopt;
  return view(*p, c);
}

terminal::DriverRecord terminalHost::Driver(const terminal::Caller&, const std::string& pane_id) {
  std::optional<state::Pane> p = srv_.store()->GetPane(pane_id);
  if (!p || !p->driver) return {.state = "free"};
  if (p->driver->state == "agent" || p->driver->state == "human") {
    return {p->driver->state, p->driver->agent_pane, p->driver->vendor};
  }
  return {.state = "free"};
}

}  // namespace rorara::server
