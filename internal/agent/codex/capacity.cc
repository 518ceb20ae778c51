// Compaction capacity recovery (capacity.h): the watch in the notification intake, the
// system-error hold and its guard, cancellation by control actions, the recovery record and
// its continuation, the held reports, and shutdown.
#include "internal/agent/codex/capacity.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/session.h"
#include "internal/agent/codex/transport.h"
#include "internal/agent/support.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"

namespace rorara::agent::codex {
namespace {

using json::Field;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kCapacityMessage =
    "Error running remote compact task: unexpected status 503 Service Unavailable: Selected "
    "model is at capacity. Please try a different model.";
constexpr char kSystemErrorReport[] = "the codex app server put the thread into a system error state";
constexpr size_t kHeldReports = 8;
constexpr std::chrono::seconds kContinueReadBudget{10};

struct TopIds {
  std::string threadId;
  std::string turnId;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("threadId", &TopIds::threadId), Field("turnId", &TopIds::turnId));
  }
};

struct CapErrorNote {
  std::string turnId;
  TurnError error;
  std::optional<bool> willRetry;
  static constexpr auto JsonFields() {
    using S = CapErrorNote;
    return std::make_tuple(Field("turnId", &S::turnId), Field("error", &S::error),
                           Field("willRetry", &S::willRetry));
  }
};

struct CapItemType {
  std::string type;
  static constexpr auto JsonFields() { return std::make_tuple(Field("type", &CapItemType::type)); }
};
struct CapItemNote {
  std::string turnId;
  CapItemType item;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("turnId", &CapItemNote::turnId), Field("item", &CapItemNote::item));
  }
};

struct CapStatusNote {
  ThreadStatus status;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("status", &CapStatusNote::status));
  }
};

struct ReadParams {
  std::string threadId;
  bool includeTurns = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("threadId", &ReadParams::threadId),
                           Field("includeTurns", &ReadParams::includeTurns));
  }
};
struct CompactParams {
  std::string threadId;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("threadId", &CompactParams::threadId));
  }
};

struct ReadTurn {
  std::string id;
  std::string status;
  std::optional<TurnError> error;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &ReadTurn::id), Field("status", &ReadTurn::status),
                           Field("error", &ReadTurn::error));
  }
};
struct ReadThread {
  std::string id;
  ThreadStatus status;
  std::optional<std::vector<ReadTurn>> turns;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &ReadThread::id), Field("status", &ReadThread::status),
                           Field("turns", &ReadThread::turns));
  }
};
struct ReadResult {
  ReadThread thread;
  std::optional<std::vector<ReadTurn>> turns;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("thread", &ReadResult::thread), Field("turns", &ReadResult::turns));
  }
};

template <class T>
bool DecodeParams(std::string_view params, T& out) {
  return !json::Decode(params.empty() ? std::string_view("null") : params, out);
}

bool CapacityFailureOf(const std::optional<TurnError>& e) { return e && capacityFailure(&*e); }

std::string Encoded(const auto& record) {
  Result<std::string> s = json::Encode(record, json::EncodeOptions{.escape_html = false});
  return s.ok() ? *s : "{}";
}

}  // namespace

bool capacityFailure(const TurnError* err) {
  if (!err || err->codexErrorInfo.text.empty()) return false;
  Result<json::Document> doc = json::Document::Parse(err->codexErrorInfo.text);
  if (!doc.ok()) return false;
  const json::Value info = doc->root();
  if (info.IsString()) return info.String() == "serverOverloaded";
  if (!info.IsObject() || info.size() != 1) return false;
  std::optional<json::Value> http = info.Find("httpConnectionFailed");
  if (!http || !http->IsObject()) return false;
  std::optional<json::Value> code = http->Find("httpStatusCode");
  if (!code || !code->IsNumber() || code->Int().value_or(0) != 503) return false;
  const std::string& m = err->message;
  if (m == kCapacityMessage) return true;
  const std::string prefix = std::string(kCapacityMessage) + ", url: ";
  return m.rfind(prefix, 0) == 0;
}

std::string newCapacityRecoveryID() { return "cr_" + Hex(RandomBytes(12)); }

bool CapacityReadResult::eligible(const std::string& thread, const std::string& turn) const {
  if (thread_id != thread || (status != "systemError" && status != "idle")) return false;
  if (turns.empty()) return true;
  const CapacityReadTurn& last = turns.back();
  if (last.id != turn || last.status != "failed" || !CapacityFailureOf(last.error)) return false;
  for (const CapacityReadTurn& t : turns) {
    if (t.status != "failed" && t.status != "completed" && t.status != "interrupted") return false;
  }
  return true;
}

