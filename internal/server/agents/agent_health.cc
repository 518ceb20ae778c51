#include "internal/server/agents/agent_health.h"

#include <condition_variable>
#include <cstdlib>
#include <string_view>

#include "internal/agent/event.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

bool QuietTool(std::string_view vendor, std::string_view tool) {
  if (vendor == "claude") {
    return tool == "Bash" || tool == "Agent" || tool == "Task" || tool == "TaskOutput" ||
           tool == "BashOutput";
  }
  if (vendor == "codex") return tool == "Bash";
  return false;
}

}  // namespace

HealthTiming healthTiming() {
  HealthTiming t;
  const char* e2e = std::getenv("KEVRO_E2E");
  const char* ms = std::getenv("KEVRO_E2E_HEALTH_INTERVAL_MS");
  if (e2e == nullptr || std::string_view(e2e) != "1" || ms == nullptr || *ms == '\0') return t;
  char* end = nullptr;
  long long v = std::strtoll(ms, &end, 10);
  if (*end != '\0' || v < 500 || v > 60000) return t;
  t.period = std::chrono::milliseconds(v);
  t.base_ms = 20 * v;
  t.quiet_ms = 80 * v;
  return t;
}

std::pair<int64_t, std::string> stallPolicy(const state::HealthInput& in, const HealthTiming& t) {
  if (in.open_tasks > 0) return {t.quiet_ms, "subagent"};
  if (in.sub_sessions) return {t.quiet_ms, "sub_session"};
  if (QuietTool(in.vendor, in.tool)) return {t.quiet_ms, "tool"};
  return {t.base_ms, ""};
}

void PeriodicTask::start(std::chrono::milliseconds period, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([period, fn = std::move(fn)](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, st, period, [] { return false; }) && !st.stop_requested()) {
      fn();
    }
  });
}

void PeriodicTask::stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

bool Server::noteHealthActivity(const std::string& pane_id, const agent::Event& ev) {
  if (ev.type == "session.error" && ev.reason == "cli_silent") return false;
  bool changed = false;
  if (ev.type == "process.started" || ev.type == "process.finished") {
    changed |= store_->NoteAgentQuietTask(pane_id, ev.task_id, "script",
                                          ev.type == "process.started");
  } else if (ev.type == "subagent.started" || ev.type == "subagent.finished") {
    changed |= store_->NoteAgentQuietTask(pane_id, ev.task_id, "subagent",
                                          ev.type == "subagent.started");
  }
  changed |= store_->NoteAgentStreamActivity(pane_id, NowMS());
  return changed;
}

bool Server::sweepHealth(int64_t now_ms) {
  auto leave = nativeAdmission().enterFlag(false);
  const HealthTiming timing = healthTiming();
  bool changed = store_->EvaluateAgentHealth(
      now_ms, [&](const state::HealthInput& in) { return stallPolicy(in, timing); });
  if (changed) broadcastState();
  if (leave.ok()) (*leave)();
  return changed;
}

void Server::StartHealthWatch() {
  std::shared_ptr<PeriodicTask> t;
  {
    std::lock_guard lock(mu_);
    if (!health_watch_) health_watch_ = std::make_shared<PeriodicTask>();
    t = health_watch_;
  }
  t->start(healthTiming().period, [this] { sweepHealth(NowMS()); });
}

void Server::stopHealthWatch() {
  std::shared_ptr<PeriodicTask> t;
  {
    std::lock_guard lock(mu_);
    t = health_watch_;
  }
  if (t) t->stop();
}

}  // namespace rorara::server
