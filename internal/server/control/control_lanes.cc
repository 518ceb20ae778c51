#include "internal/server/control/control_lanes.h"

#include <exception>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/panes/pane_runtime.h"

namespace rorara::server {

namespace {

using Steady = std::chrono::steady_clock;

int64_t Millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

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

bool ControlLane::Enqueue(ControlRequest req) {
  ControlHost& host = conn_->host();
  std::unique_lock lock(mu_);
  if (closed_) return false;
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
    conn_->post(ErrorResponse(
        req.id, Coded("busy",
                      fmt::format("{} refused: {} requests are already waiting on this connection",
                                  req.type, tuning_.queue),
                      fmt::format("{{\"request\":{}}}", [&] {
                        std::string q;
                        json::AppendQuoted(q, req.type, true);
                        return q;
                      }()))));
    return false;
  }
  jobs_.push_back(Job{std::move(req), host.clock().SteadyNow()});
  if (active_) return false;
  active_ = true;
  lock.unlock();
  host.workers().Submit([this, self = conn_->shared_from_this()] { Loop(self); });
  return true;
}

void ControlLane::Stop() {
  std::unique_lock lock(mu_);
  closed_ = true;
  jobs_.clear();  // queued requests that have not started are dropped unanswered
  cv_.wait(lock, [&] { return !active_; });
}

bool ControlLane::idle() {
  std::lock_guard lock(mu_);
  return !active_;
}

void ControlLane::Loop(std::shared_ptr<ControlConnection> self) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      if (EndTurnIfIdleLocked()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (self->context().Done()) continue;  // the connection ended: dropped unanswered
    if (!Serve(std::move(job), self)) return;
  }
}

bool ControlLane::Serve(Job job, const std::shared_ptr<ControlConnection>& self) {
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
  const Steady::time_point received = job.received;
  const std::chrono::nanoseconds deadline =
      IsSlowRequestType(type) ? tuning_.slow : tuning_.deadline;

  // The handler runs on this task, so a request costs one hand-off each way. When its
  // deadline passes first, the watchdog answers `timeout` for it and, while fewer than two
  // cut requests run, hands the lane to a new task; this one then only finishes the request.
  struct Watch {
    std::mutex mu;  // guards the flags
    bool finished = false;
    bool cut = false;
    bool moved_on = false;
  };
  auto watch = std::make_shared<Watch>();
  std::function<void()> cancel_watch =
      realAfter(deadline, [this, watch, self, type, id, seq, start, received, deadline] {
        {
          std::lock_guard lock(watch->mu);
          if (watch->finished || self->context().Done()) return;
          watch->cut = true;
        }
        ControlHost& host = self->host();
        json::Writer w;
        w.BeginObject();
        w.Key("request");
        w.String(type);
        w.Key("deadline_ms");
        w.Int(Millis(deadline));
        w.Key("queued_ms");
        w.Int(Millis(start - received));
        w.EndObject();
        self->post(ErrorResponse(
            id, Coded("timeout",
                      fmt::format("{} did not finish within {} on the daemon; its outcome is not "
                                  "known yet",
                                  type, FormatDuration(deadline)),
                      w.Take())));
        Logf(
            "kevro: control request {} id={} conn={} queued={}ms handler=unfinished answered={}ms "
            "(cut by its deadline)",
            type, id, seq, Millis(start - received), Millis(host.clock().SteadyNow() - received));
        if (ServerIncidents* inc = host.incidents()) {
          inc->fileRequestIncident(self->id(), "request_failed", "timeout", type, id);
        }
        bool slot_free = false;
        {
          std::lock_guard lock(mu_);
          if (abandoned_ < 2) {
            ++abandoned_;
            slot_free = true;
            running_.clear();
          }
        }
        if (!slot_free) return;  // the lane waits for this request
        {
          std::lock_guard lock(watch->mu);
          watch->moved_on = true;
        }
        host.workers().Submit([this, self] { Loop(self); });
      });

  HandlerResult r = RunDispatch(host, job.req);
  cancel_watch();
  bool cut = false;
  bool moved_on = false;
  {
    std::lock_guard lock(watch->mu);
    watch->finished = true;
    cut = watch->cut;
    moved_on = watch->moved_on;
  }
  auto clear_running = [&] {
    std::lock_guard lock(mu_);
    running_.clear();
  };

  if (cut) {
    FinishLate(host, type, id, seq, start, r);
    if (!moved_on) {
      clear_running();
      return true;
    }
    std::lock_guard lock(mu_);
    --abandoned_;
    return false;  // the lane goes on in the task the watchdog started
  }
  if (self->context().Done()) {
    FinishOrphan(host, r, true);
    clear_running();
    return true;
  }

  const Steady::time_point end = clock.SteadyNow();
  std::optional<RequestTiming> timing;
  if (end - received >= std::chrono::seconds(1)) {
    timing = RequestTiming{Millis(start - received), Millis(end - start)};
  }
  std::string frame = ResponseFrame(id, r.err, r.err ? std::string() : r.result, timing);
  // The client sees the new state before the answer.
  if (r.changed) host.broadcastState();
  // Failures inside the daemon and slow handlers are filed as incidents.
  if (ServerIncidents* inc = host.incidents()) {
    inc->noteRequestIncident(self->id(), type, id, end - start, r.err);
  }
  // The lane takes its next job only once its answer is written, so a lane never has more
  // than one answer in the outbox: a burst of finished requests cannot overflow it while the
  // client keeps up.
  auto written = [this, self, type, id, seq, received, start, end,
                  failed = bool(r.err)](Error werr) {
    const Steady::time_point answered = self->host().clock().SteadyNow();
    if (answered - received >= std::chrono::seconds(2)) {
      Logf("kevro: control request {} id={} conn={} queued={}ms handler={}ms answered={}ms", type,
           id, seq, Millis(start - received), Millis(end - start), Millis(answered - received));
    }
    if (werr && !failed) self->close();
    std::lock_guard lock(mu_);
    running_.clear();
  };
  if (r.after) {
    // The step after the answer may block, so this task waits for the write and runs it.
    Error werr = self->send(std::move(frame));
    r.after();
    written(std::move(werr));
    return true;
  }
  // Without an after step nothing waits: the write's completion finishes the request and
  // hands the next job to a task, so the lane costs one hand-off each way.
  Error werr = self->sendThen(std::move(frame), [this, self, written](Error err) {
    written(std::move(err));
    Resume(self);
  });
  if (werr) {
    written(std::move(werr));
    return true;
  }
  return false;
}

void ControlLane::Resume(const std::shared_ptr<ControlConnection>& self) {
  {
    std::lock_guard lock(mu_);
    if (EndTurnIfIdleLocked()) return;
  }
  self->host().workers().Submit([this, self] { Loop(self); });
}

bool ControlLane::EndTurnIfIdleLocked() {
  if (!jobs_.empty() && !closed_) return false;
  jobs_.clear();
  active_ = false;
  cv_.notify_all();
  return true;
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

bool ControlLanes::Enqueue(ControlRequest req) {
  if (req.type.starts_with("fleet.content.")) return content_.Enqueue(std::move(req));
  return main_.Enqueue(std::move(req));
}

void ControlLanes::Stop() {
  main_.Stop();
  content_.Stop();
}

bool ControlLanes::idle() { return main_.idle() && content_.idle(); }

}  // namespace rorara::server