Result<CapacityReadResult> decodeCapacityRead(std::string_view raw) {
  ReadResult r;
  if (Error err = json::Decode(raw.empty() ? std::string_view("null") : raw, r)) {
    return Errorf("codex: thread/read result: {}", err);
  }
  CapacityReadResult out;
  out.thread_id = r.thread.id;
  out.status = r.thread.status.type;
  const auto& turns = r.thread.turns ? r.thread.turns : r.turns;
  if (turns) {
    for (const ReadTurn& t : *turns) out.turns.push_back({t.id, t.status, t.error});
  }
  return out;
}

// Intake.

std::pair<bool, std::shared_ptr<CapacitySequence>> CodexSession::noteCapacity(
    const std::string& method, std::string_view params) {
  CapacityState& c = *cap_;
  if (!c.supported) {
    noteUnsupportedCapacity(method, params);
    return {false, nullptr};
  }
  TopIds top;
  if (!DecodeParams(params, top) || top.threadId.empty() || top.threadId != SessionID()) {
    return {false, nullptr};
  }
  std::lock_guard lock(c.mu);
  if (c.closed) return {false, nullptr};
  const bool in_flight = c.seq && c.seq->flight;
  if (in_flight && !c.seq->turn.id.empty() && c.seq->turn.id == top.turnId) capacityProgressLocked();
  CapacityTurn& w = in_flight ? c.seq->turn : c.compaction;

  if (method == "error") {
    CapErrorNote n;
    if (!DecodeParams(params, n) || n.turnId.empty() || n.turnId != w.id) return {false, nullptr};
    w.error_seen = true;
    w.error_compaction_open = w.compaction && !w.compacted;
    w.retry_known = n.willRetry.has_value();
    w.will_retry = n.willRetry.value_or(false);
    w.err = n.error;
    if (in_flight) capacityReportLocked(n.error.message, false);
    if (!capacityFailure(&n.error)) {
      w.disabled = true;
      if (w.system_error) {
        capacityReportLocked(kSystemErrorReport, true);
        w.system_error = false;
        w.guard_armed = false;
      }
      if (c.seq) c.seq->ctx.Cancel();
      c.cv.notify_all();
    }
    if (w.guard_armed) w.guard_deadline = SteadyClock::now() + c.guard_wait;
    if (in_flight) {
      capacityProgressLocked();
      retryTurnEndLocked();
      return {true, nullptr};
    }
    return {false, userTurnEndLocked(top.threadId)};
  }
  if (method == "item/started" || method == "item/completed") {
    CapItemNote n;
    if (!DecodeParams(params, n) || n.turnId.empty() || n.turnId != w.id) return {false, nullptr};
    if (n.item.type == "contextCompaction") {
      w.compaction = true;
      w.compacted = method == "item/completed";
    } else if (in_flight) {
      // The thread does new work: this is no compaction retry any more.
      c.seq->ctx.Cancel();
      c.seq.reset();
      c.cv.notify_all();
      return {false, nullptr};
    }
    if (in_flight) capacityProgressLocked();
    return {in_flight, nullptr};
  }
  if (method == "turn/started") {
    TurnNotification n;
    if (!DecodeParams(params, n) || n.turn.id.empty()) return {false, nullptr};
    if (in_flight) {
      if (c.seq->turn.id.empty()) c.seq->turn.id = n.turn.id;
      if (n.turn.id != c.seq->turn.id) {
        c.seq->ctx.Cancel();
        c.seq.reset();
        c.cv.notify_all();
        return {false, nullptr};
      }
      capacityProgressLocked();
      return {true, nullptr};
    }
    if (n.turn.id == c.compaction.id) return {false, nullptr};
    if (c.seq) {
      c.seq->ctx.Cancel();
      c.seq.reset();
      c.cv.notify_all();
    }
    c.compaction.guard_armed = false;
    if (c.compaction.system_error) capacityReportLocked(kSystemErrorReport, true);
    c.compaction = CapacityTurn{};
    c.compaction.id = n.turn.id;
    c.cv.notify_all();
    return {false, nullptr};
  }
  if (method == "turn/completed") {
    TurnNotification n;
    if (!DecodeParams(params, n) || n.turn.id.empty() || n.turn.id != w.id) return {false, nullptr};
    w.terminal = n.turn.status;
    w.terminal_error = n.turn.error;
    if (in_flight) {
      if (n.turn.error &&
          !(w.error_seen && w.err && w.err->message == n.turn.error->message)) {
        capacityReportLocked(n.turn.error->message, false);
      }
      retryTurnEndLocked();
      return {true, nullptr};
    }
    if (!(n.turn.status == "failed" && CapacityFailureOf(n.turn.error)) && w.system_error) {
      capacityReportLocked(kSystemErrorReport, true);
      w.system_error = false;
      w.guard_armed = false;
    }
    return {false, userTurnEndLocked(top.threadId)};
  }
  if (method == "thread/status/changed") {
    CapStatusNote n;
    if (!DecodeParams(params, n)) return {false, nullptr};
    if (in_flight) capacityProgressLocked();
    const std::string& type = n.status.type;
    if (type == "systemError" && !w.id.empty() && (in_flight || (w.compaction && !w.compacted))) {
      w.system_error = true;
      if (!w.guard_armed) armCapacityGuardLocked(w);
      return {true, nullptr};
    }
    if (c.seq && !c.seq->flight && type != "systemError" && type != "idle") {
      c.seq->ctx.Cancel();
      c.seq.reset();
      c.cv.notify_all();
    }
    return {in_flight, nullptr};
  }
  return {false, nullptr};
}

