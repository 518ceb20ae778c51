// The schedule loop: passes that settle runs no turn event will report, expire schedules,
// clear attention that no longer applies and start a delivery for every pane with a run
// due; kicks at a turn's end; the turn events that finish runs; the person's stop.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/agent/event.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/plugin/errors.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/records.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

constexpr auto kDefaultTick = std::chrono::seconds(30);

bool E2E() {
  const char* e2e = std::getenv("KEVRO_E2E");
  return e2e != nullptr && std::string_view(e2e) == "1";
}

std::optional<int64_t> Integer(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const long long n = std::stoll(std::string(text), &used, 10);
    if (used != text.size()) return std::nullopt;
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Alive(const state::Pane& p) { return p.status == "running" || p.parked; }

std::string ResumeFailure(const state::Schedule& s, const std::string& cause) {
  const bool continuation = s.by == "daemon" && s.limit_attempts > 0;
  return fmt::format("the session could not be resumed{}; start it again to continue ({})",
                     continuation ? " after the usage limit reset" : " for the scheduled run",
                     cause);
}

agent::Event RunEvent(const state::ScheduleRun& run, std::string phase, int64_t at_ms) {
  agent::Event ev;
  ev.type = "schedule.run";
  ev.at = at_ms;
  ev.schedule_id = run.schedule.id;
  ev.occurrence = run.occurrence;
  ev.phase = std::move(phase);
  return ev;
}

}  // namespace

std::chrono::milliseconds scheduleTick() {
  if (!E2E()) return kDefaultTick;
  const char* raw = std::getenv("KEVRO_E2E_SCHEDULE_INTERVAL_MS");
  if (raw == nullptr) return kDefaultTick;
  auto ms = Integer(raw);
  if (!ms || *ms < 500 || *ms > 60000) return kDefaultTick;
  return std::chrono::milliseconds(*ms);
}

std::function<SystemTime()> e2eScheduleClock() {
  const char* path = std::getenv("KEVRO_E2E_SCHEDULE_CLOCK_FILE");
  if (!E2E() || path == nullptr || *path == '\0') return nullptr;
  return [file = std::string(path)] {
    int64_t shift = 0;
    if (std::ifstream in(file); in) {
      std::stringstream ss;
      ss << in.rdbuf();
      shift = Integer(ss.str()).value_or(0);
    }
    return std::chrono::system_clock::now() + std::chrono::milliseconds(shift);
  };
}

ScheduleLoop::ScheduleLoop(ScheduleHost& host) : host_(host) {}

ScheduleLoop::~ScheduleLoop() { stop(); }

void ScheduleLoop::start(std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  if (interval != kDefaultTick) {
    Logf("schedule: e2e tick {} ({})", FormatDuration(interval), "KEVRO_E2E_SCHEDULE_INTERVAL_MS");
  }
  task_ = std::jthread([this, interval](std::stop_token stop) {
    const Context ctx = loop_ctx_.WithStopToken(stop);
    while (!ctx.Done()) {
      tick(ctx, now());
      if (ctx.WaitFor(interval)) break;  // true once the loop is stopped
    }
  });
}

void ScheduleLoop::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  loop_ctx_.Cancel();
  // Kicked deliveries have contexts of their own; they end here too, so no late send can
  // start a CLI once the daemon is closing.
  kick_ctx_.Cancel();
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  inflight_.Wait();
  kicks_.Wait();
}

void ScheduleLoop::drain() {
  inflight_.Wait();
  kicks_.Wait();
}

