// Requests answered by a control connection's reader instead of a lane. Each returns whether
// it answered the frame; *stop is set when queueing the answer failed, which ends the
// connection.
#pragma once

#include "internal/server/control/control_frames.h"

namespace rorara::server {

class ControlConnection;

// The MCP shim and browser-bridge types, served on the loopback listener only.
bool AnswerLoopbackOnly(ControlConnection& conn, ControlRequest& req, bool* stop);
// pair.mint, answered from a task of its own.
void AnswerPairMint(ControlConnection& conn, ControlRequest& req);
// A device revoking its own certificate; true when the connection must end.
bool AnswerSelfRevoke(ControlConnection& conn, ControlRequest& req);
// ping, state.get, machine.info and the other reader-side types.
bool AnswerOnReader(ControlConnection& conn, ControlRequest& req, bool* stop);

// The machine.info answer's transport word for a remote address.
std::string ClassifyTransport(bool tls, bool native, std::string_view remote_addr);

}  // namespace rorara::server
