#include "internal/agent/procwait/waiter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

namespace rorara::agent::procwait {

const Error ErrClosed = Sentinel("file already closed");

Result<std::shared_ptr<PipeReader>> PipeReader::Make(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Errno(errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Errno(errno);
  return std::shared_ptr<PipeReader>(new PipeReader(std::move(fd), std::move(wake)));
}

PipeReader::~PipeReader() = default;

Result<size_t> PipeReader::Read(char* buf, size_t size) {
  int fd, wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return ErrClosed;
    ++reading_;
    fd = fd_.get();
    wake = wake_.get();
  }
  ssize_t n = -1;
  int err = 0;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (fds[1].revents != 0) break;  // closed
    n = ::read(fd, buf, size);
    if (n >= 0) break;
    if (errno == EINTR || errno == EAGAIN) continue;
    err = errno;
    break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  --reading_;
  if (closed_ && reading_ == 0) fd_.reset();
  if (n >= 0) return static_cast<size_t>(n);
  if (closed_) return ErrClosed;
  return Errorf("read pipe: {}", Errno(err));
}

void PipeReader::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (reading_ == 0) fd_.reset();
}

bool PipeReader::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void CloseAll(const std::vector<std::shared_ptr<PipeReader>>& pipes) {
  for (const auto& pipe : pipes) {
    if (pipe) pipe->Close();
  }
}

struct Waiter::State {
  // mu guards status and error; done and drained are also read without it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> done{false};
  std::atomic<bool> drained{false};
  Result<ExitStatus> result{ExitStatus{}};
};

std::shared_ptr<Waiter> Waiter::Start(std::shared_ptr<Process> process,
                                      std::chrono::nanoseconds drain,
                                      std::vector<std::shared_ptr<PipeReader>> pipes) {
  auto state = std::make_shared<State>();
  // Detached on purpose: like the child, the task outlives whoever started it, and it ends
  // by itself once the child has exited and the drain interval has passed.
  std::thread([process, state, drain, pipes = std::move(pipes)] {
    Result<ExitStatus> result = process->Wait();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->result = std::move(result);
      state->done = true;
    }
    state->cv.notify_all();
    std::this_thread::sleep_for(drain);
    // Set before the close, so a reader that sees ErrClosed also sees DrainElapsed.
    state->drained = true;
    CloseAll(pipes);
  }).detach();
  return std::shared_ptr<Waiter>(new Waiter(std::move(process), std::move(state)));
}

Result<ExitStatus> Waiter::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, ctx.token(), [&] { return state_->done.load(); });
  if (!state_->done) return ctx.Err();
  return state_->result;
}

bool Waiter::Reaped() const { return state_->done; }

bool Waiter::DrainElapsed() const { return state_->drained; }

}  // namespace rorara::agent::procwait
