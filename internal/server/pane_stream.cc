// The terminal pane stream at /ws/panes/<id>: binary frames of the pane's output ring out
// (saved history, snapshot, live chunks), keystrokes in, pings answered. One coroutine on
// the connection's strand reads client frames; one thread per stream waits on the
// session's subscription and hands each frame to the strand, waiting until it is written,
// so a slow client slows only its own thread until its queue overflows and it is cut off.
#include "internal/server/pane_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <future>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/build/build.h"
#include "internal/server/agent_panes.h"
#include "internal/server/control_host.h"
#include "internal/server/pane_runtime.h"
#include "internal/server/server.h"
#include "internal/server/upgrade.h"
#include "internal/state/pane.h"
#include "internal/term/scanners.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string TerminalFrame(uint8_t kind, uint64_t seq, std::string_view payload) {
  std::string out;
  out.resize(9 + payload.size());
  out[0] = static_cast<char>(kind);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((seq >> (56 - 8 * i)) & 0xff);
  if (!payload.empty()) std::memcpy(out.data() + 9, payload.data(), payload.size());
  return out;
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using WsStream = websocket::stream<beast::tcp_stream>;

void RefusePlain(std::shared_ptr<Upgrade> up, int status, std::string_view text) {
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::string(text) + "\n";
  RefuseUpgrade(std::move(up), std::move(resp));
}

std::string JSONObject(std::string_view type, std::string_view key, int64_t v) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key(key);
  w.Int(v);
  w.EndObject();
  return w.Take();
}

// The `since` query parameter, as sent; empty when absent.
std::string SinceParam(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("since=")) return std::string(part.substr(6));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// One open terminal stream. The WebSocket and the write queue are touched only on the
// connection's strand.
class PaneStream : public PaneConn, public std::enable_shared_from_this<PaneStream> {
 public:
  PaneStream(beast::tcp_stream stream, ScopeSet scopes)
      : ws_(std::move(stream)), timer_(ws_.get_executor()), scopes_(std::move(scopes)) {}

  WsStream& ws() { return ws_; }

  void closeConn() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Queues one message; done, when given, learns on the strand whether it was written.
  void enqueue(bool binary, std::string data, std::function<void(bool)> done = nullptr) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), binary, data = std::move(data),
                                    done = std::move(done)]() mutable {
      if (self->closed_) {
        if (done) done(false);
        return;
      }
      self->queue_.push_back(Out{binary, std::move(data), std::move(done)});
      if (!self->writing_) self->writeNext();
    });
  }

  // From the stream's own thread only: waits until the frame is written or has failed.
  bool writeSync(std::string data) {
    auto p = std::make_shared<std::promise<bool>>();
    auto fut = p->get_future();
    enqueue(true, std::move(data), [p](bool ok) { p->set_value(ok); });
    return fut.get();
  }

  // At most one exit frame per stream.
  void sendExit(int code) {
    {
      std::lock_guard lock(mu_);
      if (exit_sent_) return;
      exit_sent_ = true;
    }
    enqueue(false, JSONObject("exit", "code", code));
  }

  // True when the stream may do what needs scope; the first refusal of a scope is told to
  // the client.
  bool allow(const std::string& scope) {
    if (scope.empty() || scopes_.all || scopes_.set.count(scope)) return true;
    {
      std::lock_guard lock(refused_mu_);
      if (!refused_.insert(scope).second) return false;
    }
    json::Writer w;
    w.BeginObject();
    w.Key("type");
    w.String("error");
    w.Key("code");
    w.String("forbidden");
    w.Key("scope");
    w.String(scope);
    w.Key("message");
    w.String(scope + " scope required");
    w.EndObject();
    enqueue(false, w.Take());
    return false;
  }

 private:
  struct Out {
    bool binary;
    std::string data;
    std::function<void(bool)> done;
  };

  void writeNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The write's own deadline: a client that stops reading is cut off.
    timer_.expires_after(kControlWriteTimeout);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->closeNow();
    });
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->timer_.cancel();
                      Out done = std::move(self->queue_.front());
                      self->queue_.pop_front();
                      if (done.done) done.done(!ec && !self->closed_);
                      if (ec) self->closeNow();
                      if (self->closed_) {
                        self->failQueued();
                        self->writing_ = false;
                        return;
                      }
                      self->writeNext();
                    });
  }

  void failQueued() {
    auto q = std::move(queue_);
    queue_.clear();
    for (auto& o : q) {
      if (o.done) o.done(false);
    }
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (!writing_) failQueued();
  }

  WsStream ws_;
  asio::steady_timer timer_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool closed_ = false;

  std::mutex mu_;  // guards exit_sent_
  bool exit_sent_ = false;
  ScopeSet scopes_;
  std::mutex refused_mu_;
  std::set<std::string> refused_;
};

