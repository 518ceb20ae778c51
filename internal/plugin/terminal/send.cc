#include "internal/plugin/terminal/send.h"

#include <algorithm>

#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/args.h"
#include "internal/plugin/terminal/keys.h"
#include "internal/plugin/terminal/strip.h"

namespace rorara::plugin::terminal {

namespace {

constexpr int64_t kMinIdleMs = 100;
constexpr int64_t kMaxIdleMs = 10000;
constexpr int64_t kMinTimeoutS = 1;
constexpr int64_t kMaxTimeoutS = 120;

struct RawSendArgs {
  std::string pane_id;
  std::string text;
  std::vector<std::string> keys;
  std::optional<bool> enter;
  std::string wait_for;
  std::optional<int64_t> idle_ms;
  std::optional<int64_t> timeout_s;
  static constexpr auto JsonFields() {
    using S = RawSendArgs;
    return std::make_tuple(json::Field("pane_id", &S::pane_id), json::Field("text", &S::text),
                           json::Field("keys", &S::keys), json::Field("enter", &S::enter),
                           json::Field("wait_for", &S::wait_for),
                           json::Field("idle_ms", &S::idle_ms),
                           json::Field("timeout_s", &S::timeout_s));
  }
};

}  // namespace

Result<SendArgs> parseSendArgs(std::string_view raw) {
  RawSendArgs in;
  RETURN_IF_ERROR(decodeArgs(raw, in));
  if (in.pane_id.empty()) return Errorf("pane_id is required: {}", ErrBadInput);
  if (in.text.empty() && in.keys.empty()) return Errorf("give text, keys or both: {}", ErrBadInput);
  if (in.keys.size() > kMaxSendKeys) {
    return Errorf("keys has more than {} entries: {}", kMaxSendKeys, ErrBadInput);
  }
  if (in.text.size() > kMaxSendText) {
    return Errorf("text is longer than {} bytes: {}", kMaxSendText, ErrBadInput);
  }
  if (in.text.find('\0') != std::string::npos) {
    return Errorf("text contains a NUL byte: {}", ErrBadInput);
  }
  SendArgs out;
  if (in.idle_ms) {
    if (*in.idle_ms < kMinIdleMs || *in.idle_ms > kMaxIdleMs) {
      return Errorf("idle_ms must be {} to {}: {}", kMinIdleMs, kMaxIdleMs, ErrBadInput);
    }
    out.idle = std::chrono::milliseconds(*in.idle_ms);
  }
  if (in.timeout_s) {
    if (*in.timeout_s < kMinTimeoutS || *in.timeout_s > kMaxTimeoutS) {
      return Errorf("timeout_s must be {} to {}: {}", kMinTimeoutS, kMaxTimeoutS, ErrBadInput);
    }
    out.timeout = std::chrono::seconds(*in.timeout_s);
  }
  out.input = in.text;
  std::replace(out.input.begin(), out.input.end(), '\n', '\r');
  for (const std::string& key : in.keys) {
    ASSIGN_OR_RETURN(std::string bytes, keyBytes(key));
    out.input += bytes;
  }
  if (in.enter.value_or(!in.text.empty())) out.input.push_back('\r');
  out.pane_id = std::move(in.pane_id);
  out.text = std::move(in.text);
  out.keys = std::move(in.keys);
  out.wait_for = std::move(in.wait_for);
  return out;
}

WaitOutcome waitForOutput(const Context& ctx, Chan<std::string>& stream, const SendArgs& args,
                          const std::function<bool()>& still_driven) {
  using Clock = std::chrono::steady_clock;
  const bool waits_for_text = !args.wait_for.empty();
  Matcher matcher(args.wait_for);
  WaitOutcome out;
  const Clock::time_point deadline = Clock::now() + args.timeout;
  Clock::time_point quiet_at = Clock::now() + args.idle;
  Clock::time_point tick_at = Clock::now() + kDriverTick;
  for (;;) {
    if (ctx.Done()) {
      out.cancelled = true;
      return out;
    }
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      out.timed_out = true;
      return out;
    }
    if (!waits_for_text && now >= quiet_at) return out;
    if (now >= tick_at) {
      if (still_driven && !still_driven()) {
        out.cancelled = true;
        return out;
      }
      tick_at = now + kDriverTick;
    }
    Clock::time_point wake = std::min(deadline, tick_at);
    if (!waits_for_text) wake = std::min(wake, quiet_at);
    std::optional<std::string> chunk = stream.RecvFor(wake - now, ctx.token());
    if (!chunk) {
      if (stream.drained()) {
        out.exited = true;
        return out;
      }
      continue;
    }
    out.bytes += *chunk;
    if (out.bytes.size() > kWaitKeepMax) out.bytes.erase(0, out.bytes.size() - kWaitKeep);
    if (matcher.feed(*chunk)) {
      out.matched = true;
      return out;
    }
    quiet_at = Clock::now() + args.idle;
  }
}

}  // namespace rorara::plugin::terminal
