// The Beast side of the black-box tests' WebSocket client.
#include "cmd/rorara/ws_testing.h"

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

#include "gtest/gtest.h"
#include "internal/base/json.h"

namespace rorara::cmd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Ws::Impl {
  asio::io_context ioc;
  std::optional<websocket::stream<tcp::socket>> ws;
};

Ws::Ws() : impl_(std::make_unique<Impl>()) {}
Ws::~Ws() = default;

int Ws::Open(uint16_t port, const std::string& target) {
  impl_->ws.emplace(impl_->ioc);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->ws->next_layer().connect(ep);
  websocket::response_type res;
  beast::error_code ec;
  impl_->ws->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  return res.result_int();
}

void Ws::SendText(const std::string& text) {
  impl_->ws->text(true);
  impl_->ws->write(asio::buffer(text));
}

void Ws::SendBinary(const std::string& data) {
  impl_->ws->binary(true);
  impl_->ws->write(asio::buffer(data));
}

// A blocking read would wait for ever: Asio polls again when a receive timeout passes, so
// the read runs for at most ten seconds on the client's own context.
std::optional<std::pair<bool, std::string>> Ws::Read() {
  auto& ws = *impl_->ws;
  auto& ioc = impl_->ioc;
  beast::flat_buffer buf;
  std::optional<beast::error_code> result;
  ws.async_read(buf, [&](beast::error_code ec, size_t) { result = ec; });
  ioc.restart();
  ioc.run_for(10s);
  if (!result) {
    beast::error_code ignored;
    ws.next_layer().close(ignored);  // ends the read; the stream is done
    ioc.restart();
    ioc.run();
    return std::nullopt;
  }
  if (*result) return std::nullopt;
  return std::make_pair(ws.got_text(), beast::buffers_to_string(buf.data()));
}

Control::Control(uint16_t port, int protocol) {
  EXPECT_EQ(ws_.Open(port, "/ws/control"), 101);
  auto hello = Request(R"({"type":"hello","protocols":[)" + std::to_string(protocol) + "]}");
  EXPECT_EQ(hello.substr(0, 40).find("\"error\""), std::string::npos) << hello;
}

std::string Control::Request(std::string body) {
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

std::optional<std::string> Control::WaitEvent(const std::string& part) {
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

std::string Field(const std::string& frame, std::initializer_list<std::string_view> path) {
  auto doc = json::Document::Parse(frame);
  if (!doc.ok()) return "";
  auto v = std::optional<json::Value>(doc->root());
  for (auto key : path) {
    if (v->IsArray()) {  // a decimal key indexes an array
      size_t i = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
      if (ec != std::errc() || end != key.data() + key.size()) return "";
      std::optional<json::Value> item;
      for (const json::Value& e : v->items()) {
        if (i-- == 0) {
          item = e;
          break;
        }
      }
      v = item;
    } else {
      v = v->Find(key);
    }
    if (!v) return "";
  }
  return v->IsString() ? std::string(v->String()) : std::string(v->raw());
}

std::string Quoted(const std::string& s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

}  // namespace rorara::cmd