SystemTime ScheduleLoop::now() {
  std::function<SystemTime()> clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

void ScheduleLoop::setClock(std::function<SystemTime()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

bool ScheduleLoop::busy(const std::string& pane_id) {
  std::lock_guard lock(mu_);
  return busy_.count(pane_id) > 0;
}

void ScheduleLoop::tick(const Context& ctx, SystemTime now) {
  if (host_.shuttingDown()) return;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !reconciled_;
    reconciled_ = true;
  }
  const int64_t ms = UnixMilli(now);
  bool changed = reconcile(now, first);
  changed |= host_.store().ExpireSchedules(ms);
  // Retiming keepalives belongs to the keepalive's own operations.
  changed |= clearAttention(now);
  if (changed) host_.broadcast();
  for (const state::PaneScheduleRef& ref : host_.store().DueSchedules(ms)) {
    inflight_.Add();
    const bool started = host_.go([this, ctx, id = ref.pane_id, now] {
      deliver(ctx, id, now);
      inflight_.Done();
    });
    if (!started) inflight_.Done();
  }
}

void ScheduleLoop::kick(const std::string& pane_id) {
  if (host_.shuttingDown()) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  const int64_t ms = UnixMilli(now());
  // Arming and retiming the pane's keepalive belong to the keepalive's own operations.
  auto pane = host_.store().GetPane(pane_id);
  if (!pane) return;
  auto target = state::DeliveryTarget(*pane, ms);
  if (!target || !state::ScheduleDue(*target, ms)) return;
  kicks_.Add();
  const bool started = host_.go([this, pane_id] {
    deliver(kick_ctx_, pane_id, now());
    kicks_.Done();
  });
  if (!started) kicks_.Done();
}

void ScheduleLoop::deliver(const Context& ctx, const std::string& pane_id, SystemTime now) {
  {
    std::lock_guard lock(mu_);
    if (busy_[pane_id]) {
      again_[pane_id] = true;
      return;
    }
    busy_[pane_id] = true;
  }
  if (deliverOnce(ctx, pane_id, now)) host_.broadcast();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!again_[pane_id]) {
        again_.erase(pane_id);
        busy_.erase(pane_id);
        return;
      }
      again_[pane_id] = false;
    }
    if (deliverOnce(ctx, pane_id, this->now())) host_.broadcast();
  }
}

bool ScheduleLoop::deliverOnce(const Context& ctx, const std::string& pane_id, SystemTime now) {
  state::Store& store = host_.store();
  const int64_t ms = UnixMilli(now);
  auto pane = store.GetPane(pane_id);
  if (!pane || !pane->IsAgent() || pane->agent->observed) return false;
  const state::Pane& p = *pane;
  auto target = state::DeliveryTarget(p, ms);
  if (!target || !state::ScheduleDue(*target, ms)) return false;
  auto log = [&](const Error& err) {
    if (err) Logf("kevro: pane {}: schedule: {}", pane_id, err);
  };
  bool changed = false;
  auto step = [&](Result<bool> r) {
    if (!r.ok()) return log(r.error());
    changed |= *r;
  };
  const bool resume = resumeNow(p, target);
  bool hold = false;
  if (Alive(p)) {
    if (!resume) {
      const bool idle = host_.paneIdle(p);
      hold = !idle || (target->kind == "keepalive" && (p.settled || p.snoozed_until != 0 || p.parked));
    }
  } else if (!resume) {
    step(store.ScheduleAttention(pane_id, "the session is not running", ms));
    return changed;
  }
  if (hold) {
    step(store.MarkSchedulePending(pane_id, ms));
    return changed;
  }
  // Close may have begun while this delivery waited its turn.
  if (host_.shuttingDown() || ctx.Done()) return changed;
  auto claimed = store.ClaimScheduleRun(pane_id, ms);
  if (!claimed.ok()) {
    log(claimed.error());
    return true;
  }
  if (!claimed->has_value()) return true;
  const state::ScheduleRun run = std::move(**claimed);
  host_.broadcast();
  Result<bool> sent =
      resume ? resumeAndSend(ctx, p, run)
             : host_.send(ctx, pane_id,
                          state::ScheduleRunText(run.heading, run.instruction, run.schedule));
  const int64_t after = UnixMilli(this->now());
  if (!sent.ok()) {
    const Error& err = sent.error();
    const auto* limit = As<state::LimitError>(err);
    if (limit != nullptr && limit->kind == state::kPaneLimit) {
      step(store.ReleaseScheduleRun(
          pane_id, run,
          fmt::format("pane limit reached: {} of {} panes are in use on this machine; close a "
                      "session or raise the limit in Settings",
                      limit->used, limit->max),
          after));
      return true;
    }
    if (resume && Is(err, errUpdateHeld())) {
      step(store.ReleaseScheduleRun(pane_id, run, "the session is not running", after));
      return true;
    }
    std::string reason;
    if (resume) {
      reason = ResumeFailure(*target, err.text());
      agent::Event ev;
      ev.type = "session.error";
      ev.at = UnixMilli(std::chrono::system_clock::now());
      ev.message = reason;
      ev.fatal = false;
      host_.appendEvent(pane_id, std::move(ev));
    } else {
      reason = Is(err, plugin::ErrNotReady) ? "the session is not running" : err.text();
    }
    auto failed = store.FailClaimedRun(pane_id, run, reason, after);
    log(failed.error());
    return true;
  }
  if (resume) host_.appendEvent(pane_id, RunEvent(run, "delivered", UnixMilli(this->now())));
  {
    std::lock_guard lock(mu_);
    if (*sent) queued_[pane_id] = run.occurrence;
    if (resume) resumed_[pane_id] = run.occurrence;
  }
  if (p.snoozed_until != 0) host_.endSnooze(pane_id);
  return true;
}

