// The control benchmarks' loopback daemon (the server and its control handler in this
// process) and a blocking WebSocket client of it; shared by the benchmark programs that
// time control requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/peercheck/peercheck.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/server.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace rorara::server;

// The daemon with the control handler on a loopback port, over the default state or the
// store given.
class Daemon : public HttpHandler {
 public:
  explicit Daemon(std::unique_ptr<state::Store> store = nullptr) : store_(std::move(store)) {
    if (!store_) store_ = state::Store::FromState(state::DefaultState("/tmp"), "", "/tmp");
    server_ = Server::New(store_.get(), Options{});
    host_ = std::make_shared<ServerControlHost>(server_.get());
    http_ = std::make_unique<HttpServer>(this);
    auto l = peercheck::ListenTCP("127.0.0.1:0");
    port_ = (*l)->Addr().port;
    serve_ =
        std::thread([this, l = std::move(l).value()]() mutable { http_->Serve(std::move(l)); });
  }
  ~Daemon() override {
    server_->Close();
    WaitControlConnectionsGone(std::chrono::seconds(10));
    http_->Shutdown(std::chrono::seconds(5));
    http_->Close();
    serve_.join();
  }
  void ServeHTTP(const Request& req, Response& resp) override { server_->ServeHTTP(req, resp); }
  void ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> up) override {
    ServeControl(host_, req, std::move(up));
  }
  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<ServerControlHost> host_;
  std::unique_ptr<HttpServer> http_;
  std::thread serve_;
  int port_ = 0;
};

class Client {
 public:
  explicit Client(int port) : ws_(ioc_) {
    ws_.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/ws/control");
    ws_.text(true);
  }
  void Send(std::string_view s) { ws_.write(asio::buffer(s.data(), s.size())); }
  std::string Read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }
  // Reads until a frame that is not an event.
  std::string Answer() {
    for (;;) {
      std::string f = Read();
      if (f.find("\"type\":\"event\"") == std::string::npos) return f;
    }
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace rorara::bench
