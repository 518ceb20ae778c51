// Steering: a message added to the turn that is running, through "turn/steer".
#include <fmt/format.h>

#include <thread>

#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/event.h"
#include "internal/base/context.h"

namespace rorara::agent::codex {
namespace {

constexpr std::chrono::seconds kSteerBudget{30};

// Whether the app server's refusal proves it did not take the message in.
bool steerNotDelivered(const Error& err) {
  const RPCError* e = AsRPCError(err);
  if (!e) return false;
  if (e->code == -32601) return true;
  if (e->code != -32600) return false;
  if (e->message == "no active turn to steer") return true;
  constexpr std::string_view kPrefix = "expected active turn id `";
  std::string_view m = e->message;
  if (m.substr(0, kPrefix.size()) != kPrefix || m.size() <= kPrefix.size() || m.back() != '`') {
    return false;
  }
  std::string_view middle = m.substr(kPrefix.size(), m.size() - kPrefix.size() - 1);
  return middle.find("` but found `") != std::string_view::npos;
}

}  // namespace

Error CodexSession::Steer(const UserMessage& msg) { return steer(kSteerBudget, msg); }

Error CodexSession::steer(std::chrono::nanoseconds budget, const UserMessage& msg) {
  std::unique_lock control = beginControl();
  if (capacityBusy()) return ErrSteerNotDelivered;
  if (writes_dead_) return ErrSessionClosed;
  const std::string thread = SessionID();
  if (thread.empty()) return ErrSessionClosed;
  const std::string turn = currentTurn();
  if (turn.empty() || !steer_supported_) return ErrSteerNotDelivered;

  TurnSteerParams p;
  p.threadId = thread;
  p.expectedTurnId = turn;
  p.input.push_back(UserInput{"text", msg.text, "", "", ""});
  std::vector<ImageMeta> shown;
  for (const Image& img : msg.images) {
    if (img.data.empty()) continue;
    p.input.push_back(imageInput(img));
    shown.push_back(ImageMeta{.media_type = img.media_type, .bytes = static_cast<int64_t>(img.data.size())});
  }
  {
    std::lock_guard lock(parser_mu_);
    if (parser_->steer_prefix.empty()) {
      Result<std::string> inst = NewInstanceText();
      if (!inst.ok()) return Errorf("{}: {}", ErrSteerNotDelivered, inst.error());
      parser_->steer_prefix = "kevro-steer-" + *inst + "-";
    }
    p.clientUserMessageId = parser_->steer_prefix + std::to_string(++parser_->steer_issued);
  }
  Context ctx = Context::Background().WithTimeout(budget);
  Guard guard = [&control]() -> Result<std::function<void()>> {
    return std::function<void()>([&control] {
      if (control.owns_lock()) control.unlock();
    });
  };
  TurnSteerResult result;
  Error err = tr_->CallJSON(ctx, "turn/steer", p, &result, guard);
  ctx.Cancel();
  if (control.owns_lock()) control.unlock();
  if (err) {
    if (steerNotDelivered(err)) return Errorf("{}: {}", ErrSteerNotDelivered, err.text());
    return Errorf("{}: Codex did not confirm steering; the message was not resent: {}",
                  ErrSteerOutcomeUnknown, err.text());
  }
  if (result.turnId != turn) {
    return Errorf("{}: Codex did not confirm the expected turn; the message was not resent",
                  ErrSteerOutcomeUnknown);
  }
  Event ev;
  ev.type = "message.user";
  ev.at = nowMS();
  ev.message_id = p.clientUserMessageId;
  ev.text = msg.text;
  ev.ref = msg.ref;
  ev.origin = msg.origin;
  ev.steered = true;
  ev.images = std::move(shown);
  emitFromCaller(std::move(ev));
  return {};
}

void CodexSession::emitFromCaller(Event ev) {
  {
    std::unique_lock lock(emit_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (chans_off_) return;
      if (events_->TrySend(ev)) return;
    }
  }
  // The queue is full or a waiting sender holds it: the caller may be the very task that
  // drains it, so the event waits on a task of its own.
  std::thread([self = shared_from_this(), ev = std::move(ev)]() mutable {
    self->emit(std::move(ev));
  }).detach();
}

}  // namespace rorara::agent::codex
