// The plain HTTP request and response the daemon's handlers see, and the HTTP server that
// serves them on a (peer-checked) listener. Beast stays inside the .cc files; a WebSocket
// upgrade is handed over as an opaque Upgrade (upgrade.h, for the server's own files).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/peercheck/peercheck.h"

namespace rorara::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  bool body_too_large = false;  // more than kMaxRequestBody bytes were sent
  bool websocket = false;       // a WebSocket upgrade
  std::string remote_addr;      // "127.0.0.1:5555"
  std::string local_addr;       // this end, "127.0.0.1:9700"
  // The inode of the peer's socket when the listener's peer check found it, else 0.
  uint64_t peer_inode = 0;

  // The first value of a header, matched regardless of case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

inline constexpr size_t kMaxRequestBody = 1 << 20;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void Set(std::string_view name, std::string value);
};

class Upgrade;  // defined in http_server.cc; a route reaches it through upgrade.h

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Runs on a worker thread; may block briefly (store writes).
  virtual void ServeHTTP(const Request& req, Response& resp) = 0;
  // Takes over an upgrade request's connection.
  virtual void ServeUpgrade(const Request& req, std::shared_ptr<Upgrade> upgrade) = 0;
};

// "http: Server closed"
extern const Error ErrServerClosed;

struct HttpServerOptions {
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // I/O threads, each with a context of its own; 0: one per core, 2 to 16. They write every
  // frame and answer the reader-side requests themselves, so a burst of connections is
  // spread over all of the cores.
  int io_threads = 0;
  int worker_threads = 4;
};

class HttpServer {
 public:
  HttpServer(HttpHandler* handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until Shutdown or Close; returns ErrServerClosed then, or the error that ended
  // the listener. Takes ownership of the listener and closes it on return.
  Error Serve(std::unique_ptr<peercheck::Listener> listener);
  // Stops accepting, lets the requests in progress finish and closes idle connections,
  // within limit; "context deadline exceeded" when connections were still busy.
  Error Shutdown(std::chrono::nanoseconds limit);
  // Closes the listener and every connection at once.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rorara::server