namespace {

// The initial frames: a replay after `since` when the ring still covers it, else the saved
// history and the snapshot. The number the live frames must exceed, or nothing when a
// write failed.
std::optional<uint64_t> SendInitial(PaneStream& conn, term::Session& s, const std::string& since) {
  if (auto n = ParseU64(since)) {
    std::vector<term::Chunk> chunks;
    if (s.ring().Since(*n, &chunks)) {
      uint64_t base = *n;
      for (const term::Chunk& c : chunks) {
        if (!conn.writeSync(TerminalFrame(kFrameOutput, c.seq, c.bytes()))) return std::nullopt;
        base = c.seq;
      }
      return base;
    }
  }
  if (auto history = s.History(); history && !history->empty()) {
    (void)conn.writeSync(TerminalFrame(kFrameHistory, 0, *history));
  }
  term::Snapshot snap = s.ring().Snap();
  if (!conn.writeSync(TerminalFrame(kFrameSnapshot, snap.last_seq, snap.data))) {
    return std::nullopt;
  }
  s.Repaint();
  return snap.last_seq;
}

// The stream's own thread: initial frames, then every event of the subscription.
void WriterMain(std::shared_ptr<PaneStream> conn, std::shared_ptr<term::Session> s, term::Sub sub,
                std::string since, std::function<void()> start_reader) {
  auto base = SendInitial(*conn, *s, since);
  if (!base) {
    conn->closeConn();
    start_reader();
    return;
  }
  if (auto [code, exited] = s->ExitCode(); exited) conn->sendExit(code);
  start_reader();
  for (;;) {
    auto ev = sub.C->Recv();
    if (!ev) break;  // unsubscribed, or dropped for falling behind
    if (ev->kind == term::EventKind::kExit) {
      conn->sendExit(ev->exit_code);
      continue;
    }
    if (ev->chunk.seq <= *base) continue;
    if (!conn->writeSync(TerminalFrame(kFrameOutput, ev->chunk.seq, ev->chunk.bytes()))) break;
  }
  conn->closeConn();
}

}  // namespace

