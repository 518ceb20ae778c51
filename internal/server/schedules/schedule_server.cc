// The daemon's side of the schedule loop: the store, broadcasts, the native gate, the agent
// runs' idle state, sends, restarts and event logs, reached through the server.
#include <thread>

#include "internal/agent/event.h"
#include "internal/agent/log.h"
#include "internal/base/log.h"
#include "internal/plugin/errors.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/native_gate.h"
#include "internal/server/schedules/schedules.h"
#include "internal/server/server.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"

namespace rorara::server {

namespace {

// A message accepted by a snoozed session ends the snooze.
void endSnoozeForMessage(Server& s, const std::string& pane_id) {
  auto ended = s.store()->EndSnoozeForWakeup(pane_id);
  if (!ended.ok()) {
    Logf("kevro: pane {}: ending its snooze for an accepted message: {}", pane_id, ended.error());
    return;
  }
  if (*ended) s.broadcastState();
}

// The least form of the session host's Send: a user message as the person would send it. A
// parked session is started first; a starting or working one queues the message.
Result<bool> hostSend(Server& s, const std::string& pane_id, const std::string& text) {
  auto pane = s.store()->GetPane(pane_id);
  if (!pane) return Errorf("the session in pane {} is gone: {}", pane_id, plugin::ErrNotReady);
  if (pane->status != "running" && !pane->parked) {
    return Errorf("the session in pane {} is not running, and a message never restarts it: {}",
                  pane_id, plugin::ErrNotReady);
  }
  AgentPanes& agents = s.agents();
  if (pane->parked) {
    auto started = agents.restartAgentPaneWith(pane_id, false);
    if (!started.ok()) {
      return Errorf("the session in pane {} is parked and could not start: {}", pane_id,
                    started.error());
    }
    s.broadcastState();
  }
  std::shared_ptr<AgentRun> run = agents.runFor(pane_id);
  agent::UserMessage msg;
  msg.text = text;
  Result<bool> now = run->enqueue(msg);
  if (!now.ok()) return now.error();
  if (!*now) {
    agents.publishQueued(run);
    endSnoozeForMessage(s, pane_id);
    return true;
  }
  Error err;
  if (!agents.deliver(run, std::move(msg), AgentSendOpts{}, &err)) {
    if (err) return err;
    return Errorf("the session in pane {} did not take the message: {}", pane_id,
                  plugin::ErrNotReady);
  }
  endSnoozeForMessage(s, pane_id);
  return false;
}

class ServerScheduleHost : public ScheduleHost {
 public:
  explicit ServerScheduleHost(Server& s) : s_(s) {}

  state::Store& store() override { return *s_.store(); }
  bool shuttingDown() override { return s_.shuttingDown(); }
  void broadcast() override { s_.broadcastState(); }

  bool go(std::function<void()> work) override {
    auto leave = s_.nativeAdmission().background(Context::Background());
    if (!leave.ok()) return false;
    std::thread([work = std::move(work), leave = std::move(*leave)] {
      work();
      leave();
    }).detach();
    return true;
  }

  bool paneIdle(const state::Pane& p) override {
    if (p.awaiting || !p.agent || p.agent->pending_plugin_call) return false;
    // Pause holds on panes come with the pause engine; no pane is held until it lands.
    if (p.status != "running") return p.parked;
    if (p.agent->turn != "idle") return false;
    std::shared_ptr<AgentRun> run = s_.agents().runIfAny(p.id);
    if (!run) return false;
    return !run->starting() && !run->turnRunning() && run->sendingCount() == 0;
  }

  Result<bool> send(const Context& ctx, const std::string& pane_id,
                    const std::string& text) override {
    if (ctx.Done()) return ctx.Err();
    return hostSend(s_, pane_id, text);
  }

  Result<bool> restart(const std::string& pane_id) override {
    auto pane = s_.agents().restartAgentPaneWith(pane_id, false);
    if (!pane.ok()) return pane.error();
    return true;
  }

  void appendEvent(const std::string& pane_id, agent::Event ev) override {
    s_.agents().runFor(pane_id)->log->Append(std::move(ev));
  }

  // Provider-update holds come with provider updates; until then none is in force.
  bool updateHeld(const state::Pane& p) override {
    (void)p;
    return false;
  }

  bool agentStarting(const std::string& pane_id) override {
    std::shared_ptr<AgentRun> run = s_.agents().runIfAny(pane_id);
    return run && run->starting();
  }

  // Session histories come with agent history and rewind; until then a transcript is never
  // read, so the answer is not found and not sure.
  std::pair<bool, bool> headingLogged(const state::Pane& p, const std::string& prefix) override {
    (void)p;
    (void)prefix;
    return {false, false};
  }

  void endSnooze(const std::string& pane_id) override {
    auto ended = s_.store()->EndSnoozeForWakeup(pane_id);
    if (!ended.ok()) {
      Logf("kevro: pane {}: schedule: {}", pane_id, ended.error());
      return;
    }
    if (*ended) s_.broadcastState();
  }

 private:
  Server& s_;
};

}  // namespace

std::unique_ptr<ScheduleHost> serverScheduleHost(Server& s) {
  return std::make_unique<ServerScheduleHost>(s);
}

}  // namespace rorara::server
