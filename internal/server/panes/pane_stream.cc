// The terminal pane stream at /ws/panes/<id>: binary frames of the pane's output ring out
// (saved history, snapshot, live chunks), keystrokes in, pings answered. One coroutine on
// the connection's strand reads client frames. All the streams of one pane share one
// subscription to its session (a fan-out with its own thread): each chunk is encoded once
// and queued for every reader, whose strand writes its queue out. A reader never slows
// another: one that stops reading is cut off by its write deadline, or sooner when its
// backlog passes its byte bound.
#include "internal/server/panes/pane_stream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/build/build.h"
#include "internal/server/agents/agent_panes.h"
#include "internal/server/control/control_host.h"
#include "internal/server/http.h"
#include "internal/server/panes/pane_drivers.h"
#include "internal/server/panes/pane_runtime.h"
#include "internal/server/panes/pane_ws.h"
#include "internal/server/server.h"
#include "internal/server/upgrade.h"
#include "internal/state/agent/agent.h"
#include "internal/state/pane.h"
#include "internal/state/store.h"
#include "internal/term/scanners.h"
#include "internal/term/session.h"

namespace rorara::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The kind, then the number big-endian.
void PutFrameHeader(char* out, uint8_t kind, uint64_t seq) {
  out[0] = static_cast<char>(kind);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((seq >> (56 - 8 * i)) & 0xff);
}

}  // namespace

std::string TerminalFrame(uint8_t kind, uint64_t seq, std::string_view payload) {
  std::string out(9, '\0');
  PutFrameHeader(out.data(), kind, seq);
  out.append(payload);
  return out;
}

StreamFrame MakeTerminalFrame(uint8_t kind, uint64_t seq, std::string_view payload) {
  return StreamFrame{true, kind, seq, std::make_shared<const std::string>(payload)};
}

StreamFrame MakeChunkFrame(uint64_t seq, std::shared_ptr<const std::string> payload) {
  return StreamFrame{true, kFrameOutput, seq, std::move(payload)};
}

StreamFrame MakeTextFrame(std::string text) {
  return StreamFrame{false, 0, 0, std::make_shared<const std::string>(std::move(text))};
}

FrameQueue::Push FrameQueue::push(StreamFrame frame, bool force) {
  std::lock_guard lock(mu_);
  if (closed_) return Push::kClosed;
  if (!force && !frames_.empty() && bytes_ + frame.size() > max_) return Push::kFull;
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  if (writing_) return Push::kQueued;
  writing_ = true;
  return Push::kStartWriter;
}

bool FrameQueue::waitRoom(size_t size, std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  auto fits = [&] { return closed_ || frames_.empty() || bytes_ + size <= max_; };
  while (!fits()) {
    const uint64_t seen = taken_;
    if (!taken_cv_.wait_for(lock, patience, [&] { return fits() || taken_ != seen; })) {
      return false;
    }
  }
  return !closed_;
}

bool FrameQueue::next(std::vector<StreamFrame>* out, size_t max_bytes) {
  out->clear();
  std::lock_guard lock(mu_);
  if (closed_ || frames_.empty()) {
    writing_ = false;
    return false;
  }
  size_t taken = 0;
  do {
    taken += frames_.front().size();
    bytes_ -= frames_.front().size();
    out->push_back(std::move(frames_.front()));
    frames_.pop_front();
  } while (out->front().kind == kFrameOutput && !frames_.empty() &&
           frames_.front().kind == kFrameOutput && taken + frames_.front().size() <= max_bytes);
  ++taken_;
  taken_cv_.notify_all();
  return true;
}

void FrameQueue::close() {
  std::deque<StreamFrame> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  bytes_ = 0;
  dropped.swap(frames_);
  taken_cv_.notify_all();
}

size_t FrameQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

namespace {

// Chunks between the session and its fan-out: a little slack, since the readers' queues
// hold the backlog and the fan-out paces the session.
constexpr int kFanoutChunks = 8;
// The most the writer takes from a reader's backlog at once.
constexpr size_t kWriteBatchBytes = 256 << 10;
// Longer than any write deadline, which ends the wait by closing the stream first.
constexpr std::chrono::milliseconds kLoneReaderPatience = std::chrono::hours(1);

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class Ws>
void PrepareSocket(Ws& ws) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "rorara/" + build::Current().version);
  }));
  ws.read_message_max(kPaneReadLimit);
  // Each message in one frame: split into the default 4 KiB frames, a busy pane cost a
  // write call per 4 KiB.
  ws.auto_fragment(false);
  beast::get_lowest_layer(ws).expires_never();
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


}  // namespace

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