bool ScheduleLoop::resumeNow(const state::Pane& p, const std::optional<state::Schedule>& s) {
  if (!p.IsAgent() || p.agent->observed || p.agent->session_id.empty()) return false;
  if (p.status == "running") return false;
  if (p.parked || p.awaiting || p.agent->pending_plugin_call) return false;
  if (!s || s->kind == "keepalive") return false;
  const bool continuation = s->by == "daemon" && s->limit_attempts > 0;
  if (!continuation && (p.settled || p.tag == "question")) return false;
  return !host_.updateHeld(p);
}

Result<bool> ScheduleLoop::resumeAndSend(const Context& ctx, const state::Pane& p,
                                         const state::ScheduleRun& run) {
  Result<bool> restarted = host_.restart(p.id);
  host_.appendEvent(p.id, RunEvent(run, "resuming", UnixMilli(now())));
  if (restarted.ok() && *restarted) host_.broadcast();
  if (!restarted.ok()) return restarted.error();
  return host_.send(ctx, p.id, state::ScheduleRunText(run.heading, run.instruction, run.schedule));
}

bool ScheduleLoop::takeResumed(const std::string& pane_id, const std::string& occurrence) {
  std::lock_guard lock(mu_);
  auto it = resumed_.find(pane_id);
  const bool hit = it != resumed_.end() && !occurrence.empty() && it->second == occurrence;
  if (it != resumed_.end()) resumed_.erase(it);
  return hit;
}

void ScheduleLoop::noteTurnEvent(const std::string& pane_id, const agent::Event& ev) {
  if (ev.type == "turn.started") {
    auto pane = host_.store().GetPane(pane_id);
    if (!pane || !pane->schedule || pane->schedule->occurrence.empty()) return;
    std::lock_guard lock(mu_);
    turn_of_[pane_id] = pane->schedule->occurrence;
  } else if (ev.type == "turn.finished") {
    turnEnded(pane_id);
  }
}

void ScheduleLoop::turnEnded(const std::string& pane_id) {
  auto pane = host_.store().GetPane(pane_id);
  if (!pane || !pane->schedule || pane->schedule->occurrence.empty()) return;
  const std::string occurrence = pane->schedule->occurrence;
  std::string result = "sent";
  {
    std::lock_guard lock(mu_);
    auto it = turn_of_.find(pane_id);
    if (it == turn_of_.end() || it->second != occurrence) return;
    auto q = queued_.find(pane_id);
    if (q != queued_.end() && q->second == occurrence) result = "queued";
    queued_.erase(pane_id);
    resumed_.erase(pane_id);
    turn_of_.erase(pane_id);
  }
  // Recording a keepalive's turn belongs to the keepalive's own operations.
  auto done = host_.store().FinishScheduleRun(pane_id, occurrence, result, UnixMilli(now()));
  if (!done.ok()) {
    Logf("kevro: pane {}: schedule: finishing run {}: {}", pane_id, occurrence, done.error());
    return;
  }
  host_.broadcast();
}

