// schedules: the loop that delivers pane schedules' due runs to agent sessions (a pass every
// 30 s and a kick at a turn's end), the turn events that finish runs, and the four
// pane.schedule.* requests. Calls the store's schedule operations (state/schedules), the
// agent runs (send, restart, event log) through ScheduleHost, and the native gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/server/wait_group.h"

namespace rorara::agent {
struct Event;
}  // namespace rorara::agent

namespace rorara::state {
class Store;
struct Pane;
struct Schedule;
struct ScheduleRun;
}  // namespace rorara::state

namespace rorara::server {

class ControlHost;
class Server;
struct ControlRequest;
struct HandlerResult;

// The requests.
HandlerResult SetPaneScheduleHandler(ControlHost& host, ControlRequest& req);
HandlerResult PausePaneScheduleHandler(ControlHost& host, ControlRequest& req);
HandlerResult ResumePaneScheduleHandler(ControlHost& host, ControlRequest& req);
HandlerResult CancelPaneScheduleHandler(ControlHost& host, ControlRequest& req);

// The pass interval: 30 s, or KEVRO_E2E_SCHEDULE_INTERVAL_MS (500 ms to 60 s) when KEVRO_E2E
// is exactly "1".
std::chrono::milliseconds scheduleTick();
// With KEVRO_E2E exactly "1" and KEVRO_E2E_SCHEDULE_CLOCK_FILE set: the wall clock plus the
// signed milliseconds the file holds at each reading (0 when it cannot be read).
std::function<SystemTime()> e2eScheduleClock();

// What the loop needs beside the store; the daemon's is made from the server.
class ScheduleHost {
 public:
  virtual ~ScheduleHost() = default;
  virtual state::Store& store() = 0;
  virtual bool shuttingDown() = 0;
  virtual void broadcast() = 0;
  // Runs work in the background through the native gate; false when the gate refused it.
  virtual bool go(std::function<void()> work) = 0;
  // Whether a copy of a running or parked pane may take a run now.
  virtual bool paneIdle(const state::Pane& p) = 0;
  // The session host's Send: queued, or an error.
  virtual Result<bool> send(const Context& ctx, const std::string& pane_id,
                            const std::string& text) = 0;
  // Restarts a stopped session (resuming its conversation); changed, or an error.
  virtual Result<bool> restart(const std::string& pane_id) = 0;
  virtual void appendEvent(const std::string& pane_id, agent::Event ev) = 0;
  // A provider update holds the pane's CLI.
  virtual bool updateHeld(const state::Pane& p) = 0;
  virtual bool agentStarting(const std::string& pane_id) = 0;
  // Whether the session's transcript shows a user message beginning with prefix: found,
  // and sure (the transcript could be read).
  virtual std::pair<bool, bool> headingLogged(const state::Pane& p, const std::string& prefix) = 0;
  // Ends a snooze of the pane as a wake-up (logs its own errors).
  virtual void endSnooze(const std::string& pane_id) = 0;
};

std::unique_ptr<ScheduleHost> serverScheduleHost(Server& s);

// The loop. mu_ guards every member below it; it is never held while the store, the host or
// another lock is called, so it takes part in no lock order.
class ScheduleLoop {
 public:
  explicit ScheduleLoop(ScheduleHost& host);
  ~ScheduleLoop();
  ScheduleLoop(const ScheduleLoop&) = delete;
  ScheduleLoop& operator=(const ScheduleLoop&) = delete;

  // StartScheduleLoop and stopScheduleLoop: each once; a stopped loop never starts again.
  void start(std::chrono::milliseconds interval);
  void stop();
  // The schedule clock (the wall clock unless set).
  SystemTime now();
  void setClock(std::function<SystemTime()> clock);

  // One pass.
  void tick(const Context& ctx, SystemTime now);
  void kick(const std::string& pane_id);
  void deliver(const Context& ctx, const std::string& pane_id, SystemTime now);
  void noteTurnEvent(const std::string& pane_id, const agent::Event& ev);
  void pauseOnStop(const std::string& pane_id);
  // Waits for every delivery started by passes and kicks (tests).
  void drain();
  bool takeResumed(const std::string& pane_id, const std::string& occurrence);

 private:
  // True when something changed.
  bool deliverOnce(const Context& ctx, const std::string& pane_id, SystemTime now);
  bool reconcile(SystemTime now, bool first);
  bool settleUnseen(const state::Pane& p, const state::Schedule& s, bool alive, int64_t now_ms);
  bool clearAttention(SystemTime now);
  bool resumeNow(const state::Pane& p, const std::optional<state::Schedule>& s);
  Result<bool> resumeAndSend(const Context& ctx, const state::Pane& p, const state::ScheduleRun& run);
  void turnEnded(const std::string& pane_id);
  bool busy(const std::string& pane_id);
  bool quiescent(const state::Pane& p, const state::Schedule& s, int64_t now_ms);

  ScheduleHost& host_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::function<SystemTime()> clock_;
  std::map<std::string, bool> busy_, again_;
  std::map<std::string, std::string> queued_, resumed_, turn_of_;
  bool started_ = false;
  bool stopped_ = false;
  bool reconciled_ = false;
  Context loop_ctx_ = Context::Background().WithCancel();
  Context kick_ctx_ = Context::Background().WithCancel();
  std::jthread task_;
  WaitGroup inflight_;
  WaitGroup kicks_;
};

}  // namespace rorara::server
