// One open pane stream as the rest of the server sees it: something that can be closed.
// The WebSocket behind it lives in pane_stream.cc.
#pragma once

#include <cstdint>
#include <string>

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
// Queue of one stream's subscription to its session.
inline constexpr int kPaneStreamQueue = 1024;

// The 9-byte header and the payload.
std::string TerminalFrame(uint8_t kind, uint64_t seq, std::string_view payload);

}  // namespace rorara::server
