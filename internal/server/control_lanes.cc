#include "internal/server/control_lanes.h"

#include <exception>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/control_conn.h"
#include "internal/server/control_workers.h"

namespace rorara::server {

namespace {

using Steady = std::chrono::steady_clock;

int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Where a handler's outcome is delivered, once.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  HandlerResult result;

  void Set(HandlerResult r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    done = true;
    cv.notify_all();
  }
  // Waits without a limit.
  HandlerResult& Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return result;
  }
  // True once the result is there; false when stop came first.
  bool WaitStop(std::stop_token stop) {
    std::unique_lock lock(mu);
    return cv.wait(lock, stop, [&] { return done; });
  }
};

// A request that outlived its answer (cut by its deadline): broadcast its change and run its
// after step.
void FinishLate(ControlHost& host, const std::string& type, int64_t id, uint64_t seq,
                Steady::time_point start, HandlerResult& r) {
  Logf(
      "kevro: control request {} id={} conn={} finished {}ms after it started, past its "
      "deadline",
      type, id, seq, Millis(host.clock().SteadyNow() - start));
  if (r.changed) host.broadcastState();
  if (r.after) r.after();
}

// The request of a connection that ended while it ran: nothing is sent.
void FinishOrphan(ControlHost& host, HandlerResult& r, bool broadcast) {
  if (broadcast && r.changed) host.broadcastState();
  if (r.after) r.after();
}

}  // namespace

bool BusyLog::allow(Steady::time_point now, int* held) {
  std::lock_guard lock(mu_);
  if (any_ && now - last_ < window_) {
    ++held_;
    return false;
  }
  *held = held_;
  any_ = true;
  last_ = now;
  held_ = 0;
  return true;
}

HandlerResult RunDispatch(ControlHost& host, ControlRequest& req) {
  try {
    return host.dispatch(req);
  } catch (const std::exception& e) {
    Logf("kevro: control request {} panicked: {}\n{}", req.type, e.what(), "(no stack)");
  } catch (...) {
    Logf("kevro: control request {} panicked: {}\n{}", req.type, "unknown exception", "(no stack)");
  }
  HandlerResult r;
  r.err = Errorf("{} failed inside the daemon", req.type);
  return r;
}

ControlLane::ControlLane(std::string name, ControlConnection* conn, LaneTuning tuning,
                         BusyLog* busy)
    : name_(std::move(name)), conn_(conn), tuning_(tuning), busy_(busy) {}

void ControlLane::Enqueue(ControlRequest req) {
  ControlHost& host = conn_->host();
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (jobs_.size() >= static_cast<size_t>(tuning_.queue)) {
    size_t waiting = jobs_.size();
    std::string running = running_.empty() ? "none" : running_;
    lock.unlock();
    int held = 0;
    if (busy_->allow(host.clock().SteadyNow(), &held)) {
      Logf(
          "kevro: control request {} id={} conn={} refused busy: lane={} queue={}/{} "
          "running={} ({} more refused since the last line)",
          req.type, req.id, conn_->seq(), name_, waiting, tuning_.queue, running, held);
    }
    conn_->send(ErrorResponse(
        req.id, Coded("busy",
                      fmt::format("{} refused: {} requests are already waiting on this connection",
                                  req.type, tuning_.queue),
                      fmt::format("{{\"request\":{}}}", [&] {
                        std::string q;
                        json::AppendQuoted(q, req.type, true);
                        return q;
                      }()))));
    return;
  }
  jobs_.push_back(Job{std::move(req), host.clock().SteadyNow()});
  if (!active_) {
    active_ = true;
    lock.unlock();
    host.workers().Submit([this, self = conn_->shared_from_this()] { Loop(self); });
  }
}

void ControlLane::Stop() {
  std::unique_lock lock(mu_);
  closed_ = true;
  jobs_.clear();  // queued requests that have not started are dropped unanswered
  cv_.wait(lock, [&] { return !active_; });
}

void ControlLane::Loop(std::shared_ptr<ControlConnection> self) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty() || closed_) {
        jobs_.clear();
        active_ = false;
        cv_.notify_all();
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (self->context().Done()) continue;  // the connection ended: dropped unanswered
    Serve(std::move(job), self);
  }
}

