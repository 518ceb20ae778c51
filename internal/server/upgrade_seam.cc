#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/build/build.h"
#include "internal/server/upgrade.h"

namespace rorara::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Accepts the WebSocket and closes it with a normal close, for routes whose protocol is
// not served yet.
void AcceptThenCloseUpgrade(std::shared_ptr<Upgrade> up) {
  auto ex = StreamOf(*up).get_executor();
  asio::co_spawn(
      ex,
      [up]() -> asio::awaitable<void> {
        constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
        websocket::stream<beast::tcp_stream> ws(std::move(StreamOf(*up)));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
          res.set(beast::http::field::server, "rorara/" + build::Current().version);
        }));
        auto [ec] = co_await ws.async_accept(HeadOf(*up), kAwait);
        if (ec) co_return;
        co_await ws.async_close(websocket::close_code::normal, kAwait);
      },
      [](std::exception_ptr e) { LogConnectionEnd("websocket", e); });
}

}  // namespace rorara::server
