// `rorara mcp`: reads the pane's token and the daemon's address from the environment the
// daemon gave the agent CLI, attaches to the pane over /ws/control and serves MCP on
// standard input and output until the input or the connection ends.
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "cmd/rorara/mcp_shim.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/mcpshim/mcpshim.h"
#include "internal/peercheck/peercheck.h"

namespace rorara::cmd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kHandshakeTimeout{45};
constexpr std::chrono::seconds kWriteTimeout{10};

// The control WebSocket. Every operation runs on one I/O thread; Send and Read hand over to
// it and wait.
class WsTransport : public mcpshim::Transport {
 public:
  WsTransport() : ws_(ioc_) {}
  ~WsTransport() override {
    Close();
    guard_.reset();
    if (io_.joinable()) io_.join();
  }

  Error Open(const std::string& addr) {
    auto hp = peercheck::SplitHostPort(addr);
    if (!hp.ok()) return hp.error();
    tcp::resolver resolver(ioc_);
    beast::error_code ec;
    auto results = resolver.resolve(hp->first, hp->second, ec);
    if (ec) return NewError(ec.message());
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    beast::get_lowest_layer(ws_).connect(results, ec);
    if (ec) return NewError(ec.message());
    websocket::response_type res;
    std::promise<beast::error_code> done;
    ws_.async_handshake(res, addr, "/ws/control",
                        [&](beast::error_code e) { done.set_value(e); });
    ioc_.run();
    ioc_.restart();
    ec = done.get_future().get();
    if (ec) {
      if (res.result_int() != 0 && res.result_int() != 101) {
        return Errorf("{} (status {})", ec.message(), res.result_int());
      }
      return NewError(ec.message());
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(mcpshim::kMaxLine);
    ws_.text(true);
    guard_.emplace(asio::make_work_guard(ioc_));
    io_ = std::thread([this] { ioc_.run(); });
    asio::post(ioc_, [this] { readNext(); });
    return {};
  }

  Error Send(const std::string& text) override {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto msg = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, done, msg] {
      ws_.async_write(asio::buffer(*msg), [done, msg](beast::error_code e, size_t) {
        done->set_value(e);
      });
    });
    if (fut.wait_for(kWriteTimeout) != std::future_status::ready) {
      Close();
      return NewError("the write did not finish within 10s");
    }
    beast::error_code ec = fut.get();
    return ec ? NewError(ec.message()) : Error{};
  }

  Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !messages_.empty() || ended_; });
    if (!messages_.empty()) {
      std::string m = std::move(messages_.front());
      messages_.pop_front();
      return m;
    }
    return read_err_;
  }

  void Close() override {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
    });
  }

 private:
  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        read_err_ = NewError(ec.message());
        if (ec == websocket::error::closed) {
          const auto& why = ws_.reason().reason;
          read_err_ = NewError(why.empty() ? std::string("the daemon closed it")
                                           : "the daemon closed it: " +
                                                 std::string(why.begin(), why.end()));
        }
        cv_.notify_all();
        return;
      }
      messages_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      cv_.notify_all();
      asio::post(ioc_, [this] { readNext(); });
    });
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread io_;
  beast::flat_buffer buf_;
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool ended_ = false;
  Error read_err_;
};

Result<std::unique_ptr<mcpshim::Conn>> Dial(const std::string& addr, const std::string& token) {
  auto t = std::make_unique<WsTransport>();
  if (Error err = t->Open(addr)) return Errorf("connect to the daemon at {}: {}", addr, err);
  return mcpshim::Conn::Attach(std::move(t), token);
}

}  // namespace

int runMCP(const std::vector<std::string>& args) {
  if (!args.empty()) {
    LogLine("rorara mcp: takes no arguments, got " + Quote(args[0]));
    return 1;
  }
  const char* token = std::getenv("KEVRO_MCP_TOKEN");
  if (!token || !*token) {
    LogLine(
        "rorara mcp: KEVRO_MCP_TOKEN is not set; this command is started by the daemon for an "
        "agent session");
    return 2;
  }
  const char* addr_env = std::getenv("KEVRO_MCP_ADDR");
  std::string addr = addr_env && *addr_env ? addr_env : "127.0.0.1:9700";
  auto conn = Dial(addr, token);
  if (!conn.ok()) {
    LogLine("rorara mcp: " + conn.error().text());
    return 1;
  }
  Error err = mcpshim::Serve(Context::Background(), STDIN_FILENO, [](std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(STDOUT_FILENO, out.data() + at, out.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed write is not reported anywhere
      at += static_cast<size_t>(n);
    }
  }, **conn);
  (*conn)->Close();
  if (err) {
    LogLine("rorara mcp: " + err.text());
    return 1;
  }
  return 0;
}

}  // namespace rorara::cmd
