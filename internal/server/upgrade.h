// The connection of a WebSocket upgrade request, handed from the HTTP server to a route.
// Includes Beast: only the server's own .cc files include it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/server/http.h"

namespace rorara::server {

class Upgrade {
 public:
  Upgrade(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
          boost::beast::http::request<boost::beast::http::empty_body> request)
      : stream(std::move(stream)), buffer(std::move(buffer)), request(std::move(request)) {}

  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the request head
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

// Answers the upgrade request with a plain response instead and closes the connection.
void RefuseUpgrade(std::shared_ptr<Upgrade> upgrade, Response resp);

// A pane stream's WebSocket options: the handshake deadline, no idle timeout or pings, the
// server header and the read limit.
void PreparePaneSocket(boost::beast::websocket::stream<boost::beast::tcp_stream>& ws);

// The completion of a connection's coroutine: an exception that ended it is logged once,
// naming what the connection served.
void LogConnectionEnd(std::string_view what, std::exception_ptr e);

}  // namespace rorara::server
