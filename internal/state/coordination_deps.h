// The few rules of the agent part that the coordination records lean on: an agent's
// requested assignment change, the normal form of a waiting-for record, and the display form
// of held prompts. (The agent part's own files carry the same declarations; once both are on
// one branch this file and its .cc go, with Store::applyWaitingForLocked.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/state/pane.h"

namespace rorara::state {

// An agent's requested change of its assignment state; its words are checked by the session
// tool before it gets here.
struct AssignmentUpdate {
  std::string state;       // empty leaves the state alone
  std::string next_actor;  // empty: the state's default
  std::string wait_reason;
  std::string assignment;
  int64_t revision = 0;  // 0: none
  std::string scope;     // empty leaves the scope alone
  std::optional<WaitingFor> waiting_for;
  bool clear_waiting_for = false;
};

// The normal form of whom a session waits for: the name trimmed, 1 to 80 characters without
// control or format characters, a user id that is not negative and a hand-off id of at most
// 64 letters, digits, "-" and "_". Absent when it is not valid.
std::optional<WaitingFor> NormalizeWaitingFor(std::string_view name, int64_t lumetra_user_id,
                                              std::string_view handoff_id);

// The display form of held prompts: one queued prompt per held one, showing its display text
// when it has one.
std::vector<QueuedPrompt> QueuedFromHeld(const std::vector<HeldPrompt>& held);

}  // namespace rorara::state
