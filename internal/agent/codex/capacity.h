// Compaction capacity recovery: the watch over the session's turns for a compaction that
// failed because the model was at capacity, the retry run that compacts again (never
// resending the prompt), the recovery record the person can continue from once the retries
// are exhausted, and the held progress reports. Calls the transport and the session's
// turn, parser and approval records; the notification intake and every control action
// call it.
//
// Everything here is guarded by CapacityState::mu (the session's capacity lock). Lock
// order: the control lock, the transport's write lock, then mu; mu before the turn lock,
// the parser lock, the approval lock and the emit lock (reports are emitted under mu).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/codex/wire.h"
#include "internal/agent/event.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace rorara::agent::codex {

// Whether a turn error is a compaction that failed because the model is at capacity.
bool capacityFailure(const TurnError* err);
// "cr_" and 24 lowercase hexadecimal digits from the random source.
std::string newCapacityRecoveryID();

// What is known of one watched turn.
struct CapacityTurn {
  std::string id;
  bool compaction = false;
  bool compacted = false;
  bool system_error = false;
  bool error_seen = false;
  bool error_compaction_open = false;
  bool retry_known = false;
  bool will_retry = false;
  std::optional<TurnError> err;
  std::string terminal;
  std::optional<TurnError> terminal_error;
  bool disabled = false;
  // The system-error guard: armed with a deadline; a new generation retires older timers.
  bool guard_armed = false;
  std::chrono::steady_clock::time_point guard_deadline;
  uint64_t guard_gen = 0;
};

struct CapacityRecord {
  std::string id;
  std::string state;  // observing, eligible, cancelled, consumed, unsupported
  std::string thread;
  std::string turn;  // unsupported records only
};

// One retry run.
struct CapacitySequence {
  Context ctx;  // the run's own; cancelled when the run is cancelled or ends
  std::string failed_turn;
  int attempt = 0;
  bool flight = false;
  bool cancelled = false;
  uint64_t observed = 0;
  bool active_report = false;
  bool unknown_report = false;
  std::optional<Context> read;  // an outstanding live-state read of the reconciliation
  CapacityTurn turn;
  std::optional<bool> outcome;  // a verdict: true means retry again
  bool progress = false;        // a notification of the retry was seen since the last look
  std::shared_ptr<CapacityRecord> recovery;
};

// "thread/read" as the run reads it.
struct CapacityReadTurn {
  std::string id;
  std::string status;
  std::optional<TurnError> error;
};
struct CapacityReadResult {
  std::string thread_id;
  std::string status;
  std::vector<CapacityReadTurn> turns;
  bool eligible(const std::string& thread, const std::string& turn) const;
};
// Decodes a "thread/read" result: the turns inside "thread" (as the app server sends them)
// or beside it.
Result<CapacityReadResult> decodeCapacityRead(std::string_view raw);

using CapacityWait = std::function<bool(const Context&, std::chrono::nanoseconds)>;
using CapacityRPC =
    std::function<Error(const Context&, const std::string& method, const std::string& params,
                        json::Raw* result)>;

struct CapacityState {
  std::mutex mu;
  std::condition_variable_any cv;  // wakes guard timers and the outcome wait
  bool supported = false;
  bool closed = false;
  CapacityTurn compaction;
  std::shared_ptr<CapacitySequence> seq;
  CapacityWait wait;  // unset: a timer wait
  CapacityRPC rpc;    // unset: the transport
  std::shared_ptr<CapacityRecord> recovery;
  int holds = 0;
  std::vector<Event> reports;
  uint64_t guard_seq = 0;
  std::chrono::nanoseconds retry_wait{std::chrono::seconds(60)};
  std::chrono::nanoseconds guard_wait{std::chrono::seconds(30)};
  std::chrono::nanoseconds outcome_wait{std::chrono::seconds(30)};
};

}  // namespace rorara::agent::codex
