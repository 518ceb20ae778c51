#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/server/http.h"
#include "internal/server/upgrade.h"

namespace rorara::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error ErrServerClosed = Sentinel("http: Server closed");

static_assert(std::is_same_v<UpgradeStream, beast::tcp_stream>);
static_assert(std::is_same_v<UpgradeHead, http::request<http::empty_body>>);

class Upgrade {
 public:
  Upgrade(beast::tcp_stream stream, beast::flat_buffer buffer,
          http::request<http::empty_body> request)
      : stream(std::move(stream)), buffer(std::move(buffer)), request(std::move(request)) {}

  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // bytes read past the request head
  http::request<http::empty_body> request;
};

UpgradeStream& StreamOf(Upgrade& up) { return up.stream; }
const UpgradeHead& HeadOf(const Upgrade& up) { return up.request; }

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The longest header name or value a Beast field can hold; its storage counts in 16 bits.
constexpr size_t kMaxFieldBytes = 65533;
// The limit of a request head: Beast holds the request line to it, the parser below the
// fields together.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// Beast's request parser, with two limits of its own on header fields (and chunk trailers):
// a field too long for Beast's storage, and fields that together pass the head limit, end
// the parse as a head over the limit. Beast itself would throw out of the read for the first
// and, since it counts only the part of a head not yet parsed, keep taking small fields.
template <class Body>
class RequestParser : public http::request_parser<Body> {
 public:
  using http::request_parser<Body>::request_parser;

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    field_bytes_ += name_string.size() + value.size() + 4;  // ": " and the line end
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes ||
        field_bytes_ > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }

  size_t field_bytes_ = 0;
};

// Answers a head over the limit with 431 and closes. The client may still be sending its
// head: what it sends during the next second is read and dropped, so that closing with
// unread bytes does not reset the connection before the answer is read.
asio::awaitable<void> AnswerHeaderTooLarge(beast::tcp_stream& stream) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(http::status::request_header_fields_too_large);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "431 Request Header Fields Too Large\n";
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
  if (wec) co_return;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(1));
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    if (rec) break;
  }
}

}  // namespace

void LogConnectionEnd(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Logf("kevro: {}: connection ended by an error: {}", what, ex.what());
  } catch (...) {
    Logf("kevro: {}: connection ended by an unknown error", what);
  }
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Response::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// One connection's handle for the server: its strand and socket, and whether it is
// waiting for a new request (idle connections are closed by a graceful shutdown).
struct ConnCtl {
  asio::strand<asio::io_context::executor_type> strand;
  beast::tcp_stream* stream = nullptr;  // touched only on the strand
  std::atomic<bool> idle{true};
  explicit ConnCtl(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
};

void CloseSocket(const std::shared_ptr<ConnCtl>& ctl) {
  asio::post(ctl->strand, [ctl] {
    if (ctl->stream) {
      beast::error_code ec;
      ctl->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      ctl->stream->socket().close(ec);
    }
  });
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  HttpHandler* handler;
  HttpServerOptions options;
  // One context per I/O thread, each run by its thread alone, and every connection kept on
  // one of them: a context shared by several threads hands each event and completion from
  // the thread that polled it to another, a thread wake-up per step of every connection.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::atomic<size_t> next_ioc{0};
  asio::thread_pool workers;
  std::vector<std::thread> io_threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool shutting_down = false;
  bool stopped = false;
  peercheck::Listener* listener = nullptr;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<ConnCtl>> conns;

  Impl(HttpHandler* h, HttpServerOptions o)
      : handler(h), options(o), workers(static_cast<size_t>(o.worker_threads)) {
    int threads = options.io_threads;
    if (threads <= 0) {
      threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 16);
    }
    for (int i = 0; i < threads; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*iocs.back()));
    }
    for (auto& ctx : iocs) {
      io_threads.emplace_back([&ioc = *ctx] {
        // A handler that throws must not end the daemon: log it and go on serving.
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            Logf("kevro: http: a connection's handler failed: {}", e.what());
          } catch (...) {
            Logf("kevro: http: a connection's handler failed");
          }
        }
      });
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
    }
    work.clear();
    for (auto& ctx : iocs) ctx->stop();
    for (auto& t : io_threads) t.join();
    workers.join();
  }

  bool Closing() {
    std::lock_guard lock(mu);
    return shutting_down;
  }

  void Forget(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }

  // What the listener knew of the peer.
  struct Peer {
    std::string addr;
    uint64_t inode = 0;
    std::string local;  // this end
  };
  asio::awaitable<void> Session(std::shared_ptr<ConnCtl> ctl, uint64_t id, tcp::socket socket,
                                Peer peer);
  asio::awaitable<void> Serve(std::shared_ptr<ConnCtl> ctl, uint64_t id, beast::tcp_stream& stream,
                              const Peer& peer, bool& handed_over);
};

