// The WebSocket clients of the black-box tests: a plain client whose reads give up after
// ten seconds, the control connection after hello, and a reader of one JSON field.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/json.h"

namespace rorara::cmd {

namespace wstest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
}  // namespace wstest

using namespace wstest;

// One WebSocket client on a plain socket whose reads give up after ten seconds.
class Ws {
 public:
  // The HTTP status of a refused upgrade, or 101.
  int Open(uint16_t port, const std::string& target) {
    ws_.emplace(ioc_);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_->next_layer().connect(ep);
    websocket::response_type res;
    beast::error_code ec;
    ws_->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return res.result_int();
  }
  void SendText(const std::string& text) {
    ws_->text(true);
    ws_->write(asio::buffer(text));
  }
  void SendBinary(const std::string& data) {
    ws_->binary(true);
    ws_->write(asio::buffer(data));
  }
  // The next message and whether it was text; nothing when the read failed or timed out.
  // (A blocking read would wait for ever: Asio polls again when a receive timeout passes.)
  std::optional<std::pair<bool, std::string>> Read() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> result;
    ws_->async_read(buf, [&](beast::error_code ec, size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(10s);
    if (!result) {
      beast::error_code ignored;
      ws_->next_layer().close(ignored);  // ends the read; the stream is done
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (*result) return std::nullopt;
    return std::make_pair(ws_->got_text(), beast::buffers_to_string(buf.data()));
  }

 private:
  asio::io_context ioc_;
  std::optional<websocket::stream<tcp::socket>> ws_;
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
  explicit Control(uint16_t port, int protocol = 2) {
    EXPECT_EQ(ws_.Open(port, "/ws/control"), 101);
    auto hello = Request(R"({"type":"hello","protocols":[)" + std::to_string(protocol) + "]}");
    EXPECT_EQ(hello.substr(0, 40).find("\"error\""), std::string::npos) << hello;
  }
  // Sends the request with a fresh id and returns its response frame.
  std::string Request(std::string body) {
    int64_t id = ++next_;
    body.insert(1, "\"id\":" + std::to_string(id) + ",");
    ws_.SendText(body);
    for (;;) {
      auto m = ws_.Read();
      if (!m) return "";
      auto doc = json::Document::Parse(m->second);
      if (!doc.ok()) continue;
      auto idv = doc->root().Find("id");
      auto type = doc->root().Find("type");
      if (type && type->String() == "event") {
        events_.push_back(m->second);
        continue;
      }
      if (idv && idv->Int() == id) return m->second;
    }
  }
  // Waits for an event whose frame holds part.
  std::optional<std::string> WaitEvent(const std::string& part) {
    for (auto& e : events_) {
      if (e.find(part) != std::string::npos) return e;
    }
    for (;;) {
      auto m = ws_.Read();
      if (!m) return std::nullopt;
      events_.push_back(m->second);
      if (m->second.find(part) != std::string::npos) return m->second;
    }
  }
  Ws& ws() { return ws_; }

 private:
  Ws ws_;
  int64_t next_ = 0;
  std::vector<std::string> events_;
};

inline std::string Field(const std::string& frame, std::initializer_list<std::string_view> path) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return "";
  auto v = std::optional<json::Value>(doc->root());
  for (auto key : path) {
    v = v->Find(key);
    if (!v) return "";
  }
  return v->IsString() ? std::string(v->String()) : std::string(v->raw());
}

inline std::string Quoted(const std::string& s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

}  // namespace rorara::cmd
