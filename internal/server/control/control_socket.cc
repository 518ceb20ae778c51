// The Beast side of a control connection: the WebSocket upgrade, the read loop and the
// socket the outbox writes through. Opening and the frame pipeline run on the connection's
// strand (they never wait for a write or a handler); teardown, which may wait, runs on the
// control workers.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/log.h"
#include "internal/peercheck/peercheck.h"
#include "internal/server/control/control_conn.h"
#include "internal/server/control/control_frames.h"
#include "internal/server/control/control_host.h"
#include "internal/server/control/control_tls.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/http.h"
#include "internal/server/incidents/incidents.h"
#include "internal/server/panes/peer_trace.h"
#include "internal/server/server.h"
#include "internal/server/upgrade.h"

namespace rorara::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The WebSocket shared by the read loop and the outbox; touched only on its strand. Next is
// the plain TCP stream of the loopback listener or the TLS stream of the remote one.
template <class Next>
class BeastSocket : public ControlSocket, public std::enable_shared_from_this<BeastSocket<Next>> {
 public:
  using WsStream = websocket::stream<Next>;
  using std::enable_shared_from_this<BeastSocket<Next>>::shared_from_this;
  using std::enable_shared_from_this<BeastSocket<Next>>::weak_from_this;
  explicit BeastSocket(Next stream)
      : ws_(std::move(stream)), watch_(ws_.get_executor()), close_timer_(ws_.get_executor()) {}
  // Handlers may still hold the socket after its connection ended.

  WsStream& ws() { return ws_; }
  // Whether the daemon closed the connection itself; on the strand.
  bool closedByDaemon() const { return closed_; }

  // On the strand itself (an answer of the reader) the write starts at once; from another
  // thread it is handed to the strand.
  void AsyncWrite(std::shared_ptr<const std::string> text, std::chrono::nanoseconds timeout,
                  std::function<void(Error)> done) override {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), timeout,
                                        done = std::move(done)]() mutable {
      if (self->closed_) {
        done(Errorf("use of closed network connection"));
        return;
      }
      self->writing_ = true;
      self->write_deadline_ = std::chrono::steady_clock::now() + timeout;
      self->write_done_ = std::move(done);
      if (!self->watching_) self->Watch();
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*text),
                            [self, text](beast::error_code ec, size_t) mutable {
                              self->writing_ = false;
                              self->FinishWrite(ec ? Errorf("{}", ec.message()) : Error{});
                            });
    });
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  void CloseFor(std::string reason, std::chrono::nanoseconds grace) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), reason = std::move(reason), grace] {
      self->CloseNowFor(reason, grace);
    });
  }

  // On the strand: a close frame when the socket is quiet, then the socket itself.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    watch_.cancel();
    if (!writing_ && ws_.is_open()) {
      close_timer_.expires_after(std::chrono::seconds(1));
      close_timer_.async_wait(
          [self = shared_from_this()](beast::error_code) { self->ShutSocket(); });
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {
                        self->close_timer_.cancel();
                        self->ShutSocket();
                      });
      return;
    }
    ShutSocket();
  }

  // On the strand: a close frame with the reason, after the write in flight (which the
  // WebSocket finishes first), then the socket once the client answered or grace passed.
  void CloseNowFor(const std::string& reason, std::chrono::nanoseconds grace) {
    if (closed_) return;
    closed_ = true;
    watch_.cancel();
    if (!ws_.is_open()) {
      ShutSocket();
      return;
    }
    close_timer_.expires_after(grace);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->ShutSocket(); });
    ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, reason),
                    [self = shared_from_this()](beast::error_code) {
                      self->close_timer_.cancel();
                      self->ShutSocket();
                    });
  }

  void ShutSocket() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  // Runs the outcome of the write in flight once: when it ends, or when its deadline passed.
  void FinishWrite(Error err) {
    if (!write_done_) return;
    std::function<void(Error)> done = std::move(write_done_);
    write_done_ = nullptr;
    done(std::move(err));
  }

  // The deadline of the write in flight: when it passes, the write is reported stalled (it
  // goes on until the socket closes, so that a close frame with a reason can follow it).
  // One timer serves every write and is never cancelled by one: when it fires early
  // (its write ended and a later one started) it waits again for the later deadline. Setting
  // and cancelling a timer per write would cost two timer updates and a wake-up of another
  // I/O thread for each frame.
  void Watch() {
    watching_ = true;
    watch_.expires_at(write_deadline_);
    watch_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watching_ = false;
      if (ec || self->closed_ || !self->writing_) return;
      if (std::chrono::steady_clock::now() >= self->write_deadline_) {
        self->FinishWrite(errControlStalled);
      } else {
        self->Watch();
      }
    });
  }

  ControlLiveToken live_;  // first: released after the stream
  WsStream ws_;
  asio::steady_timer watch_;
  asio::steady_timer close_timer_;
  std::chrono::steady_clock::time_point write_deadline_{};
  std::function<void(Error)> write_done_;  // the write in flight, until its outcome is known
  bool writing_ = false;
  bool watching_ = false;
  bool closed_ = false;
};

