// A Codex pane's title is its thread's name (codex_titles.cc): a rename pushes the title to
// the thread at once; a thread whose rollout is still empty gets it later, by a bounded
// deferred push.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace rorara::state {
struct Pane;
}

namespace rorara::server {

class Server;

// Pushes name to the Codex thread of the pane (through its live session, else a
// short-lived app server); success at once for any other pane. Callers hold the pane's
// rename lock.
Error SyncCodexTitle(Server& srv, const state::Pane& pane, const std::string& name);
// Makes the pane's stored title the pending push of its run and starts it; callers hold
// the pane's rename lock.
void DeferCodexTitle(Server& srv, const state::Pane& pane);
// Forgets the pane's pending push (a newer title was stored in its place).
void ClearCodexTitle(const std::string& pane_id);
// True for the app server's refusal to name a thread whose rollout is still empty.
bool CodexRolloutNotReady(const Error& err);

}  // namespace rorara::server
