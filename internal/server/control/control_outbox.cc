// The outbox and writer of a control connection: every frame is offered under the
// connection's mutex and written by one chain of writes, in the order offered. A full
// outbox stops the reader rather than the connection; the connection is closed only when
// a write finds the client reading nothing for the write timeout, or when broadcasts pile
// up past kControlOutboxLimit.
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/spin.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_view.h"
#include "internal/state/model.h"

namespace rorara::server {

const Error errControlClosed = NewError("control connection closed");
const Error errControlOverflow = NewError("control peer cannot keep up");
const Error errControlStalled = NewError("control peer stopped reading");

Error ControlConnection::offer(std::string frame, Written done, uint64_t rev, bool state_reply,
                               bool close_after, bool broadcast) {
  std::unique_lock lock(mu_);
  if (writer_closed_) return errControlClosed;
  if (state_reply) {
    if (rev > last_sent_rev_) last_sent_rev_ = rev;
  } else if (rev != 0) {
    if (rev <= last_sent_rev_) return {};
    last_sent_rev_ = rev;
  }
  if (broadcast && outbox_.size() >= static_cast<size_t>(kControlOutboxLimit)) {
    // Answers are bounded by the paused reader; events are not, and a client that takes
    // them slower than they come is let go rather than let them grow without end.
    size_t waiting = outbox_.size();
    lock.unlock();
    Logf(
        "kevro: control connection {} conn={} from {}: {} frames wait for a client that reads "
        "slower than the daemon's events come; closing it",
        id_, seq_, admission_.remote_addr, waiting);
    shut(errControlOverflow.text());
    return errControlOverflow;
  }
  writer_started_ = true;
  outbox_.push_back(
      Frame{std::make_shared<const std::string>(std::move(frame)), std::move(done), close_after});
  if (writing_) return {};
  if (answer_watch_) {
    writing_ = true;  // the watching reader starts it
    handed_.store(true, std::memory_order_release);
    return {};
  }
  startWriteLocked(lock);
  return {};
}

namespace {

// A lane request that needs no disk or child process is answered within tens of
// microseconds; one that takes longer is written the usual way once this has passed.
constexpr auto kAnswerWatch = std::chrono::microseconds(50);

}  // namespace

void ControlConnection::watchForAnswer() {
  {
    std::lock_guard lock(mu_);
    if (writing_ || writer_closed_) return;
    answer_watch_ = true;
  }
  WatchFor(kAnswerWatch, [&] { return handed_.load(std::memory_order_acquire); });
  std::unique_lock lock(mu_);
  answer_watch_ = false;
  if (!handed_.exchange(false, std::memory_order_acq_rel)) return;
  if (writer_closed_) {
    // A close came meanwhile and left the stop to the write it saw in flight.
    writing_ = false;
    stopWriterLocked(lock);
    return;
  }
  startWriteLocked(lock);
}

// Takes the next frame and starts its write; releases the lock.
void ControlConnection::startWriteLocked(std::unique_lock<std::mutex>& lock) {
  Frame next = std::move(outbox_.front());
  outbox_.pop_front();
  writing_ = true;
  lock.unlock();
  std::weak_ptr<ControlConnection> weak = weak_from_this();
  socket_->AsyncWrite(
      next.text, write_timeout_,
      [weak, done = std::move(next.done), close_after = next.close_after](Error err) {
        auto self = weak.lock();
        if (err) {
          // Closed first, so that the close carries its reason.
          if (self) self->writeFailed(err);
          err = Errorf("write control frame: {}", err);
        }
        if (done) done(err);
        if (self) self->onWritten(err, close_after);
      });
}

void ControlConnection::writeFailed(const Error& err) {
  if (!Is(err, errControlStalled) || closing()) {
    close();
    return;
  }
  std::string waited = FormatDuration(write_timeout_);
  Logf(
      "kevro: control connection {} conn={} from {}: the client has read nothing for {}; "
      "closing it",
      id_, seq_, admission_.remote_addr, waited);
  shut("the client read nothing for " + waited);
}

void ControlConnection::onWritten(Error err, bool close_after) {
  if (err || close_after) close();
  std::unique_lock lock(mu_);
  writing_ = false;
  if (writer_closed_) {
    stopWriterLocked(lock);
    return;
  }
  std::function<void()> resume;
  if (resume_reader_ && outbox_.size() <= static_cast<size_t>(kControlOutboxFrames / 2)) {
    resume = std::move(resume_reader_);
    resume_reader_ = nullptr;
  }
  if (!outbox_.empty()) {
    startWriteLocked(lock);
  } else {
    lock.unlock();
  }
  if (resume) resume();
}

bool ControlConnection::PauseReading(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  if (writer_closed_ || outbox_.size() < static_cast<size_t>(kControlOutboxFrames)) return false;
  resume_reader_ = std::move(resume);
  return true;
}

bool ControlConnection::closing() const {
  std::lock_guard lock(mu_);
  return writer_closed_;
}

// Ends the writer once no write is in flight: every waiting frame fails as closed.
void ControlConnection::stopWriterLocked(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;  // onWritten finishes the stop
  std::deque<Frame> left;
  left.swap(outbox_);
  writer_done_ = true;
  writer_cv_.notify_all();
  lock.unlock();
  for (auto& f : left) {
    if (f.done) f.done(errControlClosed);
  }
  lock.lock();
}

Error ControlConnection::sendAndWait(std::string frame, uint64_t rev, bool state_reply) {
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> outcome = done->get_future();
  RETURN_IF_ERROR(
      offer(std::move(frame), [done](Error err) { done->set_value(std::move(err)); }, rev,
            state_reply));
  return outcome.get();
}

Error ControlConnection::send(std::string frame) { return sendAndWait(std::move(frame), 0, false); }

Error ControlConnection::sendStateReply(std::string frame, uint64_t rev) {
  return sendAndWait(std::move(frame), rev, true);
}

Error ControlConnection::sendThen(std::string frame, Written written) {
  return offer(std::move(frame), std::move(written), 0, false);
}

Error ControlConnection::post(std::string frame) {
  return offer(std::move(frame), nullptr, 0, false);
}

Error ControlConnection::postStateReply(std::string frame, uint64_t rev) {
  return offer(std::move(frame), nullptr, rev, true);
}

Error ControlConnection::postThenClose(std::string frame) {
  return offer(std::move(frame), nullptr, 0, false, true);
}

Error ControlConnection::queue(std::string frame, uint64_t rev) {
  if (admission_.scopes.peer) return {};  // peers are sent no broadcasts
  return offer(std::move(frame), nullptr, rev, false, false, true);
}

void ControlConnection::queueState(uint64_t rev, const state::State& snapshot) {
  // An attached MCP shim reads only its own answers and plugins.changed.
  if (admission_.scopes.peer || mcpAttached()) return;
  View v;
  {
    std::lock_guard lock(mu_);
    if (writer_closed_ || (rev != 0 && rev <= last_sent_rev_)) return;
    v = View{protocol_, plugin_panes_, artifacts_};
  }
  state::State shaped = StateForProtocol(*host_, v.protocol, v.plugin_panes, v.artifacts, snapshot,
                                         admission_.scopes);
  queue(StateChangedFrame(shaped), rev);
}

void ControlConnection::queueEvent(const std::string& frame) { queue(frame, 0); }

void ControlConnection::close() { shut({}); }

void ControlConnection::shut(std::string reason) {
  std::unique_lock lock(mu_);
  writer_closed_ = true;
  bool close_socket = !socket_closed_;
  socket_closed_ = true;
  std::function<void()> resume = std::move(resume_reader_);
  resume_reader_ = nullptr;
  if (writer_started_ && !writer_done_) stopWriterLocked(lock);
  lock.unlock();
  if (resume) resume();
  if (!close_socket) return;
  if (reason.empty()) {
    socket_->Close();
  } else {
    socket_->CloseFor(std::move(reason), close_grace_);
  }
}

void ControlConnection::waitWriter() {
  std::unique_lock lock(mu_);
  if (!writer_started_) return;
  writer_cv_.wait(lock, [&] { return writer_done_; });
}

}  // namespace rorara::server