// Runs fn, or gives if_thrown when it throws: a failure ends the connection, never a thread
// or the daemon.
bool Guarded(const std::function<bool()>& fn, bool if_thrown) {
  try {
    return fn();
  } catch (const std::exception& e) {
    Logf("kevro: control: a connection's work failed: {}", e.what());
  } catch (...) {
    Logf("kevro: control: a connection's work failed");
  }
  return if_thrown;
}

// Runs fn on the control workers and resumes the awaiting coroutine on ex with its result,
// or with if_thrown when fn throws.
// Callers pass a named function object: temporaries inside a co_await expression are not
// safe with this compiler.
asio::awaitable<bool> OnWorkers(ControlWorkers& workers, asio::any_io_executor ex,
                                std::function<bool()> fn, bool if_thrown) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&workers, ex, if_thrown](auto handler, std::function<bool()> work) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        workers.Submit([h, ex, if_thrown, work = std::move(work)] {
          bool r = Guarded(work, if_thrown);
          asio::post(ex, [h, r]() mutable { std::move (*h)(r); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// How a failed read ended: a close frame's code (1005 when it carried none), 1006 for an
// end of the stream without one, and no code for any other read error.
template <class WsStream>
ControlReadEnd ReadEndOf(const beast::error_code& ec, const WsStream& ws, bool daemon_closed) {
  ControlReadEnd end;
  end.daemon_closed = daemon_closed;
  if (ec == websocket::error::closed) {
    int code = ws.reason().code;
    end.close_code = code == 0 ? 1005 : code;
  } else if (ec == beast::http::error::end_of_stream || ec == asio::error::eof) {
    end.close_code = 1006;
  }
  return end;
}

// A connection's pane-origin trace, run off the I/O threads while its WebSocket handshake
// goes on. Its answer fills in the admission on the connection's strand, which alone
// touches the rest; the session waits for it before it reads a frame.
struct TraceResult {
  explicit TraceResult(asio::any_io_executor ex, ControlAdmission a)
      : ready(std::move(ex), asio::steady_timer::time_point::max()), admission(std::move(a)) {}
  asio::steady_timer ready;  // cancelled once the trace is in
  bool done = false;
  ControlAdmission admission;
};

template <class Next>
asio::awaitable<void> Session(std::shared_ptr<ControlHost> host,
                              std::shared_ptr<BeastSocket<Next>> sock,
                              std::shared_ptr<const UpgradeHead> head, std::shared_ptr<Upgrade> up,
                              std::shared_ptr<TraceResult> trace) {
  auto& ws = sock->ws();
  // No pings and no read deadline: liveness is the client's own ping request.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(kControlReadLimit);
  beast::get_lowest_layer(ws).expires_never();
  // An event and the answer after it go out as separate writes: without this the answer
  // waits for the client's delayed acknowledgement of the event.
  beast::error_code nd;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nd);
  auto [aec] = co_await ws.async_accept(*head, kAwait);
  up.reset();
  head.reset();
  if (aec) co_return;
  if (!trace->done) co_await trace->ready.async_wait(kAwait);  // ends when cancelled

  auto conn = std::make_shared<ControlConnection>(host, sock, std::move(trace->admission));
  ControlWorkers& workers = host->workers();
  auto ex = co_await asio::this_coro::executor;
  // Opening only registers the connection under the server's lock, so it runs here rather
  // than cost a round trip to the workers for every connection of a burst.
  bool open = Guarded([&] { return conn->Open(); }, false);
  if (open) {
    beast::flat_buffer buffer;
    // Cancelled when a full outbox has room again.
    auto room = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::function<void()> resume = [room, ex] { asio::post(ex, [room] { room->cancel(); }); };
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kAwait);
      if (ec) {
        // A close, a message over the limit (1009), bad UTF-8 (1007), a drop.
        if (ServerIncidents* inc = host->incidents()) {
          Guarded(
              [&] {
                inc->noteControlDrop(*conn, ReadEndOf(ec, ws, sock->closedByDaemon()));
                return true;
              },
              false);
        }
        break;
      }
      std::string frame = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      bool stop = true;
      try {
        stop = conn->HandleFrame(std::move(frame));
      } catch (const std::exception& e) {
        Logf("kevro: control: a connection's work failed: {}", e.what());
      } catch (...) {
        Logf("kevro: control: a connection's work failed");
      }
      if (stop) break;
      if (Guarded([&] { return conn->PauseReading(resume); }, false)) {
        co_await room->async_wait(kAwait);  // ends when cancelled
        if (conn->closing()) break;
      }
    }
  }
  if (ServerIncidents* inc = host->incidents()) inc->incidentRate.forget(conn->id());
  // Most connections end with nothing to wait for: their teardown then costs no round trip
  // to the workers.
  if (Guarded([&] { return conn->TeardownWithoutWaiting(); }, false)) co_return;
  std::function<bool()> teardown = [conn] {
    conn->Teardown();
    return true;
  };
  co_await OnWorkers(workers, ex, std::move(teardown), true);
}

void RefuseJSON(std::shared_ptr<Upgrade> up, int status, std::string_view key,
                std::string_view text) {
  json::Writer w;
  w.BeginObject();
  w.Key(key);
  w.String(text);
  w.EndObject();
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  resp.body = w.Take() + "\n";
  RefuseUpgrade(std::move(up), std::move(resp));
}

// Marks a loopback connection whose socket a descendant of the daemon holds. A peer that
// cannot be traced is served as one: the restricted set is the safe side.
void NoteTrace(Result<PeerProcess> found, ControlAdmission& admission) {
  if (!found.ok()) {
    Logf(
        "kevro: control connection from {}: cannot trace its process ({}); serving it as a "
        "session's own process",
        admission.remote_addr, found.error());
    admission.pane_origin = true;
    return;
  }
  admission.pane_origin = found->pid != 0;
  admission.peer = std::move(found).value();
}

}  // namespace

