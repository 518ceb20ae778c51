// The WebSocket clients of the black-box tests: a plain client whose reads give up after
// ten seconds, the control connection after hello, and a reader of one JSON field.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rorara::cmd {

// One WebSocket client on a plain socket whose reads give up after ten seconds.
class Ws {
 public:
  Ws();
  ~Ws();
  Ws(const Ws&) = delete;
  Ws& operator=(const Ws&) = delete;

  // The HTTP status of a refused upgrade, or 101.
  int Open(uint16_t port, const std::string& target);
  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
  // The next message and whether it was text; nothing when the read failed or timed out.
  std::optional<std::pair<bool, std::string>> Read();

 private:
  struct Impl;  // Beast stays in ws_testing.cc, compiled once
  std::unique_ptr<Impl> impl_;
};

struct Frame {
  int kind = 0;
  uint64_t seq = 0;
  std::string payload;
};

inline Frame ParseFrame(const std::string& m) {
  Frame f;
  if (m.size() < 9) return f;
  f.kind = static_cast<unsigned char>(m[0]);
  for (int i = 1; i < 9; ++i) f.seq = (f.seq << 8) | static_cast<unsigned char>(m[i]);
  f.payload = m.substr(9);
  return f;
}

// The control connection after hello; events are kept as they arrive.
class Control {
 public:
  explicit Control(uint16_t port, int protocol = 2);
  // Sends the request with a fresh id and returns its response frame.
  std::string Request(std::string body);
  // Waits for an event whose frame holds part.
  std::optional<std::string> WaitEvent(const std::string& part);
  // The events read so far.
  const std::vector<std::string>& events() const { return events_; }
  Ws& ws() { return ws_; }

 private:
  Ws ws_;
  int64_t next_ = 0;
  std::vector<std::string> events_;
};

// One field of a JSON frame along path (a decimal key indexes an array): a string's text,
// else the value as written; empty when the frame or the field is missing.
std::string Field(const std::string& frame, std::initializer_list<std::string_view> path);
// s as a JSON string literal.
std::string Quoted(const std::string& s);

// Polls cond every 20 ms until it holds; false once limit passed.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace rorara::cmd