std::optional<uint64_t> ParseSeq(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void PreparePaneSocket(websocket::stream<beast::tcp_stream>& ws) { PrepareSocket(ws); }

void PaneWs::prepare() {
  std::visit([](auto& w) { PrepareSocket(w); }, ws_);
}

asio::awaitable<beast::error_code> PaneWs::accept(const UpgradeHead& head) {
  beast::error_code ec;
  if (auto* p = std::get_if<Plain>(&ws_)) {
    std::tie(ec) = co_await p->async_accept(head, kAwait);
  } else {
    std::tie(ec) = co_await std::get<Tls>(ws_).async_accept(head, kAwait);
  }
  co_return ec;
}

asio::awaitable<std::pair<beast::error_code, size_t>> PaneWs::read(beast::flat_buffer& buffer) {
  beast::error_code ec;
  size_t n = 0;
  if (auto* p = std::get_if<Plain>(&ws_)) {
    std::tie(ec, n) = co_await p->async_read(buffer, kAwait);
  } else {
    std::tie(ec, n) = co_await std::get<Tls>(ws_).async_read(buffer, kAwait);
  }
  co_return std::make_pair(ec, n);
}

void PaneWs::closeSocket() {
  std::visit(
      [](auto& w) {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(w).socket();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      },
      ws_);
}

// One open terminal stream. The WebSocket is touched only on the connection's strand; its
// queue takes frames from any thread.
class PaneStream : public PaneConn, public std::enable_shared_from_this<PaneStream> {
 public:
  PaneStream(PaneWs ws, ScopeSet scopes)
      : ws_(std::move(ws)), timer_(ws_.get_executor()), scopes_(std::move(scopes)) {}

  PaneWs& ws() { return ws_; }

  void closeConn() override {
    queue_.close();  // frees the backlog at once
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Queues one frame from any thread; a reader whose backlog is full is cut off. force is
  // for the first frames, which come before any backlog.
  void send(StreamFrame frame, bool force = false) {
    switch (queue_.push(std::move(frame), force)) {
      case FrameQueue::Push::kQueued:
      case FrameQueue::Push::kClosed:
        return;
      case FrameQueue::Push::kStartWriter:
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
        return;
      case FrameQueue::Push::kFull:
        closeConn();
        return;
    }
  }

  // Queues a live frame, waiting while the backlog is full and the reader keeps taking
  // frames; a reader that takes none for patience is cut off.
  void sendPaced(StreamFrame frame, std::chrono::milliseconds patience) {
    if (!queue_.waitRoom(frame.size(), patience)) {
      closeConn();
      return;
    }
    send(std::move(frame), true);
  }

  // At most one exit frame per stream.
  void sendExit(int code) {
    {
      std::lock_guard lock(mu_);
      if (exit_sent_) return;
      exit_sent_ = true;
    }
    // Past any backlog: it comes once, and a paced stream is full at the end of a burst.
    send(MakeTextFrame(JSONObject("exit", "code", code)), true);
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
    send(MakeTextFrame(w.Take()));
    return false;
  }

 private:
  // On the strand, started by the push that found the queue idle; runs until it is empty.
  // A backlog is taken from the queue in one go, but each frame stays its own message: a
  // client counts one output frame per chunk of the ring.
  void writeNext() {
    if (closed_) return;
    if (next_ == current_.size()) {
      current_.clear();
      next_ = 0;
      if (!queue_.next(&current_, kWriteBatchBytes)) return;
    }
    const StreamFrame& f = current_[next_++];
    buffers_.clear();
    if (f.kind != 0) {
      PutFrameHeader(header_.data(), f.kind, f.seq);
      buffers_.push_back(asio::buffer(header_));
    }
    if (f.payload && !f.payload->empty()) buffers_.push_back(asio::buffer(*f.payload));
    // The write's own deadline: a client that stops reading is cut off.
    timer_.expires_after(kControlWriteTimeout);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->closeNow();
    });
    ws_.binary(f.binary);
    ws_.async_write(buffers_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->timer_.cancel();
      if (ec) {
        self->current_.clear();
        self->next_ = 0;
        self->closeNow();
        return;
      }
      self->writeNext();
    });
  }

  void closeNow() {
    queue_.close();
    if (closed_) return;
    closed_ = true;
    ws_.closeSocket();
  }

  PaneWs ws_;
  asio::steady_timer timer_;
  FrameQueue queue_;
  // The frames taken from the queue, kept alive until written, the next one to write, and
  // the buffers of the write in flight.
  std::vector<StreamFrame> current_;
  size_t next_ = 0;
  std::array<char, 9> header_{};
  std::vector<asio::const_buffer> buffers_;
  bool closed_ = false;

  std::mutex mu_;  // guards exit_sent_
  bool exit_sent_ = false;
  ScopeSet scopes_;
  std::mutex refused_mu_;
  std::set<std::string> refused_;
};

