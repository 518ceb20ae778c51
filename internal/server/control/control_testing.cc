#include "internal/server/control/control_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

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

Daemon::Daemon(state::State model) : Daemon(std::move(model), Options{}) {}

Daemon::Daemon(state::State model, std::string state_path)
    : Daemon(std::move(model), [&] {
        Options opts;
        opts.state_path = std::move(state_path);
        return opts;
      }()) {}

Daemon::Daemon(state::State model, Options opts) {
  store_ = state::Store::FromState(std::move(model), opts.state_path, "/tmp");
  if (opts.daemon_name.empty()) opts.daemon_name = "rorara/test";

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

RawClient::RawClient(int port, int rcvbuf, std::chrono::seconds limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sends wake up now and then, so a sender can notice that it was told to stop.
  timeval send_tv{0, 200000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  std::string upgrade = "GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!WriteAll(upgrade, nullptr)) throw std::runtime_error("send the upgrade");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    std::string error;
    if (!ReadExact(&c, 1, &error)) throw std::runtime_error("read the upgrade: " + error);
    head.push_back(c);
  }
  if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::WriteAll(std::string_view bytes, const std::atomic<bool>* stop) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop && stop->load()) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::Send(std::string_view text, const std::atomic<bool>* stop) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));  // the whole message, text
  if (text.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else if (text.size() < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((text.size() >> shift) & 0xff));
    }
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i)
    frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  std::lock_guard lock(send_mu_);
  return WriteAll(frame, stop);
}

bool RawClient::ReadExact(char* into, size_t n, std::string* error) {
  while (n > 0) {
    ssize_t got = ::recv(fd_, into, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error =
          errno == EAGAIN || errno == EWOULDBLOCK ? "the read limit passed" : std::strerror(errno);
      return false;
    }
    if (got == 0) {
      *error = "end of stream";
      return false;
    }
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

RawClient::Message RawClient::Read() {
  Message m;
  std::string payload;
  for (;;) {
    unsigned char h[2];
    if (!ReadExact(reinterpret_cast<char*>(h), 2, &m.error)) return m;
    bool fin = h[0] & 0x80;
    int opcode = h[0] & 0x0f;
    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!ReadExact(reinterpret_cast<char*>(ext), n, &m.error)) return m;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    std::string part(len, '\0');
    if (len > 0 && !ReadExact(part.data(), len, &m.error)) return m;
    if (opcode == 0x8) {
      m.closed = true;
      if (part.size() >= 2) {
        m.code = static_cast<unsigned char>(part[0]) << 8 | static_cast<unsigned char>(part[1]);
        m.body = part.substr(2);
      }
      std::string reply = {static_cast<char>(0x88), static_cast<char>(0x80), 0, 0, 0, 0};
      std::lock_guard lock(send_mu_);
      WriteAll(reply, nullptr);
      return m;
    }
    if (opcode == 0x9 || opcode == 0xa) continue;  // the daemon sends no pings
    payload += part;
    if (fin) {
      m.text = true;
      m.body = std::move(payload);
      return m;
    }
  }
}

}  // namespace rorara::server::testing
