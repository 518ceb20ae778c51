// pane.restart of a terminal pane: a new shell process in the pane's pseudo-terminal
// session, or a new session when none is left, under the terminal lifecycle lock. The open
// output streams of the pane are closed so that their clients reconnect to the new output.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/server/panes/pane_stream.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/session.h"

namespace rorara::server {

Result<state::Pane> Server::restartTerminalPane(const std::string& pane_id) {
  std::vector<std::shared_ptr<PaneConn>> streams;
  Result<state::Pane> out = Errorf("no pane {}: {}", pane_id, state::ErrNotFound);
  {
    std::lock_guard lifecycle(terminal_lifecycle_mu_);
    {
      std::lock_guard lock(mu_);
      if (closing_) return Errorf("daemon is closing: {}", state::ErrInvalidState);
    }
    auto pane = store_->GetPane(pane_id);
    if (!pane) return out;
    std::shared_ptr<term::Session> s = session(pane_id);
    if (s && s->Running()) {
      return Errorf("pane {} is still running: {}", pane_id, state::ErrInvalidState);
    }
    store_->SetPaneRunning(pane_id);
    // Typing a stored secret into the new shell is armed by the plug-in host (seam).
    if (s) {
      if (pane->cols > 0 && pane->rows > 0) {
        (void)s->Resize(static_cast<uint16_t>(std::clamp<int64_t>(pane->cols, 1, 65535)),
                        static_cast<uint16_t>(std::clamp<int64_t>(pane->rows, 1, 65535)));
      }
      if (Error err = s->Restart()) {
        store_->SetPaneExited(pane_id, -1);
        return Errorf("restart pane {}: {}", pane_id, err);
      }
      syncPaneProcess(pane_id, *s);
    } else {
      term::Config cfg;
      cfg.command = store_->PaneCommand(pane_id);
      cfg.cwd = pane->cwd;
      cfg.cols = static_cast<uint16_t>(std::clamp<int64_t>(pane->cols, 0, 65535));
      cfg.rows = static_cast<uint16_t>(std::clamp<int64_t>(pane->rows, 0, 65535));
      auto started = spawnSessionAdmitted(pane_id, std::move(cfg));
      if (!started.ok()) {
        store_->SetPaneExited(pane_id, -1);
        return started.error();
      }
    }
    streams = takeTerminalStreams(pane_id);
    auto now = store_->GetPane(pane_id);
    out = now ? *now : *pane;
  }
  for (const auto& c : streams) c->closeConn();
  return out;
}

}  // namespace rorara::server
