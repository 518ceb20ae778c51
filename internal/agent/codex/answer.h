// What a server request gets back, apart from the transport (transport.h) so that the
// session's header can name its request steps without the transport's machinery.
#pragma once

#include <functional>
#include <optional>

#include "internal/agent/codex/wire.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {

// The answer to one server request: an error, else the result (empty: "result":{}).
struct Answer {
  json::Raw result;
  std::optional<RPCError> error;
  std::function<void()> after;  // runs on the request's task once the response is written
};
using AnswerStep = std::function<Answer()>;

}  // namespace rorara::agent::codex
