// The WebSocket of one pane stream: over the loopback listener's plain TCP or over the
// remote listener's TLS, so one pane stream serves both. Only the pane streams and the
// remote listener include this: it brings in Beast's WebSocket and TLS streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <utility>
#include <variant>

#include "internal/server/upgrade.h"

namespace rorara::server {

class PaneWs {
 public:
  using Plain = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using Tls = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  explicit PaneWs(boost::beast::tcp_stream s) : ws_(std::in_place_type<Plain>, std::move(s)) {}
  explicit PaneWs(boost::asio::ssl::stream<boost::beast::tcp_stream> s)
      : ws_(std::in_place_type<Tls>, std::move(s)) {}

  boost::asio::any_io_executor get_executor() {
    return std::visit([](auto& w) -> boost::asio::any_io_executor { return w.get_executor(); },
                      ws_);
  }
  void binary(bool b) {
    std::visit([b](auto& w) { w.binary(b); }, ws_);
  }
  void text(bool b) {
    std::visit([b](auto& w) { w.text(b); }, ws_);
  }
  bool got_text() const {
    return std::visit([](const auto& w) { return w.got_text(); }, ws_);
  }
  template <class Buffers, class Handler>
  void async_write(const Buffers& buffers, Handler&& handler) {
    std::visit([&](auto& w) { w.async_write(buffers, std::forward<Handler>(handler)); }, ws_);
  }

  // The handshake deadline, no idle timeout or pings, the server header and the read limit.
  void prepare();
  boost::asio::awaitable<boost::beast::error_code> accept(const UpgradeHead& head);
  boost::asio::awaitable<std::pair<boost::beast::error_code, size_t>> read(
      boost::beast::flat_buffer& buffer);
  // Drops the connection without a close frame.
  void closeSocket();

 private:
  std::variant<Plain, Tls> ws_;
};

}  // namespace rorara::server