asio::awaitable<void> HttpServer::Impl::Session(std::shared_ptr<ConnCtl> ctl, uint64_t id,
                                                tcp::socket socket, Peer peer) {
  const std::string& remote = peer.addr;
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  ctl->stream = &stream;
  bool handed_over = false;
  // Nothing a client sends may end the daemon: whatever escapes the exchange ends only this
  // connection, with one line.
  try {
    co_await Serve(ctl, id, stream, peer, handed_over);
  } catch (const std::exception& e) {
    Logf("kevro: http: connection from {} ended by an error: {}", remote, e.what());
  } catch (...) {
    Logf("kevro: http: connection from {} ended by an unknown error", remote);
  }
  if (!handed_over) {
    ctl->stream = nullptr;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    Forget(id);
  }
}

asio::awaitable<void> HttpServer::Impl::Serve(std::shared_ptr<ConnCtl> ctl, uint64_t id,
                                              beast::tcp_stream& stream, const Peer& peer,
                                              bool& handed_over) {
  const std::string& remote = peer.addr;
  beast::flat_buffer buffer;
  for (;;) {
    ctl->idle = true;
    if (Closing()) co_return;
    stream.expires_after(options.read_header_timeout);
    RequestParser<http::empty_body> head;
    head.header_limit(kMaxHeaderBytes);
    head.body_limit(kMaxRequestBody);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kAwait);
    if (ec == http::error::header_limit) {
      ctl->idle = false;
      co_await AnswerHeaderTooLarge(stream);
      co_return;
    }
    if (ec) co_return;
    ctl->idle = false;
    stream.expires_never();

    Request req;
    const auto& h = head.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    req.remote_addr = remote;
    req.peer_inode = peer.inode;
    req.local_addr = peer.local;
    for (const auto& field : h) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::string_view target = req.target;
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    if (auto u = boost::urls::parse_origin_form(target); u) {
      req.path = std::string(u->path());
      req.query = std::string(u->encoded_query());
    }

    if (beast::websocket::is_upgrade(h)) {
      req.websocket = true;
      ctl->stream = nullptr;
      auto up = std::make_shared<Upgrade>(std::move(stream), std::move(buffer), head.release());
      handed_over = true;
      Forget(id);  // upgraded connections are the route's to close
      handler->ServeUpgrade(req, std::move(up));
      co_return;
    }

    // Beast's moving constructor takes its own parser type.
    RequestParser<http::string_body> parser(
        static_cast<http::request_parser<http::empty_body>&&>(head));
    bool keep_alive = parser.get().keep_alive();
    if (!parser.is_done()) {
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (bec == http::error::body_limit) {
        req.body_too_large = true;
        keep_alive = false;
      } else if (bec == http::error::header_limit) {  // chunk trailers
        co_await AnswerHeaderTooLarge(stream);
        co_return;
      } else if (bec) {
        co_return;
      }
    }
    req.body = std::move(parser.get().body());

    Response resp;
    co_await asio::co_spawn(
        workers,
        [&]() -> asio::awaitable<void> {
          try {
            handler->ServeHTTP(req, resp);
          } catch (const std::exception& e) {
            Logf("kevro: http: {} {} from {} failed: {}", req.method, req.path, remote, e.what());
            resp = Response{};
            resp.status = 500;
            resp.Set("Content-Type", "text/plain; charset=utf-8");
            resp.body = "500 Internal Server Error\n";
            keep_alive = false;
          }
          co_return;
        },
        asio::use_awaitable);

    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(resp.status));
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    res.body() = std::move(resp.body);
    if (Closing()) keep_alive = false;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
    if (wec || !keep_alive) co_return;
  }
}