// The one subscription of a terminal session that every stream of its pane shares. Its
// thread encodes each output chunk once and queues it for every reader. The subscription
// paces the session: while a reader that keeps writing is full the thread waits, and the
// pseudo-terminal is read no faster than the readers take it; a stalled reader is cut off
// after a short patience, so the others go on.
class PaneFanout {
 public:
  explicit PaneFanout(std::shared_ptr<term::Session> s) : s_(std::move(s)) {
    // Subscribed before any reader's first frames, so nothing between them and the live
    // frames is lost.
    sub_ = s_->SubscribePaced(kFanoutChunks);
  }

  static std::shared_ptr<PaneFanout> Start(std::shared_ptr<term::Session> s) {
    auto f = std::make_shared<PaneFanout>(std::move(s));
    std::thread([f] { f->run(); }).detach();
    return f;
  }

  const std::shared_ptr<term::Session>& session() const { return s_; }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Queues conn's first frames (a replay after `since` when the ring still covers it, else
  // the saved history and the snapshot) and makes it a live reader; the live frames
  // continue right after the first ones.
  void attach(const std::shared_ptr<PaneStream>& conn, const std::string& since) {
    bool repaint = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        conn->closeConn();
        return;
      }
      std::optional<uint64_t> base;
      if (auto n = ParseSeq(since)) {
        std::vector<term::Chunk> chunks;
        if (s_->ring().Since(*n, &chunks)) {
          base = *n;
          for (const term::Chunk& c : chunks) {
            conn->send(MakeChunkFrame(c.seq, c.data), true);
            base = c.seq;
          }
        }
      }
      if (!base) {
        if (auto history = s_->History(); history && !history->empty()) {
          conn->send(MakeTerminalFrame(kFrameHistory, 0, *history), true);
        }
        term::Snapshot snap = s_->ring().Snap();
        conn->send(MakeTerminalFrame(kFrameSnapshot, snap.last_seq, snap.data), true);
        base = snap.last_seq;
        repaint = true;
      }
      readers_.push_back(Reader{conn, *base});
    }
    if (repaint) s_->Repaint();
    if (auto [code, exited] = s_->ExitCode(); exited) conn->sendExit(code);
  }

  void detach(const std::shared_ptr<PaneStream>& conn) {
    std::lock_guard lock(mu_);
    std::erase_if(readers_, [&](const Reader& r) { return r.conn == conn; });
  }

  // Ends the subscription; the thread then cuts off every reader left.
  void stop() { s_->Unsubscribe(sub_); }

 private:
  struct Reader {
    std::shared_ptr<PaneStream> conn;
    uint64_t base;  // the live frames must come after this
  };

  void run() {
    for (;;) {
      auto ev = sub_.C->Recv();
      if (!ev) break;  // unsubscribed, or the session restarted or closed
      // A copy, so that streams come and go while this one waits for a reader.
      std::vector<Reader> readers;
      {
        std::lock_guard lock(mu_);
        readers = readers_;
      }
      if (ev->kind == term::EventKind::kExit) {
        for (const Reader& r : readers) r.conn->sendExit(ev->exit_code);
        continue;
      }
      // A lone reader slows nobody but itself, so only its write deadline cuts it off; beside
      // others, one that takes nothing for a short while is cut so that they go on.
      const auto patience = readers.size() == 1 ? kLoneReaderPatience : kPaneReaderPatience;
      StreamFrame frame;
      for (const Reader& r : readers) {
        if (ev->chunk.seq <= r.base) continue;
        if (!frame.payload) frame = MakeChunkFrame(ev->chunk.seq, ev->chunk.data);
        r.conn->sendPaced(frame, patience);
      }
    }
    std::vector<Reader> left;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      left.swap(readers_);
    }
    // They reconnect with `since` and catch up from the ring.
    for (const Reader& r : left) r.conn->closeConn();
  }

  const std::shared_ptr<term::Session> s_;
  term::Sub sub_;
  std::mutex mu_;  // guards readers_ and stopped_
  std::vector<Reader> readers_;
  bool stopped_ = false;
};

std::optional<Response> Server::paneStreamRefusal(const std::string& path,
                                                  const std::string& origin,
                                                  const ScopeSet& scopes,
                                                  std::optional<state::Pane>& pane) {
  Response resp;
  auto plain = [&](int status, std::string_view text) {
    resp.status = status;
    resp.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Set("X-Content-Type-Options", "nosniff");
    resp.body = std::string(text) + "\n";
    return resp;
  };
  if (opts_.administrator_mode) {
    json::Writer w;
    w.BeginObject();
    w.Key("error");
    w.String("authenticated native administrator route required; execution grants unavailable");
    w.EndObject();
    resp.status = 403;
    resp.Set("Content-Type", "application/json");
    resp.body = w.Take() + "\n";
    return resp;
  }
  if (scopes.peer) return plain(403, "forbidden");
  constexpr std::string_view kPrefix = "/ws/panes/";
  std::string id;
  if (path.starts_with(kPrefix)) id = path.substr(kPrefix.size());
  if (!id.empty() && id.find('/') == std::string::npos) pane = store_->GetPane(id);
  if (!pane || pane->kind == state::kKindPlugin || pane->kind == state::kKindArtifact) {
    pane.reset();
    return plain(404, "404 page not found");
  }
  if (!allowedOrigin(origin)) {
    resp.status = 403;
    resp.Set("Content-Type", "text/plain; charset=utf-8");
    resp.Set("Sec-WebSocket-Version", "13");
    resp.body = "Forbidden\n";
    return resp;
  }
  return std::nullopt;
}