void CodexSession::capacityProgressLocked() {
  CapacitySequence& s = *cap_->seq;
  ++s.observed;
  if (s.turn.guard_armed) s.turn.guard_deadline = SteadyClock::now() + cap_->guard_wait;
  s.progress = true;
  cap_->cv.notify_all();
}

std::shared_ptr<CapacitySequence> CodexSession::userTurnEndLocked(const std::string& thread) {
  CapacityState& c = *cap_;
  CapacityTurn& t = c.compaction;
  if (t.terminal.empty() || !t.error_seen) return nullptr;
  t.guard_armed = false;
  const bool both = CapacityFailureOf(t.terminal_error) && CapacityFailureOf(t.err);
  if (t.error_compaction_open && both) t.system_error = false;
  const bool qualifies = t.terminal == "failed" && t.compaction && !t.compacted &&
                         t.error_compaction_open && t.retry_known && !t.will_retry && both;
  if (!qualifies) {
    t.disabled = true;
    if (t.system_error) {
      capacityReportLocked(kSystemErrorReport, true);
      t.system_error = false;
    }
    return nullptr;
  }
  t.system_error = false;
  if (t.disabled) return nullptr;
  auto seq = std::make_shared<CapacitySequence>();
  seq->ctx = Context::Background().WithCancel();
  seq->failed_turn = t.id;
  seq->recovery = std::make_shared<CapacityRecord>(
      CapacityRecord{newCapacityRecoveryID(), "observing", thread, ""});
  c.seq = seq;
  c.recovery = seq->recovery;
  reportRecoveryLocked();
  t.disabled = true;
  return seq;
}

// The guard.

CapacityTurn* CodexSession::watchedTurnLocked() {
  CapacityState& c = *cap_;
  return c.seq && c.seq->flight ? &c.seq->turn : &c.compaction;
}

void CodexSession::armCapacityGuardLocked(CapacityTurn& t) {
  CapacityState& c = *cap_;
  t.guard_armed = true;
  t.guard_deadline = SteadyClock::now() + c.guard_wait;
  t.guard_gen = ++c.guard_seq;
  const uint64_t gen = t.guard_gen;
  const std::string turn = t.id;
  std::weak_ptr<CodexSession> weak = weak_from_this();
  std::thread([weak, gen, turn] {
    auto self = weak.lock();
    if (!self) return;
    CapacityState& c = *self->cap_;
    std::stop_token done = self->done_.get_token();
    std::unique_lock lock(c.mu);
    while (!c.closed && !done.stop_requested()) {
      CapacityTurn* w = self->watchedTurnLocked();
      if (w->guard_gen != gen || !w->guard_armed) return;
      if (SteadyClock::now() >= w->guard_deadline) {
        if (!self->capacityGuardLocked(turn)) return;
        continue;
      }
      const auto until = w->guard_deadline;
      c.cv.wait_until(lock, done, until, [&] {
        CapacityTurn* now = self->watchedTurnLocked();
        return c.closed || now->guard_gen != gen || !now->guard_armed ||
               now->guard_deadline != until;
      });
    }
  }).detach();
}

