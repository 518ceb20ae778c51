// The running session names its own thread; a rollout still empty is refused by the app
// server, which the caller recognises with IsRolloutNotReady and retries later.
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/codex/wire.h"

namespace rorara::agent::codex {

Error CodexSession::SetThreadName(const Context& ctx, const std::string& session_id,
                                  const std::string& name) {
  if (session_id.empty() || session_id != SessionID()) {
    return NewError("codex: cannot rename a different or unknown thread");
  }
  if (writes_dead_) return ErrSessionClosed;
  Result<std::string> params = json::Encode(ThreadSetNameParams{session_id, name});
  if (!params.ok()) return params.error();
  if (Error err = tr_->callGuarded(ctx, "thread/name/set", *params, nullptr, nullptr)) {
    return Errorf("codex: {}: {}", "thread/name/set", err);
  }
  return {};
}

}  // namespace rorara::agent::codex
