// One control connection: its admission facts, the hello handshake, the frame pipeline its
// reader runs for every message, the outbox that every frame it is sent passes through, and
// teardown. The WebSocket itself is behind ControlSocket, so this header needs no Beast.
//
// Locking: `mu_` guards the negotiated protocol, the client's features and the outbox
// state; it is never held while calling out (socket, store, host).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_table.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/panes/pane_origin.h"

namespace rorara::server {

class ControlLanes;
class McpBinding;
struct ControlRequest;

// A WebSocket as the connection uses it. Every call is safe from any thread.
class ControlSocket {
 public:
  virtual ~ControlSocket() = default;
  // Writes one text message; done runs once with the outcome, or with errControlStalled
  // when timeout passes first (the write itself then lasts until the socket closes). The
  // connection never starts a write before the last one ended.
  virtual void AsyncWrite(std::shared_ptr<const std::string> text, std::chrono::nanoseconds timeout,
                          std::function<void(Error)> done) = 0;
  // Closes the network connection; a pending read and write then fail.
  virtual void Close() = 0;
  // Sends a close frame with code 1008 and reason once the write in flight has ended, and
  // closes the network connection when the client answered it or grace passed.
  virtual void CloseFor(std::string reason, std::chrono::nanoseconds grace) = 0;
};

// "control connection closed"
extern const Error errControlClosed;
// "control peer cannot keep up"
extern const Error errControlOverflow;
// "control peer stopped reading"
extern const Error errControlStalled;

// What admission learned about the connection.
struct ControlAdmission {
  ScopeSet scopes;
  std::string identity;     // "local", a certificate serial or a native principal
  std::string remote_addr;  // "127.0.0.1:5555"
  bool tls = false;         // came over the remote listener
  bool from_page = false;   // the upgrade carried an Origin header
  // A loopback peer that descends from the daemon: a session's own process.
  bool pane_origin = false;
  PeerProcess peer;
};

class ControlConnection : public ControlConn,
                          public std::enable_shared_from_this<ControlConnection> {
 public:
  ControlConnection(std::shared_ptr<ControlHost> host, std::shared_ptr<ControlSocket> socket,
                    ControlAdmission admission);
  ~ControlConnection() override;

  // Registers the connection and starts its lanes. False when the server is closing: the
  // connection is then closed without a frame.
  bool Open();
  // Runs the frame pipeline for one message; true when the connection must end. It never
  // waits for a write, so the connection's own strand runs it: the reader-side types are
  // answered there and lane requests handed to their lane from there.
  bool HandleFrame(std::string frame);
  // Asked by the reader after each frame: true while the outbox is full, and the reader
  // then reads nothing more until resume runs (once: the outbox has drained to half, or the
  // connection closed). A client that pipelines requests is slowed to the pace at which it
  // takes the answers, never cut off.
  bool PauseReading(std::function<void()> resume);
  // No frame is accepted any more.
  bool closing() const;
  // Ends lanes, leaves the server's set, closes and waits for the writer.
  void Teardown();
  // The same steps where none of them has to wait, so the connection's own strand can run
  // them: false when Teardown must still run (on a thread that may wait) because a lane is
  // serving a request, the connection is attached as an MCP shim or a write is in flight.
  bool TeardownWithoutWaiting();

  // ControlConn, for the state broadcast.
  int protocolVersion() const override;
  void queueState(uint64_t rev, const state::State& snapshot) override;
  void queueEvent(const std::string& frame) override;
  void close() override;
  void waitWriter() override;

  // The outbox. send waits for the write's outcome; sendThen offers the frame and, unless
  // offering it failed, runs written once with the outcome (on the thread that ended the
  // write: never wait there); post offers an answer without waiting (a failed write closes
  // the connection); queue never waits and skips a state revision the client already has
  // (0: no state, always offered).
  Error send(std::string frame);
  Error sendThen(std::string frame, std::function<void(Error)> written);
  Error sendStateReply(std::string frame, uint64_t rev);
  Error post(std::string frame);
  Error postStateReply(std::string frame, uint64_t rev);
  // As post, and the connection closes once the frame is written.
  Error postThenClose(std::string frame);
  Error queue(std::string frame, uint64_t rev);

  // The client's feature flags and version, read together.
  struct View {
    int protocol = 0;
    bool plugin_panes = false;
    bool artifacts = false;
  };
  View view() const;

  const std::string& id() const { return id_; }
  uint64_t seq() const { return seq_; }
  const std::string& caller() const { return caller_; }
  const ControlAdmission& admission() const { return admission_; }
  int reconnects() const { return reconnects_; }
  ControlHost& host() { return *host_; }
  const Context& context() const { return ctx_; }
  // The connection's MCP binding: which pane's session an MCP shim attached it to.
  McpBinding& mcp() { return *mcp_; }
  bool mcpAttached() const;

  // Outstanding off-lane tasks (git requests, pane git requests, adapt checks), bounded
  // by their runner.
  std::atomic<int32_t> gitAsks{0};
  std::atomic<int32_t> sessionAsks{0};  // outstanding saved-session listings
  // Context reports still being asked of a CLI (at most 4).
  std::atomic<int32_t> contextAsks{0};

 private:
  using Written = std::function<void(Error)>;
  struct Frame {
    std::shared_ptr<const std::string> text;
    Written done;  // empty for answers posted and broadcasts queued
    bool close_after = false;
  };

  Error offer(std::string frame, Written done, uint64_t rev, bool state_reply,
              bool close_after = false, bool broadcast = false);
  Error sendAndWait(std::string frame, uint64_t rev, bool state_reply);
  void startWriteLocked(std::unique_lock<std::mutex>& lock);
  // A write failed: closes, with a close reason when the client stopped reading.
  void writeFailed(const Error& err);
  void onWritten(Error err, bool close_after);
  // Closes the writer and the socket once (with a close frame carrying reason when it is
  // not empty) and wakes a paused reader.
  void shut(std::string reason);
  void stopWriterLocked(std::unique_lock<std::mutex>& lock);
  // On the reader's thread, right after it handed a request to an idle lane: watches for a
  // short while for the first frame offered and starts its write here.
  void watchForAnswer();
  // Teardown up to the wait for the writer.
  void endAndClose();
  bool handshake(const ControlRequest& req);
  std::string helloResult(int version);
  Error HiddenPane(const ControlRequest& req);
  bool refusePaneOrigin(const ControlRequest& req);

  ControlLiveToken live_;  // first: released after every other member
  const std::shared_ptr<ControlHost> host_;
  const std::shared_ptr<ControlSocket> socket_;
  const ControlAdmission admission_;
  const std::string id_;
  const uint64_t seq_;
  const std::string caller_;
  const std::chrono::nanoseconds write_timeout_;
  const std::chrono::nanoseconds close_grace_;
  int reconnects_ = 0;
  Context ctx_;
  std::unique_ptr<ControlLanes> lanes_;
  const std::shared_ptr<McpBinding> mcp_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> origin_refusal_logged_{false};

  mutable std::mutex mu_;
  std::condition_variable writer_cv_;
  // Guarded by mu_.
  int protocol_ = 0;
  bool plugin_panes_ = false;
  bool artifacts_ = false;
  uint64_t last_sent_rev_ = 0;
  std::deque<Frame> outbox_;  // waiting frames, not the one being written
  bool writer_started_ = false;
  bool writing_ = false;
  // The reader watches for an answer: the next frame offered to an idle writer is left for
  // it to write (handed_ is then set) rather than handed to its thread, a wake-up that costs
  // about as long as the rest of a lane request's round trip.
  bool answer_watch_ = false;
  std::atomic<bool> handed_{false};
  bool writer_closed_ = false;
  bool writer_done_ = false;
  bool socket_closed_ = false;
  std::function<void()> resume_reader_;  // set while the reader waits for room
};

// The per-connection sequence counter; the first connection after start is 1.
uint64_t NextControlConnSeq();

}  // namespace rorara::server