bool CodexSession::capacityGuardLocked(const std::string& turn) {
  CapacityState& c = *cap_;
  if (c.closed) return false;
  CapacityTurn& t = *watchedTurnLocked();
  if (t.id != turn || !t.system_error) return false;
  const bool in_flight = c.seq && c.seq->flight;
  const bool classified = t.error_compaction_open && t.error_seen && CapacityFailureOf(t.err);
  if (classified && t.retry_known && t.will_retry && t.terminal.empty()) {
    t.guard_deadline = SteadyClock::now() + c.guard_wait;
    return true;  // the app server retries by itself
  }
  t.system_error = false;
  t.guard_armed = false;
  t.disabled = true;
  if (c.seq && !classified) {
    c.seq->ctx.Cancel();
    c.cv.notify_all();
  }
  if (!writes_dead_) {
    if (!classified) {
      capacityReportLocked(kSystemErrorReport, true);
    } else if (in_flight) {
      capacityReportLocked(
          "Codex has not confirmed that compaction ended. Waiting for live-state confirmation.",
          false);
    } else {
      capacityReportLocked(
          "Codex did not confirm that the failed compaction ended. Automatic recovery stopped.",
          false);
    }
  }
  return false;
}

// Control.

std::unique_lock<std::mutex> CodexSession::beginControl() {
  cancelCapacity();
  return std::unique_lock(control_mu_);
}

bool CodexSession::capacityBusy() {
  std::lock_guard lock(cap_->mu);
  return cap_->seq && cap_->seq->flight;
}

void CodexSession::cancelCapacity() {
  CapacityState& c = *cap_;
  std::lock_guard lock(c.mu);
  cancelRecoveryLocked();
  if (!c.seq) return;
  c.compaction.disabled = true;
  CapacitySequence& s = *c.seq;
  if (!s.cancelled) {
    s.cancelled = true;
    capacityReportLocked(s.flight ? "Automatic compaction retries cancelled. Waiting for Codex to "
                                    "confirm that compaction ended."
                                  : "Context compaction recovery cancelled.",
                         false);
  }
  s.ctx.Cancel();
  if (!s.flight) c.seq.reset();
  c.cv.notify_all();
}

// Records and reports.

void CodexSession::reportRecoveryLocked() {
  CapacityState& c = *cap_;
  if (c.closed) return;
  Event ev;
  ev.type = "capacity.recovery";
  ev.at = nowMS();
  if (c.recovery) ev.capacity_recovery = CapacityRecovery{c.recovery->id, c.recovery->state};
  emit(std::move(ev));
}

void CodexSession::cancelRecoveryLocked() {
  CapacityState& c = *cap_;
  if (!c.recovery || (c.recovery->state != "observing" && c.recovery->state != "eligible")) return;
  c.recovery->state = "cancelled";
  reportRecoveryLocked();
}

void CodexSession::endRecoveryLocked(const std::shared_ptr<CapacitySequence>& seq) {
  CapacityState& c = *cap_;
  if (!seq->recovery || c.recovery != seq->recovery || c.recovery->state != "observing") return;
  c.recovery.reset();
  reportRecoveryLocked();
}

void CodexSession::capacityReportLocked(const std::string& message, bool fatal,
                                        const std::string& recovery_id) {
  Event ev;
  ev.type = "session.error";
  ev.at = nowMS();
  ev.message = message;
  ev.fatal = fatal;
  ev.capacity_recovery_id = recovery_id;
  capacityReportEventLocked(std::move(ev));
}

void CodexSession::capacityReportEventLocked(Event ev) {
  CapacityState& c = *cap_;
  if (c.closed) return;
  if (c.holds == 0) {
    emit(std::move(ev));
    return;
  }
  if (c.reports.size() >= kHeldReports) {
    auto drop = c.reports.begin();
    for (auto it = c.reports.begin(); it != c.reports.end(); ++it) {
      if (!it->fatal.value_or(false)) {
        drop = it;
        break;
      }
    }
    c.reports.erase(drop);
  }
  c.reports.push_back(std::move(ev));
}