void ScheduleLoop::pauseOnStop(const std::string& pane_id) {
  auto pane = host_.store().GetPane(pane_id);
  if (!pane || !pane->schedule || pane->schedule->occurrence.empty()) return;
  auto changed = host_.store().PauseScheduleBecause(pane_id, "you stopped a run", UnixMilli(now()));
  if (!changed.ok()) {
    Logf("kevro: pane {}: schedule: pausing on stop: {}", pane_id, changed.error());
    return;
  }
  if (*changed) host_.broadcast();
}

bool ScheduleLoop::quiescent(const state::Pane& p, const state::Schedule& s, int64_t now_ms) {
  if (p.status != "running" || !p.agent || p.agent->turn != "idle") return false;
  if (now_ms - s.last_run_at < 300000) return false;
  std::lock_guard lock(mu_);
  auto it = turn_of_.find(p.id);
  return it == turn_of_.end() || it->second != s.occurrence;
}

bool ScheduleLoop::reconcile(SystemTime now, bool first) {
  state::Store& store = host_.store();
  const int64_t ms = UnixMilli(now);
  bool changed = false;
  for (const state::PaneScheduleRef& ref :
       store.SchedulesIn({"running", "paused", "completed", "cancelled", "expired"})) {
    if (ref.schedule.occurrence.empty()) continue;
    auto pane = store.GetPane(ref.pane_id);
    if (!pane) continue;
    const bool alive = Alive(*pane);
    if (!first && (busy(ref.pane_id) || host_.agentStarting(ref.pane_id))) continue;
    if (first || !alive) {
      changed |= settleUnseen(*pane, ref.schedule, alive, ms);
    } else if (quiescent(*pane, ref.schedule, ms)) {
      auto done = store.FinishScheduleRun(ref.pane_id, ref.schedule.occurrence, "sent", ms);
      if (done.ok()) {
        changed = true;
      } else {
        Logf("kevro: pane {}: schedule: reconciling run {}: {}", ref.pane_id,
             ref.schedule.occurrence, done.error());
      }
    }
  }
  return changed;
}

bool ScheduleLoop::settleUnseen(const state::Pane& p, const state::Schedule& s, bool alive,
                                int64_t now_ms) {
  const bool resumed = takeResumed(p.id, s.occurrence);
  const auto [found, sure] = host_.headingLogged(p, state::RunHeadingPrefix(s));
  state::Store& store = host_.store();
  Result<state::Schedule> r = state::Schedule{};
  if (found || (!sure && alive)) {
    r = store.FinishScheduleRun(p.id, s.occurrence, "sent", now_ms);
  } else if (!sure) {
    r = store.FinishScheduleRun(p.id, s.occurrence, "skipped", now_ms);
  } else if (alive) {
    r = store.FailScheduleRun(p.id, s.occurrence,
                              "the daemon restarted before the run was delivered", now_ms);
  } else if (resumed) {
    r = store.FailScheduleRun(p.id, s.occurrence,
                              ResumeFailure(s, "the session stopped before the run reached it"),
                              now_ms);
  } else {
    r = store.FailScheduleRun(p.id, s.occurrence, "the session is not running", now_ms);
  }
  if (!r.ok()) {
    Logf("kevro: pane {}: schedule: reconciling run {}: {}", p.id, s.occurrence, r.error());
    return false;
  }
  return true;
}

bool ScheduleLoop::clearAttention(SystemTime now) {
  state::Store& store = host_.store();
  const int64_t ms = UnixMilli(now);
  bool changed = false;
  for (const state::PaneScheduleRef& ref : store.SchedulesIn({"attention"})) {
    auto pane = store.GetPane(ref.pane_id);
    if (!pane) continue;
    const bool resumable = resumeNow(*pane, ref.schedule);
    const bool alive = Alive(*pane);
    const std::string& why = ref.schedule.reason;
    const bool clear = (why == "the session is not running" && (alive || resumable)) ||
                       (why.rfind("the session could not be resumed", 0) == 0 && alive);
    if (!clear) continue;
    auto r = store.ClearScheduleAttention(ref.pane_id, ms);
    if (!r.ok()) {
      Logf("kevro: pane {}: schedule: clearing attention: {}", ref.pane_id, r.error());
      continue;
    }
    changed |= *r;
  }
  return changed;
}

}  // namespace rorara::server
