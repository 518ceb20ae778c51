// Test support for the control protocol: a daemon on a loopback port whose `/ws/control`
// route is the control handler, and a small synchronous WebSocket client. Included only by
// tests; the bodies that need Beast and Asio are in control_testing.cc.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/server/control/control_host.h"
#include "internal/server/http.h"
#include "internal/server/server.h"

namespace rorara::state {
class Store;
struct State;
}  // namespace rorara::state

namespace rorara::server::testing {

// The Server's control host with test hooks: extra request types served by test handlers,
// lane timing and a clock.
class TestHost : public ServerControlHost {
 public:
  using Handler = std::function<HandlerResult(ControlRequest&)>;
  explicit TestHost(Server* s) : ServerControlHost(s) {}

  HandlerResult dispatch(ControlRequest& req) override;
  LaneTuning laneTuning() override { return tuning; }
  Clock& clock() override;
  std::chrono::nanoseconds writeTimeout() override {
    return write_timeout.count() > 0 ? write_timeout : ServerControlHost::writeTimeout();
  }
  std::chrono::nanoseconds closeGrace() override {
    return close_grace.count() > 0 ? close_grace : ServerControlHost::closeGrace();
  }

  std::map<std::string, Handler> handlers;  // set before the first connection
  LaneTuning tuning;
  Clock* clock_ = nullptr;
  std::chrono::nanoseconds write_timeout{0};  // the default when zero
  std::chrono::nanoseconds close_grace{0};    // the default when zero
};

// A Server over an in-memory store, served on a loopback port; `/ws/control` goes to the
// control handler with the test host.
class Daemon : public HttpHandler {
 public:
  Daemon();  // over the default state
  explicit Daemon(state::State model);
  // With a state file path: the plug-ins' audit logs go beside it.
  Daemon(state::State model, std::string state_path);
  // With the server's options (a state path gives plug-ins their audit logs).
  Daemon(state::State model, Options opts);

  ~Daemon() override;

  void ServeHTTP(const Request& req, Response& resp) override;
  void ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> upgrade) override;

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

// A blocking WebSocket client with a read time limit, so a broken daemon fails a test
// instead of hanging it.
class Client {
 public:
  explicit Client(int port, int rcvbuf = 0, std::chrono::seconds limit = std::chrono::seconds(20));
  ~Client();

  void Send(std::string_view text, bool binary = false);

  // The next frame; an empty text when the connection ended (close_code() tells why).
  Frame Read();

  // Reads until the response with this id, keeping the events seen on the way.
  Frame Await(int64_t id);
  Frame Call(int64_t id, std::string_view text);
  Frame Hello(int64_t id = 1, std::string_view protocols = "[2]");

  int close_code();
  // Why the last failed read failed ("" when none did), and whether it was only this client's
  // own read limit running out.
  std::string read_error() const;
  bool read_timed_out() const;

  std::vector<Frame> events;
  std::vector<Frame> others;

 private:
  struct Conn;  // the socket and its WebSocket stream
  std::unique_ptr<Conn> conn_;
};

// A WebSocket client on a plain socket, for pipelining: one thread may send while another
// reads, and sending never waits for an answer. Every wait gives up after limit.
class RawClient {
 public:
  explicit RawClient(int port, int rcvbuf = 0,
                     std::chrono::seconds limit = std::chrono::seconds(30));
  ~RawClient();

  // One masked text frame; false once the connection failed or stop became true while the
  // daemon read nothing.
  bool Send(std::string_view text, const std::atomic<bool>* stop = nullptr);

  struct Message {
    bool text = false;    // a text message: body is its payload
    bool closed = false;  // a close frame: code and body are its code and reason
    int code = 0;
    std::string body;
    std::string error;  // neither: why reading failed
  };
  // The next message; a close frame is answered with one.
  Message Read();

 private:
  bool ReadExact(char* into, size_t n, std::string* error);
  bool WriteAll(std::string_view bytes, const std::atomic<bool>* stop);
  int fd_ = -1;
  std::mutex send_mu_;  // one frame at a time
};

}  // namespace rorara::server::testing
