#include "internal/server/control/control_testing.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <stdexcept>

#include "internal/base/time.h"
#include "internal/peercheck/peercheck.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HandlerResult TestHost::dispatch(ControlRequest& req) {
  if (auto it = handlers.find(req.type); it != handlers.end()) return it->second(req);
  return ServerControlHost::dispatch(req);
}

Clock& TestHost::clock() { return clock_ ? *clock_ : RealClock(); }

Daemon::Daemon() : Daemon(state::DefaultState("/tmp")) {}

Daemon::Daemon(state::State model) {
  store_ = state::Store::FromState(std::move(model), "", "/tmp");
  Options opts;
  opts.daemon_name = "rorara/test";
  server_ = Server::New(store_.get(), opts);
  host_ = std::make_shared<TestHost>(server_.get());
  http_ = std::make_unique<HttpServer>(this);
  auto listener = peercheck::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) throw std::runtime_error(listener.error().text());
  port_ = (*listener)->Addr().port;
  serve_ = std::thread(
      [this, l = std::move(listener).value()]() mutable { http_->Serve(std::move(l)); });
}

Daemon::~Daemon() {
  server_->Close();
  // The connections finish their teardown on the I/O threads before those stop.
  EXPECT_TRUE(WaitControlConnectionsGone(std::chrono::seconds(10)));
  http_->Shutdown(std::chrono::seconds(5));
  http_->Close();
  serve_.join();
}

void Daemon::ServeHTTP(const Request& req, Response& resp) { server_->ServeHTTP(req, resp); }

void Daemon::ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  if (req.path == "/ws/control") {
    ServeControl(host_, req, std::move(upgrade));
    return;
  }
  server_->ServeUpgrade(req, std::move(upgrade));
}

std::optional<json::Value> Frame::At(std::string_view path) const {
  json::Value v = root();
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    auto next = v.Find(key);
    if (!next) return std::nullopt;
    v = *next;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return v;
}
std::string Frame::Str(std::string_view path) const {
  auto v = At(path);
  return v ? std::string(v->String()) : std::string();
}
int64_t Frame::Int(std::string_view path) const {
  auto v = At(path);
  return v ? v->Int().value_or(-1) : -1;
}
bool Frame::Has(std::string_view path) const { return At(path).has_value(); }

struct Client::Conn {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::error_code error;  // of the last read that failed
};

Client::Client(int port, int rcvbuf, std::chrono::seconds limit) : conn_(std::make_unique<Conn>()) {
  auto& ws = conn_->ws;
  tcp::socket& sock = ws.next_layer();
  sock.open(tcp::v4());
  if (rcvbuf > 0) setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  sock.set_option(tcp::no_delay(true));
  ws.read_message_max(64 << 20);
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/control");
}

Client::~Client() = default;

void Client::Send(std::string_view text, bool binary) {
  conn_->ws.binary(binary);
  conn_->ws.write(asio::buffer(text.data(), text.size()));
}

Frame Client::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  conn_->ws.read(buf, ec);
  if (ec) {
    conn_->error = ec;
    return Frame{"", json::Document::Parse("null").value()};
  }
  std::string text = beast::buffers_to_string(buf.data());
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return Frame{text, doc.ok() ? std::move(doc).value() : json::Document::Parse("null").value()};
}

Frame Client::Await(int64_t id) {
  for (;;) {
    Frame f = Read();
    if (f.text.empty()) return f;
    if (f.Str("type") == "event") {
      events.push_back(std::move(f));
      continue;
    }
    if (f.Int("id") == id) return f;
    others.push_back(std::move(f));
  }
}

Frame Client::Call(int64_t id, std::string_view text) {
  Send(text);
  return Await(id);
}

Frame Client::Hello(int64_t id, std::string_view protocols) {
  return Call(id, R"({"id":)" + std::to_string(id) + R"(,"type":"hello","protocols":)" +
                      std::string(protocols) + "}");
}

int Client::close_code() { return static_cast<int>(conn_->ws.reason().code); }

std::string Client::read_error() const { return conn_->error ? conn_->error.message() : ""; }

bool Client::read_timed_out() const {
  return conn_->error == asio::error::would_block || conn_->error == asio::error::try_again;
}

}  // namespace rorara::server::testing
