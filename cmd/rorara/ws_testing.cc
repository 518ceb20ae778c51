// The Beast side of the black-box tests' WebSocket client.
#include "cmd/rorara/ws_testing.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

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

}  // namespace rorara::cmd
