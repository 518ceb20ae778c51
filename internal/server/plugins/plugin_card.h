// One raised approval card: what the pane shows, what the person saw and the card's
// late-answer state. Apart from the table (plugin_cards.h), which holds cards by pointer,
// so that the table's users need not see the stored card record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/server/plugins/plugin_answer.h"
#include "internal/state/agent/agent.h"

namespace rorara {
template <typename T>
class Chan;
}

namespace rorara::server {

class AgentRun;
class OneShot;

// The answer queue of a new card: capacity 1 (see `answer`).
std::shared_ptr<Chan<pluginCallAnswer>> newAnswerQueue();

// One raised card.
struct pendingPluginCall {
  membershipRef origin;
  std::string request_id;  // "pc-N"
  int64_t seq = 0;
  std::string pane_id;
  state::PendingPluginCall card;  // what the pane shows
  std::string caller_plugin;
  std::string caller_tool;
  std::string args;  // a private copy of the call's argument bytes
  std::string reason;
  std::string run_id;
  std::string kind;  // "call" or "unlock"
  std::vector<std::string> decisions;
  std::string needs_scope;
  std::string also_needs_scope;
  std::string target_machine;
  std::string print;  // what the person saw, with the call's origin: a repeat must match it
  std::string restore_print;  // the same without the reason and at generation 0
  bool has_record = false;    // it has a record in the approvals file
  bool restored = false;      // brought back from the approvals file at start-up
  std::string args_sum;       // a restored card's argument fingerprint (the bytes are not kept)
  bool withdraw_on_detach = false;
  // Guarded by the table's mutex.
  bool detached = false;
  std::optional<pluginCallAnswer> late;
  bool late_done = false;
  Context expiry;  // cancelled to stop the expiry of a handled late answer
  bool expiry_armed = false;

  std::shared_ptr<AgentRun> raised_by;  // the run that raised it
  std::shared_ptr<OneShot> settled;     // only detachable cards have one
  std::function<void(const std::shared_ptr<pendingPluginCall>&, const pluginCallAnswer&)> on_late;
  std::function<void(const std::shared_ptr<pendingPluginCall>&)> on_cancel;
  std::function<void(const std::string& decision)> on_end;
  // Capacity 1: the answering side never blocks, and a timer that fires as the answer
  // arrives still finds it.
  std::shared_ptr<Chan<pluginCallAnswer>> answer = newAnswerQueue();
  // What the waiting call sleeps on, holding no thread: the call's context with the detach
  // limit, cancelled by the table once it has queued an answer.
  Context wake;
};

}  // namespace rorara::server
