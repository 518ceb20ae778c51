#include "internal/server/panes/peer_trace.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "internal/base/log.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/upgrade.h"

namespace rorara::server {
namespace {

namespace asio = boost::asio;

struct PendingTrace {
  PeerEnds ends;
  std::chrono::steady_clock::time_point accepted;
  asio::any_io_executor strand;  // the connection's
  std::function<void(Result<PeerProcess>)> done;
  std::shared_ptr<ControlLiveToken> live = std::make_shared<ControlLiveToken>();
};

// A failed trace answers as an untraceable peer: never a thread or the daemon.
Result<PeerProcess> GuardedTrace(const PendingTrace& t) {
  try {
    return TraceDaemonPeer(t.ends, t.accepted);
  } catch (const std::exception& e) {
    return Errorf("the trace failed: {}", e.what());
  } catch (...) {
    return NewError("the trace failed");
  }
}

// Traces upgraded connections off the I/O threads and hands each result to its
// connection's strand. A burst is traced by a few tasks that each take the connections
// waiting in turn, rather than by a task per connection: those would all wait for the same
// look at /proc and make the pool start a thread for each of them.
class Tracer {
 public:
  void Add(ControlWorkers& workers, PendingTrace t) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(t));
      if (tasks_ >= kTasks) return;
      ++tasks_;
    }
    workers.Submit([this] { Drain(); });
  }

 private:
  static constexpr int kTasks = 4;
  static constexpr size_t kBatch = 16;

  void Drain() {
    std::vector<PendingTrace> batch;
    for (;;) {
      {
        // Taking the waiting connections a batch at a time keeps the draining tasks and the
        // I/O threads that add connections from queueing on this lock for each one.
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          --tasks_;
          return;
        }
        size_t n = std::min(waiting_.size(), kBatch);
        batch.assign(std::make_move_iterator(waiting_.begin()),
                     std::make_move_iterator(waiting_.begin() + static_cast<ptrdiff_t>(n)));
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(n));
      }
      for (PendingTrace& t : batch) {
        auto found = std::make_shared<Result<PeerProcess>>(GuardedTrace(t));
        asio::post(t.strand, [done = std::move(t.done), found, live = std::move(t.live)] {
          done(std::move(*found));
        });
      }
      batch.clear();
    }
  }

  std::mutex mu_;  // guards waiting_ and tasks_
  std::deque<PendingTrace> waiting_;
  int tasks_ = 0;  // draining tasks running, at most kTasks
};

}  // namespace

PeerEnds EndsOfUpgrade(const Request& req, Upgrade& up) {
  PeerEnds ends;
  // The peer check found the peer's socket already: its ends are needed only to find it.
  ends.peer_inode = req.peer_inode;
  if (ends.peer_inode != 0) return ends;
  boost::system::error_code ec1, ec2;
  auto remote = StreamOf(up).socket().remote_endpoint(ec1);
  auto local = StreamOf(up).socket().local_endpoint(ec2);
  if (ec1 || ec2) return ends;
  auto peer = peercheck::Endpoint::Parse(remote.address().to_string(), remote.port());
  auto self = peercheck::Endpoint::Parse(local.address().to_string(), local.port());
  if (peer.ok() && self.ok()) {
    ends.peer = *peer;
    ends.self = *self;
  }
  return ends;
}

void TraceUpgradePeer(ControlWorkers& workers, const Request& req, Upgrade& up,
                      std::function<void(Result<PeerProcess>)> done) {
  static Tracer* tracer = new Tracer();  // lives as long as the process
  PendingTrace t;
  t.ends = EndsOfUpgrade(req, up);
  t.accepted = std::chrono::steady_clock::now();
  t.strand = StreamOf(up).get_executor();
  t.done = std::move(done);
  tracer->Add(workers, std::move(t));
}

}  // namespace rorara::server
