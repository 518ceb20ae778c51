// Pieces the terminal tools share: the pane fields of a card, the handover request of a pane
// the caller does not drive, the refusal of a host's typing error, and the JSON answer.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/plugin/terminal/terminal.h"

namespace rorara::plugin::terminal {

// "Pane", "Directory" and "Command" ("shell" for none).
std::vector<Field> paneFields(const terminal::Pane& pane);

// The grant that moves a pane to the caller: "transfer" from another agent, "reclaim" from
// the person, "grant" when it is free.
GrantRequest handover(const Caller& c, const terminal::Pane& pane, const DriverRecord& rec);

// The host's refusal to type, as a sentence the agent can act on; other errors unchanged.
Error sendRefusal(const Error& host_error);

// The driver record names the caller: it drives the pane, or the person holds it after it.
inline bool recordedForCaller(const DriverRecord& rec, const Caller& c) {
  return rec.state != "free" && !rec.state.empty() && rec.agent_pane == c.pane_id;
}

template <class T>
rorara::Result<CallResult> jsonResult(const T& value) {
  auto text = json::Encode(value);
  if (!text.ok()) return Errorf("render the answer: {}", text.error());
  return CallResult{.text = *std::move(text)};
}

}  // namespace rorara::plugin::terminal