std::function<void()> CodexSession::HoldControlReports() {
  {
    std::lock_guard lock(cap_->mu);
    ++cap_->holds;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<CodexSession> weak = weak_from_this();
  return [weak, once] {
    if (once->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    CapacityState& c = *self->cap_;
    std::lock_guard lock(c.mu);
    if (--c.holds > 0) return;
    std::vector<Event> held;
    held.swap(c.reports);
    if (c.closed) return;
    for (Event& ev : held) self->emit(std::move(ev));
  };
}

void CodexSession::noteUnsupportedCapacity(const std::string& method, std::string_view params) {
  if (method != "turn/completed") return;
  TurnNotification n;
  if (!DecodeParams(params, n) || n.threadId.empty() || n.threadId != SessionID() ||
      n.turn.id.empty() || n.turn.status != "failed" || !CapacityFailureOf(n.turn.error)) {
    return;
  }
  CapacityState& c = *cap_;
  std::lock_guard lock(c.mu);
  if (c.closed || (c.recovery && c.recovery->turn == n.turn.id)) return;
  c.recovery = std::make_shared<CapacityRecord>(
      CapacityRecord{newCapacityRecoveryID(), "unsupported", n.threadId, n.turn.id});
  reportRecoveryLocked();
}

void CodexSession::shutdownCapacity() {
  CapacityState& c = *cap_;
  std::lock_guard lock(c.mu);
  c.closed = true;
  c.compaction.disabled = true;
  c.compaction.guard_armed = false;
  if (c.recovery && (c.recovery->state == "observing" || c.recovery->state == "eligible")) {
    c.recovery->state = "cancelled";
  }
  c.reports.clear();
  if (c.seq) {
    CapacitySequence& s = *c.seq;
    if (s.flight && !s.turn.id.empty()) {
      std::lock_guard plock(parser_mu_);
      parser_->rememberEnded(s.turn.id);
    }
    s.turn.guard_armed = false;
    if (s.read) s.read->Cancel();
    s.ctx.Cancel();
    if (!s.outcome) s.outcome = false;
    c.seq.reset();
  }
  c.cv.notify_all();
}

Error CodexSession::ClaimCapacityContinue(const std::string& recovery_id) {
  CapacityState& c = *cap_;
  auto classify = [&]() -> std::string {
    if (!c.recovery || c.recovery->id != recovery_id) return "stale";
    const std::string& st = c.recovery->state;
    if (st == "consumed") return "consumed";
    if (st == "cancelled") return "cancelled";
    if (st == "observing") return "active";
    if (st == "eligible") return "";
    return "unsupported";
  };
  {
    std::lock_guard lock(c.mu);
    if (std::string reason = classify(); !reason.empty()) return CapacityRefusalError(reason);
  }
  if (writes_dead_) return CapacityRefusalError("disconnected");
  std::lock_guard control(control_mu_);
  const std::string thread = SessionID();
  Context ctx = Context::Background().WithTimeout(kContinueReadBudget);
  Result<CapacityReadResult> read = readCapacityState(ctx, thread);
  ctx.Cancel();
  std::lock_guard lock(c.mu);
  if (std::string reason = classify(); !reason.empty()) return CapacityRefusalError(reason);
  if (c.closed || writes_dead_) return CapacityRefusalError("disconnected");
  if (thread.empty() || SessionID() != thread || c.recovery->thread != thread) {
    return CapacityRefusalError("stale");
  }
  if (c.seq || !currentTurn().empty()) return CapacityRefusalError("active");
  if (!read.ok() || read->thread_id != thread) return CapacityRefusalError("unknown");
  if (read->status == "active") return CapacityRefusalError("active");
  if (read->status != "idle" && read->status != "systemError") {
    return CapacityRefusalError("unknown");
  }
  c.recovery->state = "consumed";
  reportRecoveryLocked();
  return {};
}

std::optional<CapacityRecovery> CodexSession::capacityRecovery() {
  std::lock_guard lock(cap_->mu);
  if (!cap_->recovery) return std::nullopt;
  return CapacityRecovery{cap_->recovery->id, cap_->recovery->state};
}

std::shared_ptr<CodexSession> CodexSession::intakeOnly(const std::string& thread,
                                                       bool capacity_supported) {
  std::shared_ptr<CodexSession> s(new CodexSession());
  s->events_ = std::make_shared<Chan<Event>>(kQueueCapacity);
  s->account_ = std::make_shared<Chan<AccountUpdate>>(kQueueCapacity);
  s->catalog_ = std::make_shared<Chan<CatalogUpdate>>(kQueueCapacity);
  s->thread_id_ = thread;
  s->parser_->thread_id = thread;
  s->initCapacity(capacity_supported);
  s->handshook_.request_stop();
  return s;
}

void CodexSession::closeEventsForBench() {
  std::lock_guard lock(emit_mu_);
  chans_off_ = true;
  events_->Close();
}

Result<CapacityReadResult> CodexSession::readLiveState(const Context& ctx) {
  return readCapacityState(ctx, SessionID());
}

void CodexSession::setCapacityHooks(CapacityWait wait, CapacityRPC rpc) {
  std::lock_guard lock(cap_->mu);
  cap_->wait = std::move(wait);
  cap_->rpc = std::move(rpc);
}

void CodexSession::initCapacity(bool supported) {
  std::lock_guard lock(cap_->mu);
  cap_->supported = supported;
  // The end-to-end knob shortens the wait between retries; the reports still say 60 s.
  if (const char* e2e = std::getenv("KEVRO_E2E"); e2e && *e2e) {
    if (const char* ms = std::getenv("KEVRO_E2E_CAPACITY_WAIT_MS"); ms && *ms) {
      char* end = nullptr;
      long long v = std::strtoll(ms, &end, 10);
      if (end && *end == '\0' && v >= 0) cap_->retry_wait = std::chrono::milliseconds(v);
    }
  }
}

// The retry run.

bool waitCapacity(const Context& ctx, std::chrono::nanoseconds d) {
  const bool done = ctx.WaitFor(d);
  return !done && !ctx.Done();
}

Error CodexSession::capacityCall(const Context& ctx, const std::string& method,
                                 const std::string& params, json::Raw* result) {
  CapacityRPC rpc;
  {
    std::lock_guard lock(cap_->mu);
    rpc = cap_->rpc;
  }
  if (rpc) return rpc(ctx, method, params, result);
  return tr_->Call(ctx, method, params, result);
}

Result<CapacityReadResult> CodexSession::readCapacityState(const Context& ctx,
                                                           const std::string& thread) {
  json::Raw raw;
  RETURN_IF_ERROR(capacityCall(ctx, "thread/read", Encoded(ReadParams{thread, false}), &raw));
  return decodeCapacityRead(raw.text);
}

void CodexSession::runCapacity(std::shared_ptr<CapacitySequence> seq) {
  CapacityState& c = *cap_;
  CapacityWait wait;
  std::chrono::nanoseconds retry_wait;
  {
    std::lock_guard lock(c.mu);
    wait = c.wait ? c.wait : CapacityWait(waitCapacity);
    retry_wait = c.retry_wait;
  }
  auto finish = [&] {
    {
      std::lock_guard lock(c.mu);
      if (c.seq == seq && !seq->flight) c.seq.reset();
      endRecoveryLocked(seq);
      c.cv.notify_all();
    }
    seq->ctx.Cancel();
  };
  for (int attempt = 1; attempt <= 5; ++attempt) {
    {
      std::lock_guard lock(c.mu);
      if (c.seq != seq || seq->ctx.Done()) return finish();
      seq->attempt = attempt;
      capacityReportLocked(
          fmt::format("Codex compaction is at capacity. Waiting 60 seconds before retry {}/5.",
                      attempt),
          false);
    }
    if (!wait(seq->ctx, retry_wait)) return finish();
    if (Error err = claimCapacity(seq)) {
      std::lock_guard lock(c.mu);
      const bool current = c.seq == seq;
      if (current && !seq->ctx.Done()) {
        capacityReportLocked("Context compaction recovery stopped: " + err.text(), false);
      }
      if (!(current && seq->flight)) {
        c.cv.notify_all();
        goto done;
      }
    }
    if (!waitCapacityOutcome(seq)) return finish();
  }
  {
    const bool idle = confirmEligible(seq);
    std::lock_guard lock(c.mu);
    if (c.seq != seq || seq->ctx.Done()) goto done;
    if (idle && c.recovery == seq->recovery && c.recovery && c.recovery->state == "observing") {
      c.seq.reset();
      c.recovery->state = "eligible";
      reportRecoveryLocked();
      capacityReportLocked(
          "Context compaction is still at capacity after 5/5 retries. The failed turn was not "
          "resumed. Continue starts a new turn in this conversation.",
          false, c.recovery->id);
    } else {
      capacityReportLocked(
          "Context compaction is still at capacity after 5/5 retries. The failed turn was not "
          "resumed.",
          false);
    }
  }
done:
  finish();
}

Error CodexSession::claimCapacity(const std::shared_ptr<CapacitySequence>& seq) {
  CapacityState& c = *cap_;
  std::unique_lock control(control_mu_);
  std::string thread;
  std::string failed;
  auto cancelled = [&] { return seq->ctx.Err() ? seq->ctx.Err() : Error(ErrCanceled); };
  {
    std::lock_guard lock(c.mu);
    if (c.seq != seq || seq->ctx.Done() || writes_dead_) return cancelled();
    thread = SessionID();
    failed = seq->failed_turn;
  }
  Context cctx = seq->ctx.WithTimeout(std::chrono::seconds(30));
  struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{cctx};
  Result<CapacityReadResult> read = readCapacityState(cctx, thread);
  if (!read.ok()) return read.error();
  auto allowed = [&] {
    return c.seq == seq && !seq->ctx.Done() && !writes_dead_ && SessionID() == thread &&
           currentTurn().empty();
  };
  {
    std::lock_guard lock(c.mu);
    if (!allowed() || !read->eligible(thread, failed)) {
      return NewError("Codex did not confirm the same failed compaction with no newer work");
    }
  }
  Guard guard = [&]() -> Result<std::function<void()>> {
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(c.mu);
    if (!allowed()) return cancelled();
    seq->flight = true;
    seq->active_report = false;
    seq->turn = CapacityTurn{};
    capacityReportLocked(fmt::format("Retrying Codex compaction {}/5.", seq->attempt), false);
    return std::function<void()>([lock, &control] {
      if (lock->owns_lock()) lock->unlock();
      if (control.owns_lock()) control.unlock();
    });
  };
  const std::string params = Encoded(CompactParams{thread});
  CapacityRPC rpc;
  {
    std::lock_guard lock(c.mu);
    rpc = c.rpc;
  }
  json::Raw ignored;
  Error err;
  if (rpc) {
    Result<std::function<void()>> release = guard();
    if (!release.ok()) return release.error();
    (*release)();
    err = rpc(cctx, "thread/compact/start", params, &ignored);
  } else {
    err = tr_->callGuarded(cctx, "thread/compact/start", params, &ignored, guard);
  }
  if (err && AsRPCError(err)) {
    std::lock_guard lock(c.mu);
    if (c.seq == seq && seq->turn.id.empty()) {
      seq->flight = false;
      c.cv.notify_all();
    }
  }
  return err;
}

bool CodexSession::waitCapacityOutcome(const std::shared_ptr<CapacitySequence>& seq) {
  CapacityState& c = *cap_;
  std::unique_lock lock(c.mu);
  auto deadline = SteadyClock::now() + c.outcome_wait;
  bool listen_cancel = true;
  auto take = [&]() -> std::optional<bool> {
    if (!seq->outcome) return std::nullopt;
    const bool v = *seq->outcome;
    seq->outcome.reset();
    return v && !seq->ctx.Done();
  };
  while (true) {
    if (std::optional<bool> v = take()) return *v;
    if (seq->progress) {
      seq->progress = false;
      deadline = SteadyClock::now() + c.outcome_wait;
      continue;
    }
    if (listen_cancel && seq->ctx.Done()) {
      if (c.seq == seq && seq->flight) {
        listen_cancel = false;  // the running compaction must still end
      } else {
        return false;
      }
    }
    if (SteadyClock::now() >= deadline) {
      if (c.seq == seq && seq->flight && seq->turn.terminal.empty() && seq->turn.will_retry) {
        deadline = SteadyClock::now() + c.outcome_wait;
        continue;
      }
      lock.unlock();
      const Reconciled r = reconcileCapacity(seq);
      lock.lock();
      if (r == Reconciled::kStillRunning) {
        deadline = SteadyClock::now() + c.outcome_wait;
        continue;
      }
      if (std::optional<bool> v = take()) return *v;
      return false;
    }
    c.cv.wait_until(lock, deadline);
  }
}

CodexSession::Reconciled CodexSession::reconcileCapacity(
    const std::shared_ptr<CapacitySequence>& seq) {
  CapacityState& c = *cap_;
  Context rctx;
  uint64_t observed;
  std::string thread;
  {
    std::lock_guard lock(c.mu);
    if (c.seq != seq || !seq->flight || c.closed) return Reconciled::kNotCurrent;
    rctx = Context::Background().WithTimeout(std::chrono::seconds(30));
    seq->read = rctx;
    observed = seq->observed;
    thread = SessionID();
  }
  Result<CapacityReadResult> read = readCapacityState(rctx, thread);
  std::string retire_turn;
  {
    std::lock_guard lock(c.mu);
    seq->read.reset();
    rctx.Cancel();
    if (c.seq != seq || !seq->flight || c.closed) return Reconciled::kNotCurrent;
    if (seq->observed != observed) return Reconciled::kStillRunning;
    const bool same = read.ok() && read->thread_id == thread && SessionID() == thread;
    if (same && read->status == "active") {
      if (!seq->active_report && !seq->cancelled) {
        seq->active_report = true;
        capacityReportLocked(
            "Codex compaction is still running. Waiting for it to finish; no prompt was resent.",
            false);
      }
      return Reconciled::kStillRunning;
    }
    const std::string cur = currentTurn();
    if (same && (read->status == "idle" || read->status == "systemError") &&
        (cur.empty() || cur == seq->turn.id)) {
      CapacityTurn& t = seq->turn;
      const bool classified = t.error_compaction_open && t.error_seen && CapacityFailureOf(t.err);
      if (t.system_error && !classified) capacityReportLocked(kSystemErrorReport, true);
      t.system_error = false;
      seq->flight = false;
      if (!t.id.empty()) {
        retire_turn = t.id;
        endedTurn(t.id);
        std::lock_guard plock(parser_mu_);
        parser_->rememberEnded(t.id);
      }
      t.guard_armed = false;
      c.seq.reset();
      if (!seq->cancelled) {
        capacityReportLocked(
            "Codex confirmed compaction is no longer running, but did not confirm recovery. The "
            "failed turn was not resumed.",
            false);
      }
      c.cv.notify_all();
    } else {
      if (!seq->unknown_report && !seq->cancelled) {
        seq->unknown_report = true;
        capacityReportLocked(
            "Codex did not confirm that compaction ended; compaction may still be running. "
            "Waiting for confirmation. No prompt was resent.",
            false);
      }
      return Reconciled::kStillRunning;
    }
  }
  if (!retire_turn.empty()) retireTurnApprovals(thread, retire_turn);
  return Reconciled::kEnded;
}

void CodexSession::retryTurnEndLocked() {
  CapacityState& c = *cap_;
  std::shared_ptr<CapacitySequence> seq = c.seq;
  CapacityTurn& t = seq->turn;
  if (t.terminal.empty()) return;
  const bool term_cap = CapacityFailureOf(t.terminal_error);
  if (t.terminal == "failed" && term_cap && !t.error_seen) return;
  const bool success = t.terminal == "completed" && t.compaction && t.compacted &&
                       !t.terminal_error && (!t.error_seen || CapacityFailureOf(t.err));
  t.guard_armed = false;
  const bool both = term_cap && CapacityFailureOf(t.err);
  if (t.error_compaction_open && t.error_seen && both) t.system_error = false;
  const bool again = t.terminal == "failed" && t.compaction && !t.compacted &&
                     t.error_compaction_open && t.error_seen && t.retry_known && !t.will_retry &&
                     both && !seq->ctx.Done();
  if (!success && !again && t.system_error) {
    capacityReportLocked(kSystemErrorReport, true);
    t.system_error = false;
  }
  seq->flight = false;
  if (seq->read) seq->read->Cancel();
  // The retry turn is over for the session at once, so the next claim finds no current turn.
  endedTurn(t.id);
  if (seq->cancelled) {
    c.seq.reset();
    if (!seq->outcome) seq->outcome = false;
    c.cv.notify_all();
    return;
  }
  if (success) {
    capacityReportLocked("Context compaction recovered. The failed turn was not resumed.", false);
  } else if (!again) {
    capacityReportLocked("Context compaction recovery stopped; Codex did not confirm recovery.",
                         false);
  }
  seq->failed_turn = t.id;
  if (!seq->outcome) seq->outcome = again;
  if (success || !again) {
    seq->ctx.Cancel();
    c.seq.reset();
  }
  c.cv.notify_all();
}

bool CodexSession::confirmEligible(const std::shared_ptr<CapacitySequence>& seq) {
  const std::string thread = SessionID();
  Context ctx = seq->ctx.WithTimeout(std::chrono::seconds(30));
  Result<CapacityReadResult> read = readCapacityState(ctx, thread);
  ctx.Cancel();
  if (!read.ok() || read->thread_id != thread || SessionID() != thread) return false;
  if (!currentTurn().empty()) return false;
  return read->status == "idle" || read->status == "systemError";
}

}  // namespace rorara::agent::codex
