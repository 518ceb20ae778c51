// One open pane stream as the rest of the server sees it: something that can be closed.
// The WebSocket behind it lives in pane_stream.cc. The frames a stream sends and the
// bounded backlog of one reader are shared pieces of every pane stream kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rorara::server {

class PaneConn {
 public:
  virtual ~PaneConn() = default;
  // Drops the connection without a close frame; clients reconnect with `since`.
  virtual void closeConn() = 0;
};

// The frame kinds of a terminal stream.
inline constexpr uint8_t kFrameSnapshot = 1;
inline constexpr uint8_t kFrameOutput = 2;
inline constexpr uint8_t kFrameHistory = 3;
inline constexpr size_t kPaneReadLimit = 1048576;

// The `since` query parameter of a pane stream, as sent; empty when absent.
std::string SinceParam(std::string_view query);
// A stream sequence number written in decimal, or nothing.
std::optional<uint64_t> ParseSeq(std::string_view s);

// Queue, in chunks, of the one subscription that all the streams of a pane share.
inline constexpr int kPaneStreamQueue = 1024;

// The 9-byte header and the payload.
std::string TerminalFrame(uint8_t kind, uint64_t seq, std::string_view payload);

// One message of a pane stream, made once and shared by every reader that sends it. A
// terminal frame keeps its 9-byte header apart from its payload, so live output is sent
// straight from the ring's chunk, never copied.
struct StreamFrame {
  bool binary = true;
  uint8_t kind = 0;  // a terminal frame's kind; 0 for a text frame
  uint64_t seq = 0;
  std::shared_ptr<const std::string> payload;

  size_t size() const { return (kind != 0 ? 9 : 0) + (payload ? payload->size() : 0); }
};
StreamFrame MakeTerminalFrame(uint8_t kind, uint64_t seq, std::string_view payload);
StreamFrame MakeChunkFrame(uint64_t seq, std::shared_ptr<const std::string> payload);
StreamFrame MakeTextFrame(std::string text);

// The most one reader may have waiting to be written. Output waits for room in a reader
// that keeps writing; beside other readers, one that takes nothing for kPaneReaderPatience
// while full is stalled.
inline constexpr size_t kPaneReaderQueueBytes = size_t{1} << 20;
inline constexpr std::chrono::milliseconds kPaneReaderPatience{500};

// One reader's frames waiting to be written, bounded by their bytes rather than their
// count, so that a burst of small frames is not taken for a stall. Producers push from any
// thread; the reader's writer takes the frames in order. The writer is either busy or idle:
// the push that finds it idle says so, and its caller starts the writer, which then runs
// until next() finds the queue empty.
class FrameQueue {
 public:
  enum class Push {
    kQueued,       // the busy writer will reach it
    kStartWriter,  // queued; the writer was idle and must be started
    kFull,         // refused: the backlog would pass the bound
    kClosed,       // refused: the queue is closed
  };

  explicit FrameQueue(size_t max_bytes = kPaneReaderQueueBytes) : max_(max_bytes) {}

  // A frame always fits an empty queue; force queues it whatever the backlog (the first
  // frames of a stream).
  Push push(StreamFrame frame, bool force = false);
  // Waits until a frame of size bytes fits, the queue closes (false) or the writer takes
  // nothing for patience (false: it is stalled).
  bool waitRoom(size_t size, std::chrono::milliseconds patience);
  // The writer's next frame into out, together with the output frames queued right after
  // it while out holds at most max_bytes, so that a backlog goes out in few writes. False,
  // and the writer idle, once the queue is empty or closed.
  bool next(std::vector<StreamFrame>* out, size_t max_bytes);
  // Drops what waits and refuses every later push.
  void close();
  size_t bytes() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable taken_cv_;
  uint64_t taken_ = 0;  // frames the writer has taken, so a waiter sees progress
  std::deque<StreamFrame> frames_;
  size_t bytes_ = 0;
  const size_t max_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace rorara::server
