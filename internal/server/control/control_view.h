// The state as one connection sees it: shaped by its protocol version, the pane kinds it
// can draw and its scopes, with this machine's facts filled in.
#pragma once

#include <string>

#include "internal/server/control/control_table.h"

namespace rorara::state {
struct State;
}

namespace rorara::server {

class ControlHost;

// Works on a copy: the snapshot passed in is left as it is.
state::State StateForProtocol(ControlHost& host, int protocol, bool plugin_panes, bool artifacts,
                              const state::State& snapshot, const ScopeSet& scopes);

// {"type":"event","event":"state.changed","state":...} and a line feed.
std::string StateChangedFrame(const state::State& shaped);

}  // namespace rorara::server
