// The control protocol over the remote listener's TLS streams. Only the remote listener
// and control_socket.cc include this: it brings in Beast's TLS stream.
#pragma once

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>

#include "internal/server/control/control_conn.h"
#include "internal/server/upgrade.h"

namespace rorara::server {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Takes over a verified device's `/ws/control` upgrade with the admission the listener
// built from the device registry; the socket is returned so the listener can close it when
// the device is revoked or re-scoped.
std::shared_ptr<ControlSocket> ServeControlTLS(std::shared_ptr<ControlHost> host,
                                               TlsStream stream, UpgradeHead head,
                                               ControlAdmission admission);

}  // namespace rorara::server
