// Round trips on the control protocol over loopback beside a bare WebSocket echo server
// (the floor), the time a state broadcast takes to reach 1, 100 and 1000 connections, and
// 1000 connections that each do hello and state.get at the same moment.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/control/loopback_daemon.h"
#include "internal/daemontest/daemontest.h"
#include "internal/peercheck/peercheck.h"
#include "internal/server/control/control_workers.h"
#include "internal/server/server.h"
#include "internal/state/store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace rorara;
using namespace rorara::server;
using rorara::bench::Client;
using rorara::bench::Daemon;

// The floor: a bare Beast echo server, on one I/O thread or on several (an I/O context
// each, connections dealt out among them).
class Echo {
 public:
  explicit Echo(int threads = 1) {
    for (int i = 0; i < threads; ++i) {
      iocs_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*iocs_.back()));  // idle contexts keep running
    }
    acceptor_.emplace(*iocs_[0], tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*iocs_[0], Accept(), asio::detached);
    for (auto& ioc : iocs_) threads_.emplace_back([&ioc] { ioc->run(); });
  }
  ~Echo() {
    for (auto& ioc : iocs_) ioc->stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  asio::awaitable<void> Accept() {
    for (size_t next = 0;; ++next) {
      auto& ioc = *iocs_[next % iocs_.size()];
      auto [ec, sock] = co_await acceptor_->async_accept(ioc, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, Session(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> Session(tcp::socket sock) {
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(sock));
    auto [aec] = co_await ws.async_accept(kAwait);
    if (aec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buf, kAwait);
      if (rec) co_return;
      ws.text(true);
      auto [wec, m] = co_await ws.async_write(buf.data(), kAwait);
      if (wec) co_return;
      buf.consume(buf.size());
    }
  }
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};


void BM_EchoRoundTrip(benchmark::State& st) {
  Echo echo;
  Client c(echo.port());
  const std::string frame = R"({"id":2,"type":"ping"})";
  for (auto _ : st) {
    c.Send(frame);
    benchmark::DoNotOptimize(c.Read());
  }
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

void BM_PingRoundTrip(benchmark::State& st) {
  Daemon d;
  Client c(d.port());
  c.Send(R"({"id":1,"type":"hello","protocols":[2]})");
  c.Answer();
  const std::string frame = R"({"id":2,"type":"ping"})";
  for (auto _ : st) {
    c.Send(frame);
    benchmark::DoNotOptimize(c.Answer());
  }
}
BENCHMARK(BM_PingRoundTrip)->UseRealTime();

// A lane request: it goes through the lane, the native gate and the dispatcher chain.
void BM_LaneRoundTrip(benchmark::State& st) {
  Daemon d;
  Client c(d.port());
  c.Send(R"({"id":1,"type":"hello","protocols":[2]})");
  c.Answer();
  const std::string frame =
      R"({"id":2,"type":"pane.resize","pane_id":"p_none","cols":80,"rows":24})";
  for (auto _ : st) {
    c.Send(frame);
    benchmark::DoNotOptimize(c.Answer());
  }
}
BENCHMARK(BM_LaneRoundTrip)->UseRealTime();

// From the broadcast until the last connection has read its state.changed.
void BM_BroadcastToConnections(benchmark::State& st) {
  Daemon d;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < st.range(0); ++i) {
    clients.push_back(std::make_unique<Client>(d.port()));
    clients.back()->Send(R"({"id":1,"type":"hello","protocols":[2]})");
    clients.back()->Answer();
  }
  state::Store* store = d.server().store();
  for (auto _ : st) {
    store->BumpRevision();
    d.server().broadcastState();
    for (auto& c : clients) benchmark::DoNotOptimize(c->Read());
  }
}
BENCHMARK(BM_BroadcastToConnections)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Many clients at once, each connecting, upgrading, sending hello and then state.get: the
// time from its connect to the state.get answer, as percentiles over all of them, and the
// control worker threads the burst left; the first burst of a row is reported on its own
// (p99_first_burst_ms), the others make the percentiles.
// ms[0..3]: connected, upgraded, hello answered, state.get answered.
asio::awaitable<void> HelloAndState(int port, std::chrono::steady_clock::time_point start,
                                    double* ms, std::atomic<int>* failed) {
  auto mark = [&](int i) {
    ms[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
  };
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<tcp::socket> ws(ex);
  auto [cec] = co_await ws.next_layer().async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), kAwait);
  if (cec) {
    ++*failed;
    co_return;
  }
  mark(0);
  ws.next_layer().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws/control", kAwait);
  if (hec) {
    ++*failed;
    co_return;
  }
  mark(1);
  int phase = 2;
  ws.text(true);
  beast::flat_buffer b;
  for (std::string req : {std::string(R"({"id":1,"type":"hello","protocols":[2]})"),
                          std::string(R"({"id":2,"type":"state.get"})")}) {
    auto [wec, wn] = co_await ws.async_write(asio::buffer(req), kAwait);
    if (wec) {
      ++*failed;
      co_return;
    }
    for (;;) {
      b.clear();
      auto [rec, rn] = co_await ws.async_read(b, kAwait);
      if (rec) {
        ++*failed;
        co_return;
      }
      if (beast::buffers_to_string(b.data()).find("\"type\":\"event\"") == std::string::npos) break;
    }
    mark(phase++);
  }
  beast::error_code ec;
  ws.next_layer().close(ec);
}

// User and system CPU seconds a process has used, from /proc/PID/stat.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same burst against the daemon in this process (second argument 0), the bare echo
// server on one thread (1) or four (4), the floors that this machine and client reach, or
// the daemon as a process of its own with the loopback peer check on, as users run it (2),
// or off (3).
void BM_ConnectionBurst(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const int target = static_cast<int>(st.range(1));
  const bool echo = target == 1 || target == 4;
  std::optional<Daemon> d;
  std::optional<Echo> e;
  std::optional<daemontest::TempDir> home;
  std::optional<daemontest::Daemon> process;
  int port = 0;
  if (target == 0) {
    port = d.emplace().port();
  } else if (echo) {
    port = e.emplace(target == 4 ? 4 : 1).port();
  } else {
    home.emplace("rorara_burst");
    // BENCH_DAEMON runs another build of the daemon, to compare two builds in one run.
    const char* binary = std::getenv("BENCH_DAEMON");
    process.emplace(binary && *binary ? binary : RORARA_BINARY, home->path(),
                    std::vector<std::string>{"HOME=" + home->path(), "PATH=/usr/bin:/bin"});
    std::vector<std::string> extra;
    if (target == 3) extra = {"-peer-check", "off"};
    if (!process->Start(extra)) {
      st.SkipWithError("the daemon did not start");
      return;
    }
    port = process->port();
  }
  std::vector<double> all, phases[3];
  int failures = 0;
  // One burst: each connection's four marks (-1 where it failed), and its failures.
  auto burst = [&](std::vector<double>& ms) {
    // One single-threaded I/O context per client thread, the connections dealt out among
    // them: threads sharing one context hand every completion to each other, which made
    // the client itself the slowest part of a burst.
    constexpr int kClientThreads = 4;
    std::vector<std::unique_ptr<asio::io_context>> iocs;
    for (int t = 0; t < kClientThreads; ++t) iocs.push_back(std::make_unique<asio::io_context>(1));
    ms.assign(4 * n, -1);
    std::atomic<int> failed{0};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(*iocs[i % kClientThreads], HelloAndState(port, start, &ms[4 * i], &failed),
                     asio::detached);
    }
    std::vector<std::thread> threads;
    for (auto& ioc : iocs) threads.emplace_back([&ioc] { ioc->run(); });
    for (auto& t : threads) t.join();
    return failed.load();
  };
  // The first burst is not counted: it pays for what both processes set up once (the
  // client's heap for a thousand streams, the server's threads and its first look at the
  // process tree). Its p99 is reported apart.
  std::vector<double> ms;
  failures += burst(ms);
  std::vector<double> cold;
  for (int i = 0; i < n; ++i) {
    if (ms[4 * i + 3] >= 0) cold.push_back(ms[4 * i + 3]);
  }
  const double cpu_before = process ? ProcessCpuSeconds(process->child().pid()) : 0;
  for (auto _ : st) {
    failures += burst(ms);
    for (int i = 0; i < n; ++i) {
      if (ms[4 * i + 3] < 0) continue;
      all.push_back(ms[4 * i + 3]);
      for (int k = 0; k < 3; ++k) phases[k].push_back(ms[4 * i + k]);
    }
  }
  auto pct = [](std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
  };
  st.counters["p50_ms"] = pct(all, 0.50);
  st.counters["p99_ms"] = pct(all, 0.99);
  st.counters["p99_connected_ms"] = pct(phases[0], 0.99);
  st.counters["p99_upgraded_ms"] = pct(phases[1], 0.99);
  st.counters["p99_hello_ms"] = pct(phases[2], 0.99);
  st.counters["max_ms"] = all.empty() ? 0.0 : all.back();
  st.counters["p99_first_burst_ms"] = pct(cold, 0.99);
  st.counters["failed"] = failures;
  if (process) {
    // The daemon's own CPU time per connection: what a burst costs it, whatever the load.
    double conns = static_cast<double>(n) * static_cast<double>(st.iterations());
    st.counters["daemon_cpu_us_per_conn"] =
        (ProcessCpuSeconds(process->child().pid()) - cpu_before) * 1e6 / conns;
  }
  if (target == 0) {
    st.counters["worker_threads"] = static_cast<double>(SharedControlWorkers().threads());
  }
}
BENCHMARK(BM_ConnectionBurst)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({1000, 3})
    ->Args({1000, 4})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
