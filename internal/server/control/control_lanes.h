// The two request lanes of a control connection: "content" for the fleet content transfers
// and "main" for every other lane request. A lane serves one request at a time in arrival
// order under a deadline; a request past its deadline is answered `timeout` and finishes in
// the background (at most two per lane); a full queue answers `busy`.
//
// Locking: each lane's `mu_` guards its queue, its flags and its abandoned count; the busy
// log has its own mutex. Neither is held while a handler runs or a frame is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"

namespace rorara::server {

class ControlConnection;

// At most one busy log line per window and connection.
class BusyLog {
 public:
  explicit BusyLog(std::chrono::nanoseconds window) : window_(window) {}
  // Whether to write a line now, and how many refusals were held back since the last one.
  bool allow(std::chrono::steady_clock::time_point now, int* held);

 private:
  std::mutex mu_;  // guards last_ and held_
  const std::chrono::nanoseconds window_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  int held_ = 0;
};

class ControlLane {
 public:
  ControlLane(std::string name, ControlConnection* conn, LaneTuning tuning, BusyLog* busy);
  // Offers the request without waiting; a full queue is answered `busy` at once. True when
  // the lane was idle, so the request starts now.
  bool Enqueue(ControlRequest req);
  // Drops queued jobs and waits for the lane task (the connection's context is cancelled).
  void Stop();
  // No lane task is running: Stop would not wait.
  bool idle();

 private:
  struct Job {
    ControlRequest req;
    std::chrono::steady_clock::time_point received;
  };
  void Loop(std::shared_ptr<ControlConnection> self);
  // False when this task must leave the lane: a request cut by its deadline handed it to a
  // new task, or the written answer goes on with it.
  bool Serve(Job job, const std::shared_ptr<ControlConnection>& self);
  // After an answer was written: hands the next job to a task, or ends the lane's turn.
  void Resume(const std::shared_ptr<ControlConnection>& self);
  // With mu_ held: when nothing is left to run, ends the lane's turn and says so.
  bool EndTurnIfIdleLocked();

  const std::string name_;
  ControlConnection* const conn_;
  const LaneTuning tuning_;
  BusyLog* const busy_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. A list, not a deque: most connections never queue a lane request, and
  // an empty deque still allocates its first block.
  std::list<Job> jobs_;
  bool active_ = false;  // a lane task is running
  bool closed_ = false;
  int abandoned_ = 0;  // requests past their deadline still running (at most 2)
  std::string running_;
};

class ControlLanes {
 public:
  ControlLanes(ControlConnection* conn, LaneTuning tuning);
  bool Enqueue(ControlRequest req);
  // Ends "main", then "content".
  void Stop();
  bool idle();

 private:
  BusyLog busy_;
  ControlLane main_;
  ControlLane content_;
};

// Runs the top-level dispatcher, turning an unexpected failure into "%s failed inside the
// daemon".
HandlerResult RunDispatch(ControlHost& host, ControlRequest& req);

}  // namespace rorara::server