void ServeControl(std::shared_ptr<ControlHost> host, const Request& req,
                  std::shared_ptr<Upgrade> upgrade) {
  if (host->administratorMode()) {
    // The native principals of administrator mode are not known here, so no caller passes.
    RefuseJSON(std::move(upgrade), 403, "error",
               "authenticated native administrator route required; execution grants "
               "unavailable");
    return;
  }
  if (!allowedOrigin(req.Header("Origin"))) {
    Response resp;
    resp.status = 403;
    resp.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Set("Sec-WebSocket-Version", "13");
    resp.body = "Forbidden\n";
    RefuseUpgrade(std::move(upgrade), std::move(resp));
    return;
  }
  ControlAdmission admission;
  // Paired devices over the remote listener get their scopes from the device registry once
  // that listener exists; every loopback connection holds every scope.
  admission.scopes = ScopeSet::All();
  admission.identity = "local";
  admission.remote_addr = req.remote_addr;
  admission.from_page = req.HasHeader("Origin");
  auto strand = StreamOf(*upgrade).get_executor();
  auto trace = std::make_shared<TraceResult>(strand, std::move(admission));
  // The handshake and the trace run side by side: the client's hello waits only for
  // whichever ends last.
  TraceUpgradePeer(host->workers(), req, *upgrade, [trace](Result<PeerProcess> found) {
    NoteTrace(std::move(found), trace->admission);
    trace->done = true;
    trace->ready.cancel();
  });
  auto sock = std::make_shared<BeastSocket<beast::tcp_stream>>(std::move(StreamOf(*upgrade)));
  // The head stays with the upgrade, which lives until the handshake ends.
  std::shared_ptr<const UpgradeHead> head(upgrade, &HeadOf(*upgrade));
  asio::co_spawn(strand, Session(std::move(host), sock, std::move(head), std::move(upgrade), trace),
                 [](std::exception_ptr e) { LogConnectionEnd("control", e); });
}

std::shared_ptr<ControlSocket> ServeControlTLS(std::shared_ptr<ControlHost> host,
                                               TlsStream stream, UpgradeHead head,
                                               ControlAdmission admission) {
  auto strand = stream.get_executor();
  auto trace = std::make_shared<TraceResult>(strand, std::move(admission));
  trace->done = true;  // a remote peer is no process of this machine
  auto sock = std::make_shared<BeastSocket<TlsStream>>(std::move(stream));
  auto held = std::make_shared<const UpgradeHead>(std::move(head));
  asio::co_spawn(strand, Session(std::move(host), sock, std::move(held), nullptr, trace),
                 [](std::exception_ptr e) { LogConnectionEnd("control", e); });
  return sock;
}

}  // namespace rorara::server
