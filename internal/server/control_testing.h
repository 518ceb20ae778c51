// Test support for the control protocol: a daemon on a loopback port whose `/ws/control`
// route is the control handler, and a small synchronous WebSocket client. Included only by
// tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/peercheck/peercheck.h"
#include "internal/server/control_frames.h"
#include "internal/server/control_host.h"
#include "internal/server/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The Server's control host with test hooks: extra request types served by test handlers,
// lane timing and a clock.
class TestHost : public ServerControlHost {
 public:
  using Handler = std::function<HandlerResult(ControlRequest&)>;
  explicit TestHost(Server* s) : ServerControlHost(s) {}

  HandlerResult dispatch(ControlRequest& req) override {
    if (auto it = handlers.find(req.type); it != handlers.end()) return it->second(req);
    return ServerControlHost::dispatch(req);
  }
  LaneTuning laneTuning() override { return tuning; }
  Clock& clock() override { return clock_ ? *clock_ : RealClock(); }
  std::chrono::nanoseconds writeTimeout() override {
    return write_timeout.count() > 0 ? write_timeout : ServerControlHost::writeTimeout();
  }

  std::map<std::string, Handler> handlers;  // set before the first connection
  LaneTuning tuning;
  Clock* clock_ = nullptr;
  std::chrono::nanoseconds write_timeout{0};  // the default when zero
};

// A Server over an in-memory store, served on a loopback port; `/ws/control` goes to the
// control handler with the test host.
class Daemon : public HttpHandler {
 public:
  explicit Daemon(state::State model = state::DefaultState("/tmp")) {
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
  ~Daemon() override {
    server_->Close();
    // The connections finish their teardown on the I/O threads before those stop.
    EXPECT_TRUE(WaitControlConnectionsGone(std::chrono::seconds(10)));
    http_->Shutdown(std::chrono::seconds(5));
    http_->Close();
    serve_.join();
  }

  void ServeHTTP(const Request& req, Response& resp) override { server_->ServeHTTP(req, resp); }
  void ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> upgrade) override {
    if (req.path == "/ws/control") {
      ServeControl(host_, req, std::move(upgrade));
      return;
    }
    server_->ServeUpgrade(req, std::move(upgrade));
  }

  int port() const { return port_; }
  TestHost& host() { return *host_; }
  Server& server() { return *server_; }
  state::Store& store() { return *store_; }

 private:
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<TestHost> host_;
  std::unique_ptr<HttpServer> http_;
  std::thread serve_;
  int port_ = 0;
};

// One parsed frame from the daemon.
struct Frame {
  std::string text;
  json::Document doc;
  json::Value root() const { return doc.root(); }
  std::string Str(std::string_view path) const;  // "error.code"
  int64_t Int(std::string_view path) const;
  bool Has(std::string_view path) const;
  std::optional<json::Value> At(std::string_view path) const;
};

inline std::optional<json::Value> Frame::At(std::string_view path) const {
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
inline std::string Frame::Str(std::string_view path) const {
  auto v = At(path);
  return v ? std::string(v->String()) : std::string();
}
inline int64_t Frame::Int(std::string_view path) const {
  auto v = At(path);
  return v ? v->Int().value_or(-1) : -1;
}
inline bool Frame::Has(std::string_view path) const { return At(path).has_value(); }

// A blocking WebSocket client with a read time limit, so a broken daemon fails a test
// instead of hanging it.
class Client {
 public:
  explicit Client(int port, int rcvbuf = 0, std::chrono::seconds limit = std::chrono::seconds(20))
      : ws_(ioc_) {
    tcp::socket& sock = ws_.next_layer();
    sock.open(tcp::v4());
    if (rcvbuf > 0) setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    sock.set_option(tcp::no_delay(true));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/control");
  }

  void Send(std::string_view text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text.data(), text.size()));
  }

  // The next frame; an empty text when the connection ended (close_code() tells why).
  Frame Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      error_ = ec;
      return Frame{"", json::Document::Parse("null").value()};
    }
    std::string text = beast::buffers_to_string(buf.data());
    auto doc = json::Document::Parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return Frame{text, doc.ok() ? std::move(doc).value() : json::Document::Parse("null").value()};
  }

  // Reads until the response with this id, keeping the events seen on the way.
  Frame Await(int64_t id) {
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
  Frame Call(int64_t id, std::string_view text) {
    Send(text);
    return Await(id);
  }
  Frame Hello(int64_t id = 1, std::string_view protocols = "[2]") {
    return Call(id, R"({"id":)" + std::to_string(id) + R"(,"type":"hello","protocols":)" +
                        std::string(protocols) + "}");
  }

  int close_code() { return static_cast<int>(ws_.reason().code); }
  beast::error_code error() const { return error_; }

  std::vector<Frame> events;
  std::vector<Frame> others;

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code error_;
};

}  // namespace rorara::server::testing
