#include "internal/plugin/terminal/send.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/plugin/context.h"
#include "internal/plugin/errors.h"
#include "internal/plugin/terminal/keys.h"
#include "internal/plugin/terminal/read.h"
#include "internal/plugin/terminal/strip.h"
#include "internal/plugin/terminal/terminal.h"
#include "internal/plugin/terminal/tools.h"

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

rorara::Result<SendArgs> parseSendArgs(std::string_view raw) {
  RawSendArgs in;
  RETURN_IF_ERROR(decodeArgs(raw, in));
  if (in.pane_id.empty()) return Errorf("pane_id is required: {}", ErrBadInput);
  if (in.text.empty() && in.keys.empty()) return errNothingToSendArgs();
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

namespace {

constexpr size_t kCardLineRunes = 80;
constexpr size_t kCardFieldRunes = 200;

std::string cut(std::string_view text, size_t runes) { return std::string(ClipRunes(text, runes)); }

// The text as a card shows it: each line feed written as backslash and n.
std::string shownText(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string joinedKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out.push_back(' ');
    out += k;
  }
  return out;
}

}  // namespace

rorara::Result<CallResult> Plugin::send(const CallContext& ctx, const Caller& c,
                                        std::string_view args) {
  ASSIGN_OR_RETURN(SendArgs a, parseSendArgs(args));
  (void)takeGranted(c, a.pane_id);
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  // The watch is this call's: ending it ends the host's stream.
  Context watch = ctx.ctx().WithCancel();
  auto stream = host_->Watch(watch, c, a.pane_id);
  if (!stream.ok()) {
    watch.Cancel();
    return stream.error();
  }
  // Subscribed before typing, so the echo and everything after it arrive on the stream.
  if (Error err = host_->Send(c, a.pane_id, a.input)) {
    watch.Cancel();
    return sendRefusal(err);
  }
  WaitOutcome out = waitForOutput(
      watch, **stream, a, [&] { return recordedForCaller(host_->Driver(c, a.pane_id), c); });
  SendResult r{.output = RenderOutput(out.bytes, pane.cols > 0 ? static_cast<int>(pane.cols) : 80),
               .matched = out.matched,
               .timed_out = out.timed_out,
               .exited = out.exited,
               .cancelled = out.cancelled};
  watch.Cancel();
  return jsonResult(r);
}

rorara::Result<GrantNeed> Plugin::sendNeedsGrant(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(SendArgs a, parseSendArgs(args));
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  DriverRecord rec = host_->Driver(c, a.pane_id);
  if (rec.agent_pane == c.pane_id && rec.state == "agent") return GrantNeed{.needed = true};
  // The person took this pane from the caller, or the caller handed it over.
  if (rec.agent_pane == c.pane_id && rec.state == "human") return errPersonHolds();
  return GrantNeed{.request = handover(c, pane, rec), .needed = true};
}

rorara::Result<plugin::Preview> Plugin::sendPreview(const Caller& c, std::string_view args) {
  ASSIGN_OR_RETURN(SendArgs a, parseSendArgs(args));
  ASSIGN_OR_RETURN(terminal::Pane pane, reachable(c, a.pane_id));
  const std::string text = shownText(a.text);
  const std::string keys = joinedKeys(a.keys);
  plugin::Preview p;
  p.command_line = "type into " + pane.title + ":";
  if (!text.empty()) p.command_line += " " + cut(text, kCardLineRunes);
  if (!keys.empty()) p.command_line += " keys " + cut(keys, kCardLineRunes);
  p.fields = paneFields(pane);
  if (!text.empty()) p.fields.push_back(Field{"Text", cut(text, kCardFieldRunes)});
  if (!keys.empty()) p.fields.push_back(Field{"Keys", cut(keys, kCardFieldRunes)});
  if (!a.wait_for.empty()) p.fields.push_back(Field{"Wait for", cut(a.wait_for, kCardFieldRunes)});
  return p;
}

}  // namespace rorara::plugin::terminal
