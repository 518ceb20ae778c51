// Writes to a child's input pipe never raise SIGPIPE: while a NoSigpipe lives, SIGPIPE is
// held back on this thread, and one raised meanwhile is taken away when it ends (a write
// to a closed pipe then only fails with EPIPE).
#pragma once

#include <signal.h>

namespace rorara::agent::procwait {

class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace rorara::agent::procwait