void Server::servePaneStream(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  if (opts_.administrator_mode) {
    json::Writer w;
    w.BeginObject();
    w.Key("error");
    w.String("authenticated native administrator route required; execution grants unavailable");
    w.EndObject();
    Response resp;
    resp.status = 403;
    resp.Set("Content-Type", "application/json");
    resp.body = w.Take() + "\n";
    RefuseUpgrade(std::move(upgrade), std::move(resp));
    return;
  }
  // Every loopback connection holds every scope; paired devices arrive on the remote
  // listener, which is not built, so no peer reaches this point.
  ScopeSet scopes = ScopeSet::All();
  if (scopes.peer) {
    RefusePlain(std::move(upgrade), 403, "forbidden");
    return;
  }
  constexpr std::string_view kPrefix = "/ws/panes/";
  std::string id;
  if (req.path.starts_with(kPrefix)) id = req.path.substr(kPrefix.size());
  std::optional<state::Pane> pane;
  if (!id.empty() && id.find('/') == std::string::npos) pane = store_->GetPane(id);
  if (!pane || pane->kind == state::kKindPlugin || pane->kind == state::kKindArtifact) {
    RefusePlain(std::move(upgrade), 404, "404 page not found");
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
  if (pane->kind == state::kKindAgent) {
    agents_->serveStream(req, std::move(upgrade), *pane);
    return;
  }
  std::string since = SinceParam(req.query);
  auto ex = upgrade->stream.get_executor();
  asio::co_spawn(
      ex,
      [this, up = std::move(upgrade), id, since, scopes]() mutable -> asio::awaitable<void> {
        auto conn = std::make_shared<PaneStream>(std::move(up->stream), scopes);
        WsStream& ws = conn->ws();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
          res.set(beast::http::field::server, "rorara/" + build::Current().version);
        }));
        ws.read_message_max(kPaneReadLimit);
        beast::get_lowest_layer(ws).expires_never();
        auto [aec] = co_await ws.async_accept(up->request, kAwait);
        up.reset();
        if (aec) co_return;

        std::shared_ptr<term::Session> s;
        {
          std::lock_guard lock(mu_);
          if (closing_) {
            conn->closeConn();
            co_return;
          }
          terminal_streams_[id].insert(conn);
          if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
        }
        term::Sub sub;
        // However the stream ends, an error included, it leaves the session and the map.
        struct Leave {
          std::function<void()> fn;
          ~Leave() { fn(); }
        } leave_on_end{[this, id, conn, s, &sub] {
          if (s) s->Unsubscribe(sub);
          {
            std::lock_guard lock(mu_);
            if (auto it = terminal_streams_.find(id); it != terminal_streams_.end()) {
              it->second.erase(conn);
              if (it->second.empty()) terminal_streams_.erase(it);
            }
          }
          conn->closeConn();
        }};
        if (!s) {
          conn->enqueue(true, TerminalFrame(kFrameSnapshot, 0, {}));
        } else {
          // Subscribed before the initial frames, so nothing between them and the live
          // frames is lost.
          sub = s->Subscribe(kPaneStreamQueue);
          // The reader waits for the initial frames, so a pong never precedes them. The
          // gate is opened on the strand, where the flag is read too.
          struct Gate {
            explicit Gate(asio::any_io_executor ex) : timer(ex) {}
            asio::steady_timer timer;
            bool open = false;
          };
          auto gate = std::make_shared<Gate>(co_await asio::this_coro::executor);
          gate->timer.expires_at(asio::steady_timer::time_point::max());
          auto strand = ws.get_executor();
          std::thread([conn, s, sub, since, gate, strand, id] {
            auto open_reader = [gate, strand] {
              asio::post(strand, [gate] {
                gate->open = true;
                gate->timer.cancel();
              });
            };
            try {
              WriterMain(conn, s, sub, since, open_reader);
            } catch (const std::exception& e) {
              Logf("kevro: pane {} stream: its writer failed: {}", id, e.what());
              conn->closeConn();
              open_reader();
            }
          }).detach();
          while (!gate->open) co_await gate->timer.async_wait(kAwait);
        }

        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, n] = co_await ws.async_read(buffer, kAwait);
          if (ec) break;
          bool text = ws.got_text();
          std::string data = beast::buffers_to_string(buffer.data());
          buffer.consume(buffer.size());
          if (text) {
            auto doc = json::Document::Parse(data);
            if (!doc.ok() || !doc->root().IsObject()) continue;
            auto type = doc->root().Find("type");
            auto tv = doc->root().Find("t");
            if (!type || !type->IsString() || type->String() != "ping") continue;
            int64_t t = 0;
            if (tv && !tv->IsNull()) {
              auto iv = tv->Int();
              if (!iv) continue;
              t = *iv;
            }
            conn->enqueue(false, JSONObject("pong", "t", t));
            continue;
          }
          if (!conn->allow("terminal") || !s) continue;
          auto leave = nativeEnterMode(true);
          if (!leave.ok()) {
            conn->closeConn();
            break;
          }
          // Input that is not only the terminal's own replies takes the pane over from an
          // agent driving it; pane drivers are their subsystem's (seam).
          (void)term::IsTerminalReply(data);
          auto wrote = s->Write(data);
          if (!wrote.ok()) Logf("kevro: pane {} input: {}", id, wrote.error());
          (*leave)();
        }
      },
      [id](std::exception_ptr e) { LogConnectionEnd("pane " + id + " stream", e); });
}

}  // namespace rorara::server
