// The threads that run control work off the I/O threads: frame pipelines, lane tasks and
// request handlers. The pool grows while every thread is busy, so a handler that blocks or
// sleeps on one connection never holds up another.
#pragma once

#include <chrono>

#include "internal/base/workers.h"

namespace rorara::server {

class ControlWorkers : public Workers {
 public:
  using Workers::Workers;
};

// The process's one pool, made on first use and never destroyed.
ControlWorkers& SharedControlWorkers();

// Counts the control connections and their sockets that are still alive, so that whoever
// stops the I/O threads can first wait until none of them touches a socket any more.
class ControlLiveToken {
 public:
  ControlLiveToken();
  ~ControlLiveToken();
  ControlLiveToken(const ControlLiveToken&) = delete;
  ControlLiveToken& operator=(const ControlLiveToken&) = delete;
};
// True once every control connection and socket is gone; false when limit passed first.
bool WaitControlConnectionsGone(std::chrono::nanoseconds limit);

}  // namespace rorara::server