void ControlLane::Serve(Job job, const std::shared_ptr<ControlConnection>& self) {
  ControlHost& host = self->host();
  Clock& clock = host.clock();
  const std::string type = job.req.type;
  const int64_t id = job.req.id;
  const uint64_t seq = self->seq();
  {
    std::lock_guard lock(mu_);
    running_ = type;
  }
  const Steady::time_point start = clock.SteadyNow();
  const std::chrono::nanoseconds deadline =
      IsSlowRequestType(type) ? tuning_.slow : tuning_.deadline;

  auto slot = std::make_shared<ResultSlot>();
  auto host_ref = self;  // keeps the host and connection alive for the handler
  host.workers().Submit([slot, host_ref, req = std::move(job.req)]() mutable {
    slot->Set(RunDispatch(host_ref->host(), req));
  });

  // Wait for the result, the deadline or the end of the connection, whichever comes first.
  bool got = false;
  {
    std::unique_lock lock(slot->mu);
    got = slot->cv.wait_until(lock, self->context().token(), Steady::now() + deadline,
                              [&] { return slot->done; });
  }
  auto clear_running = [&] {
    std::lock_guard lock(mu_);
    running_.clear();
  };

  if (!got && self->context().Done()) {
    host.workers().Submit([slot, host_ref] { FinishOrphan(host_ref->host(), slot->Wait(), true); });
    clear_running();
    return;
  }

  if (got) {
    HandlerResult& r = slot->result;
    const Steady::time_point end = clock.SteadyNow();
    std::optional<RequestTiming> timing;
    if (end - job.received >= std::chrono::seconds(1)) {
      timing = RequestTiming{Millis(start - job.received), Millis(end - start)};
    }
    std::string frame = ResponseFrame(id, r.err, r.err ? std::string() : r.result, timing);
    // The client sees the new state before the answer.
    if (r.changed) host.broadcastState();
    // Failures and slow handlers are filed with the incident ledger once it exists.
    Error werr = self->send(std::move(frame));
    if (r.after) r.after();
    const Steady::time_point answered = clock.SteadyNow();
    if (answered - job.received >= std::chrono::seconds(2)) {
      Logf("kevro: control request {} id={} conn={} queued={}ms handler={}ms answered={}ms", type,
           id, seq, Millis(start - job.received), Millis(end - start),
           Millis(answered - job.received));
    }
    if (werr && !r.err) self->close();
    clear_running();
    return;
  }

  // Cut by the deadline: the client learns at once that the outcome is open.
  std::string data;
  {
    json::Writer w;
    w.BeginObject();
    w.Key("request");
    w.String(type);
    w.Key("deadline_ms");
    w.Int(Millis(deadline));
    w.Key("queued_ms");
    w.Int(Millis(start - job.received));
    w.EndObject();
    data = w.Take();
  }
  self->send(ErrorResponse(
      id,
      Coded("timeout",
            fmt::format("{} did not finish within {} on the daemon; its outcome is not known yet",
                        type, FormatDuration(deadline)),
            data)));
  Logf(
      "kevro: control request {} id={} conn={} queued={}ms handler=unfinished answered={}ms "
      "(cut by its deadline)",
      type, id, seq, Millis(start - job.received), Millis(clock.SteadyNow() - job.received));
  // The timeout is filed as a failure incident once the incident ledger exists.

  bool slot_free = false;
  {
    std::lock_guard lock(mu_);
    if (abandoned_ < 2) {
      ++abandoned_;
      slot_free = true;
    }
  }
  if (slot_free) {
    host.workers().Submit([this, slot, host_ref, type, id, seq, start] {
      HandlerResult& r = slot->Wait();
      {
        std::lock_guard lock(mu_);
        --abandoned_;
      }
      FinishLate(host_ref->host(), type, id, seq, start, r);
    });
  } else if (slot->WaitStop(self->context().token())) {
    FinishLate(host, type, id, seq, start, slot->result);
  } else {
    host.workers().Submit(
        [slot, host_ref] { FinishOrphan(host_ref->host(), slot->Wait(), false); });
  }
  clear_running();
}

static LaneTuning Normalized(LaneTuning t) {
  if (t.queue <= 0) t.queue = 64;
  return t;
}

ControlLanes::ControlLanes(ControlConnection* conn, LaneTuning tuning)
    : busy_(tuning.busy_window <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(10)
                                                                   : tuning.busy_window),
      main_("main", conn, Normalized(tuning), &busy_),
      content_("content", conn, Normalized(tuning), &busy_) {}

void ControlLanes::Enqueue(ControlRequest req) {
  if (req.type.starts_with("fleet.content.")) {
    content_.Enqueue(std::move(req));
  } else {
    main_.Enqueue(std::move(req));
  }
}

void ControlLanes::Stop() {
  main_.Stop();
  content_.Stop();
}

}  // namespace rorara::server
