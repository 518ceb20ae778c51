// pane context: the pane.context request of the control reader; calls agent runs.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace rorara::server {

class ControlConnection;
struct ControlRequest;

// "summary" for an empty detail, the detail for "summary" or "full", else bad_request.
Result<std::string> contextDetail(const std::string& detail);
// Answers at once or starts the ask; true when the connection must end.
bool connPaneContext(ControlConnection& conn, ControlRequest& req);

}  // namespace rorara::server