HttpServer::HttpServer(HttpHandler* handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(handler, options)) {}

HttpServer::~HttpServer() {
  Close();
  impl_->Stop();
}

Error HttpServer::Serve(std::unique_ptr<peercheck::Listener> listener) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) {
      listener->Close();
      return ErrServerClosed;
    }
    impl_->listener = listener.get();
  }
  std::chrono::milliseconds backoff(0);
  Error result;
  for (;;) {
    Result<peercheck::Conn> r = listener->Accept();
    if (!r.ok()) {
      if (impl_->Closing()) {
        result = ErrServerClosed;
        break;
      }
      if (Is(r.error(), peercheck::ErrClosed)) {
        result = r.error();
        break;
      }
      // Like a temporary accept error: back off and go on.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      Logf("http: Accept error: {}; retrying in {}", r.error().text(), FormatDuration(backoff));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    peercheck::Conn conn = std::move(r).value();
    auto& ioc = *impl_->iocs[impl_->next_ioc++ % impl_->iocs.size()];
    auto strand = asio::make_strand(ioc);
    tcp::socket socket(strand);
    beast::error_code ec;
    socket.assign(conn.peer().v6 ? tcp::v6() : tcp::v4(), conn.fd(), ec);
    if (ec) continue;
    conn.Release();
    auto ctl = std::make_shared<ConnCtl>(strand);
    uint64_t id;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->shutting_down) {
        result = ErrServerClosed;
        break;  // the socket closes
      }
      id = ++impl_->next_id;
      impl_->conns[id] = ctl;
    }
    asio::co_spawn(
        strand,
        impl_->Session(ctl, id, std::move(socket), {conn.peer().String(), conn.peer_inode(), conn.local().String()}),
        [](std::exception_ptr e) { LogConnectionEnd("http", e); });
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->listener = nullptr;
  }
  listener->Close();
  return result;
}

Error HttpServer::Shutdown(std::chrono::nanoseconds limit) {
  std::unique_lock lock(impl_->mu);
  impl_->shutting_down = true;
  if (impl_->listener) impl_->listener->Close();
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto& [id, ctl] : impl_->conns) {
      if (ctl->idle) CloseSocket(ctl);
    }
    if (impl_->conns.empty()) return {};
    if (impl_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return ErrDeadlineExceeded;
    }
  }
}

void HttpServer::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->shutting_down = true;
  if (impl_->listener) impl_->listener->Close();
  for (auto& [id, ctl] : impl_->conns) CloseSocket(ctl);
}

void RefuseUpgrade(std::shared_ptr<Upgrade> up, Response resp) {
  auto ex = up->stream.get_executor();
  asio::co_spawn(
      ex,
      [up, resp = std::move(resp)]() -> asio::awaitable<void> {
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(resp.status));
        for (const auto& [k, v] : resp.headers) res.insert(k, v);
        res.body() = resp.body;
        res.keep_alive(false);
        res.prepare_payload();
        up->stream.expires_after(std::chrono::seconds(5));
        co_await http::async_write(up->stream, res, kAwait);
        beast::error_code ec;
        up->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        up->stream.socket().close(ec);
      },
      [](std::exception_ptr e) { LogConnectionEnd("upgrade refusal", e); });
}

}  // namespace rorara::server