void Server::servePaneStream(const Request& req, std::shared_ptr<Upgrade> upgrade) {
  // Every loopback connection holds every scope; paired devices come through the remote
  // listener with their own.
  ScopeSet scopes = ScopeSet::All();
  std::optional<state::Pane> pane;
  if (auto refused = paneStreamRefusal(req.path, req.Header("Origin"), scopes, pane)) {
    RefuseUpgrade(std::move(upgrade), std::move(*refused));
    return;
  }
  PaneWs ws(std::move(StreamOf(*upgrade)));
  // The head stays with the upgrade, which lives until the handshake ends.
  std::shared_ptr<const UpgradeHead> head(upgrade, &HeadOf(*upgrade));
  servePaneSocket(std::move(ws), std::move(head), *pane, req.query, scopes);
}

std::shared_ptr<PaneConn> Server::servePaneSocket(PaneWs&& ws,
                                                  std::shared_ptr<const UpgradeHead> head,
                                                  const state::Pane& pane,
                                                  const std::string& query, ScopeSet scopes) {
  if (pane.kind == state::kKindAgent) {
    return agents_->serveStream(std::move(ws), std::move(head), pane, query, scopes);
  }
  std::string id = pane.id;
  std::string since = SinceParam(query);
  auto conn = std::make_shared<PaneStream>(std::move(ws), scopes);
  auto ex = conn->ws().get_executor();
  asio::co_spawn(
      ex,
      [this, head = std::move(head), id, since, conn]() mutable -> asio::awaitable<void> {
        PaneWs& ws = conn->ws();
        ws.prepare();
        auto aec = co_await ws.accept(*head);
        head.reset();
        if (aec) co_return;

        std::shared_ptr<term::Session> s;
        std::shared_ptr<PaneFanout> fanout;
        {
          std::lock_guard lock(mu_);
          if (closing_) {
            conn->closeConn();
            co_return;
          }
          terminal_streams_[id].insert(conn);
          if (auto it = sessions_.find(id); it != sessions_.end()) s = it->second;
          if (s) {
            auto& f = pane_fanouts_[id];
            if (!f || f->session() != s || f->stopped()) {
              if (f) f->stop();
              f = PaneFanout::Start(s);
            }
            fanout = f;
          }
        }
        // However the stream ends, an error included, it leaves the fan-out and the map;
        // the last stream of a pane ends its fan-out.
        struct Leave {
          std::function<void()> fn;
          ~Leave() { fn(); }
        } leave_on_end{[this, id, conn, fanout] {
          std::shared_ptr<PaneFanout> last;
          {
            std::lock_guard lock(mu_);
            auto it = terminal_streams_.find(id);
            if (it != terminal_streams_.end()) {
              it->second.erase(conn);
              if (it->second.empty()) terminal_streams_.erase(it);
            }
            if (!terminal_streams_.contains(id)) {
              if (auto f = pane_fanouts_.find(id); f != pane_fanouts_.end()) {
                last = std::move(f->second);
                pane_fanouts_.erase(f);
              }
            }
          }
          if (fanout) fanout->detach(conn);
          if (last) last->stop();
          conn->closeConn();
        }};
        if (!fanout) {
          conn->send(MakeTerminalFrame(kFrameSnapshot, 0, {}), true);
        } else {
          // Queued before the reader starts, so a pong never precedes them.
          fanout->attach(conn, since);
        }

        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, n] = co_await ws.read(buffer);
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
            conn->send(MakeTextFrame(JSONObject("pong", "t", t)));
            continue;
          }
          if (!conn->allow("terminal") || !s) continue;
          auto leave = nativeEnterMode(true);
          if (!leave.ok()) {
            conn->closeConn();
            break;
          }
          // Input that is not only the terminal's own replies takes the pane over from an
          // agent driving it.
          if (!term::IsTerminalReply(data) && drivers().takeOver(id)) broadcastState();
          auto wrote = s->Write(data);
          if (!wrote.ok()) Logf("kevro: pane {} input: {}", id, wrote.error());
          (*leave)();
        }
      },
      [id](std::exception_ptr e) { LogConnectionEnd("pane " + id + " stream", e); });
  return conn;
}

}  // namespace rorara::server
