// The connection of a WebSocket upgrade request, handed from the HTTP server to a route.
// Upgrade itself is defined by the HTTP server; a route reaches the stream and the request
// head through the two functions below. The Beast types are only declared here (their
// headers cost seconds per unit) and checked against Beast's own in http_server.cc.
#pragma once

#include <boost/asio/ts/netfwd.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <exception>
#include <memory>
#include <string_view>

#include "internal/server/http.h"

namespace boost::beast {
class unlimited_rate_policy;
template <class Protocol, class Executor, class RatePolicy>
class basic_stream;
namespace http {
template <class Allocator>
class basic_fields;
template <bool isRequest, class Body, class Fields>
class message;
struct empty_body;
}  // namespace http
}  // namespace boost::beast

namespace rorara::server {

// boost::beast::tcp_stream
using UpgradeStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor,
                                                 boost::beast::unlimited_rate_policy>;
// boost::beast::http::request<boost::beast::http::empty_body>
using UpgradeHead =
    boost::beast::http::message<true, boost::beast::http::empty_body,
                                boost::beast::http::basic_fields<std::allocator<char>>>;

class Upgrade;

// The upgraded connection's stream, for the route to move into its WebSocket.
UpgradeStream& StreamOf(Upgrade& up);
// The upgrade request's head, which the WebSocket handshake answers.
const UpgradeHead& HeadOf(const Upgrade& up);

// Answers the upgrade request with a plain response instead and closes the connection.
void RefuseUpgrade(std::shared_ptr<Upgrade> upgrade, Response resp);

// A pane stream's WebSocket options: the handshake deadline, no idle timeout or pings, the
// server header and the read limit.
void PreparePaneSocket(boost::beast::websocket::stream<UpgradeStream>& ws);

// The completion of a connection's coroutine: an exception that ended it is logged once,
// naming what the connection served.
void LogConnectionEnd(std::string_view what, std::exception_ptr e);

}  // namespace rorara::server
