// Typing into a terminal pane and waiting for its answer: the arguments of a send with their
// limits, the bytes they type, and the wait that ends on a text, on quiet output, at a time
// limit, when the process exits or when the pane changes hands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::plugin::terminal {

inline constexpr size_t kMaxSendText = 4096;
inline constexpr size_t kMaxSendKeys = 200;
inline constexpr auto kDefaultIdle = std::chrono::milliseconds(700);
inline constexpr auto kDefaultTimeout = std::chrono::seconds(10);

struct SendArgs {
  std::string pane_id;
  std::string text;
  std::vector<std::string> keys;
  std::string input;  // the bytes to type
  std::string wait_for;
  std::chrono::milliseconds idle = kDefaultIdle;
  std::chrono::milliseconds timeout = kDefaultTimeout;
};
// Every refusal wraps ErrBadInput and comes before anything is typed.
rorara::Result<SendArgs> parseSendArgs(std::string_view raw);

struct SendResult {
  std::string output;
  bool matched = false;
  bool timed_out = false;
  bool exited = false;
  bool cancelled = false;
  RORARA_JSON_RECORD(SendResult);
};

// What arrived during a wait, and how it ended (at most one flag; none when the output went
// quiet).
struct WaitOutcome {
  std::string bytes;
  bool matched = false;
  bool timed_out = false;
  bool exited = false;
  bool cancelled = false;
};

// Output kept for a wait: above kWaitKeepMax bytes it falls back to its last kWaitKeep.
inline constexpr size_t kWaitKeepMax = 2097152;
inline constexpr size_t kWaitKeep = 1048576;
inline constexpr auto kDriverTick = std::chrono::milliseconds(100);

// Waits on the pane's output stream. still_driven is asked every 100 ms and ends the wait
// as cancelled when it answers false. The stream closing ends it as exited, ctx ending as
// cancelled.
WaitOutcome waitForOutput(const Context& ctx, Chan<std::string>& stream, const SendArgs& args,
                          const std::function<bool()>& still_driven);

}  // namespace rorara::plugin::terminal
