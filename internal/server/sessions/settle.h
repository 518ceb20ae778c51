// sessions: settling and snoozing from clients, the attention loop, and the settle notes
// delivered to agent event logs. It calls the store's settle operations (state/settle) and
// the agent runs' event logs; babysit, blocks, card releases, retention and parking are
// the named seams below until their features land.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace rorara::agent {
struct Event;
}  // namespace rorara::agent

namespace rorara::state {
class Store;
struct SettleNote;
struct SettleTransition;
}  // namespace rorara::state

namespace rorara::server {

class ControlHost;
class Server;
struct ControlRequest;
struct HandlerResult;

// pane.settle and pane.snooze.
HandlerResult SettlePaneHandler(ControlHost& host, ControlRequest& req);
HandlerResult SnoozePaneHandler(ControlHost& host, ControlRequest& req);

// What the attention pass does beside the store; each step may be empty. The daemon's
// steps come from attentionStepsOf.
struct AttentionSteps {
  std::function<Result<std::function<void()>>()> enter_gate;  // background work of the gate
  std::function<void()> broadcast;
  std::function<void()> babysit_kick_all;
  std::function<void()> release_blocked;
  std::function<void()> offer_card_releases;
  std::function<void(SystemTime)> retention_pass;
  std::function<void()> park_sweep;
};
AttentionSteps attentionStepsOf(Server& s);

// One pass: automatic settling, waking due snoozes and the steps after them, in order.
void attentionPass(state::Store& store, SystemTime now, const AttentionSteps& steps);

// The attention period: 60 s, or KEVRO_E2E_ATTENTION_INTERVAL_MS when KEVRO_E2E is 1.
std::chrono::milliseconds attentionInterval();

// The loop that runs a pass every period, the first one a period after start. stop returns
// once a pass in progress has finished; it returns at once when the loop never started.
class AttentionLoop {
 public:
  AttentionLoop() = default;
  ~AttentionLoop();
  AttentionLoop(const AttentionLoop&) = delete;
  AttentionLoop& operator=(const AttentionLoop&) = delete;

  void start(std::chrono::milliseconds period, std::function<void(SystemTime)> pass);
  void stop();

 private:
  std::jthread task_;
};

// The seams of features not built yet; each does nothing until its feature lands.
void babysitKick(Server* s, const std::string& pane_id);
void babysitKickAll(Server* s);
void releaseBlocked(Server* s);
void offerCardRelease(Server* s, const std::string& pane_id);
void offerCardReleases(Server* s);
void retentionPass(Server* s, SystemTime now);
void parkSoon(Server* s, const std::string& pane_id);
void parkSweep(Server* s);

// The settle observer: appends session.settled or session.unsettled to the event log of the
// pane's agent run, when it has one.
void deliverSettleNote(Server& s, const state::SettleTransition& t);
// The agent event a note becomes.
agent::Event settleNoteEvent(const state::SettleNote& note);
// Merges notes (staging order) into events (time order): an event at a note's time comes
// before it; with truncated, notes earlier than the first event are dropped.
std::vector<agent::Event> withSettleNotes(const std::vector<agent::Event>& events,
                                          const std::vector<state::SettleNote>& notes,
                                          bool truncated);

}  // namespace rorara::server
