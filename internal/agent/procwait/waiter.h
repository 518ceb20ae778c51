// Following a piped child: a Waiter reaps the child and, a drain interval after it exits,
// closes its output pipes, so a reader stuck on a pipe that a grandchild still holds open
// gets released. Closing an fd does not wake a thread blocked in read on it, so the pipes
// are PipeReaders whose Close wakes a blocked Read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/agent/procwait/process.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace rorara::agent::procwait {

// Read of a pipe end that was closed ("file already closed").
extern const Error ErrClosed;

// The read end of a pipe, read by one task at a time, closable from any task.
class PipeReader {
 public:
  // Takes the fd over (it is made non-blocking).
  static Result<std::shared_ptr<PipeReader>> Make(UniqueFd fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Up to size bytes; 0 at end of file; ErrClosed once closed (a blocked Read included).
  Result<size_t> Read(char* buf, size_t size);
  // Closes the pipe end; a blocked Read returns ErrClosed. Later calls do nothing.
  void Close();
  bool closed() const;

 private:
  PipeReader(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  // mu_ guards every field; fd_ is closed only when no Read is using it.
  mutable std::mutex mu_;
  UniqueFd fd_;
  UniqueFd wake_;
  bool closed_ = false;
  int reading_ = 0;
};

// Closes each pipe end of the list (null entries are skipped).
void CloseAll(const std::vector<std::shared_ptr<PipeReader>>& pipes);

class Waiter {
 public:
  // Starts the background task: reap the process, then after drain close the pipes. The
  // task runs until the child has exited, whether or not the Waiter is still held.
  static std::shared_ptr<Waiter> Start(std::shared_ptr<Process> process,
                                       std::chrono::nanoseconds drain,
                                       std::vector<std::shared_ptr<PipeReader>> pipes);

  // Blocks until the child has exited and been reaped (the done signal), or ctx is done.
  Result<ExitStatus> Wait(const Context& ctx = Context::Background());
  // The child has exited and been reaped (checked without waiting).
  bool Reaped() const;
  // The drain interval has passed and the pipes were closed.
  bool DrainElapsed() const;
  const std::shared_ptr<Process>& process() const { return process_; }

  struct State;

 private:
  Waiter(std::shared_ptr<Process> process, std::shared_ptr<State> state)
      : process_(std::move(process)), state_(std::move(state)) {}
  std::shared_ptr<Process> process_;
  std::shared_ptr<State> state_;
};

}  // namespace rorara::agent::procwait
