// The daemon as a process: start-up to the listening line (empty state and a state file
// near its limits), idle resident memory, the peer check's cost per accepted connection
// with many sockets open on the machine, a normal client's wait while 200 slow clients
// trickle their headers in, and 50 running terminal panes resumed after a restart.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/ids.h"
#include "internal/daemontest/daemontest.h"
#include "internal/peercheck/peercheck.h"
#include "internal/state/agent/agent.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace {

namespace fs = std::filesystem;
using namespace rorara;

// The daemon over state_path on a port of its own, started once it logged its listening line.
struct Daemon {
  std::optional<daemontest::Daemon> d;
  bool Start(const std::string& state_path, const std::string& home) {
    d.emplace(RORARA_BINARY, home, std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"});
    d->set_state_path(state_path);
    return d->Start();
  }
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(d->child().pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }
  void Stop() { d->Stop(SIGTERM); }

};

// 32 workspaces and 256 agent panes (the pane maximum) in tabs of 4.
void WriteBigState(const std::string& path) {
  state::State s;
  state::Settings settings;
  settings.max_panes = 256;
  s.settings = settings;
  for (int w = 0; w < 32; ++w) {
    state::Workspace ws;
    ws.id = NewId("w");
    ws.name = "workspace " + std::to_string(w);
    ws.cwd = "/src/project-" + std::to_string(w);
    s.workspaces.push_back(std::move(ws));
  }
  for (int i = 0; i < 256; ++i) {
    state::Workspace& ws = s.workspaces[i % 32];
    if (ws.tabs.empty() || ws.tabs.back().panes.size() >= 4) {
      state::Tab t;
      t.id = NewId("t");
      t.name = "Fix the login flow " + std::to_string(i);
      t.name_source = "automatic";
      ws.tabs.push_back(std::move(t));
    }
    state::Pane p;
    p.id = NewId("p");
    p.kind = "agent";
    p.title = "Refactor the settings page and its tests";
    p.status = "exited";
    p.cwd = ws.cwd;
    p.cols = 120;
    p.rows = 40;
    p.last_text = "All 42 tests pass; the branch is ready for review.";
    state::AgentInfo a;
    a.vendor = "claude";
    a.model = "claude-model-large";
    a.session_id = NewHexId32();
    a.turns = 17;
    p.agent = std::move(a);
    ws.tabs.back().panes.push_back(std::move(p));
  }
  auto store = state::Store::FromState(std::move(s), path, "/root");
  (void)store->Save();
}

void BM_StartupToListening(benchmark::State& st) {
  char tmpl[] = "/tmp/bench_daemon_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string state_path = dir + "/state.json";
  bool big = st.range(0) == 1;
  if (big) WriteBigState(state_path);
  st.counters["state_bytes"] = big ? static_cast<double>(fs::file_size(state_path)) : 0;
  for (auto _ : st) {
    st.PauseTiming();
    if (!big) fs::remove(state_path);
    st.ResumeTiming();
    Daemon d;
    if (!d.Start(state_path, dir)) {
      st.SkipWithError("the daemon did not start");
      break;
    }
    st.PauseTiming();
    d.Stop();
    st.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartupToListening)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("near_limits")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleResidentMemory(benchmark::State& st) {
  char tmpl[] = "/tmp/bench_daemon_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  long rss = 0;
  for (auto _ : st) {
    Daemon d;
    if (!d.Start(dir + "/state.json", dir)) {
      st.SkipWithError("the daemon did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss = d.RssKiB();
    d.Stop();
  }
  st.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps `pairs` loopback connections open: 2 x pairs sockets in the kernel's tables.
struct OpenSockets {
  std::vector<int> fds;
  explicit OpenSockets(int pairs) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 2 * pairs + 1024));
    ::setrlimit(RLIMIT_NOFILE, &rl);
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(lfd, 4096);
    socklen_t len = sizeof sin;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
    for (int i = 0; i < pairs; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(c);
        break;
      }
      int a = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      fds.push_back(c);
      fds.push_back(a);
    }
    ::close(lfd);
  }
  ~OpenSockets() {
    for (int fd : fds) ::close(fd);
  }
};

// One accepted connection through the guard: dial, screen through the real tables, accept.
void BM_GuardedAccept(benchmark::State& st) {
  OpenSockets open(static_cast<int>(st.range(0)) / 2);
  auto raw = peercheck::ListenTCP("127.0.0.1:0");
  uint16_t port = (*raw)->Addr().port;
  auto guard = peercheck::Guard(std::move(raw).value(), peercheck::Mode::kOn, nullptr);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : st) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    auto conn = (*guard)->Accept();
    if (!conn.ok()) {
      st.SkipWithError(conn.error().text().c_str());
      ::close(c);
      break;
    }
    ::close(c);
  }
  st.counters["sockets_open"] = static_cast<double>(open.fds.size());
  (*guard)->Close();
}
BENCHMARK(BM_GuardedAccept)
    ->Arg(0)
    ->Arg(10000)
    ->ArgName("sockets")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The owner look-up alone, by the kernel's socket diagnostics and by reading the tables.
void PeerOwnerLookup(benchmark::State& st, bool tables) {
  OpenSockets open(static_cast<int>(st.range(0)) / 2);
  auto l = peercheck::ListenTCP("127.0.0.1:0");
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((*l)->Addr().port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  auto conn = (*l)->Accept();
  for (auto _ : st) {
    auto owner = tables ? peercheck::LookupPeerOwnerInTables(conn->peer(), conn->local())
                        : peercheck::LookupPeerOwner(conn->peer(), conn->local());
    if (!owner.ok()) {
      st.SkipWithError(owner.error().text().c_str());
      break;
    }
  }
  ::close(c);
}
void BM_PeerOwnerLookup(benchmark::State& st) { PeerOwnerLookup(st, false); }
void BM_PeerOwnerLookupTables(benchmark::State& st) { PeerOwnerLookup(st, true); }
BENCHMARK(BM_PeerOwnerLookup)
    ->Arg(0)
    ->Arg(10000)
    ->ArgName("sockets")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerOwnerLookupTables)
    ->Arg(0)
    ->Arg(10000)
    ->ArgName("sockets")
    ->Unit(benchmark::kMicrosecond);

// 200 connections that each send one header byte a second for 30 s; meanwhile a normal
// client sends a whole request every 250 ms. Counters: its slowest and typical answer time.
void BM_SlowlorisBesideANormalClient(benchmark::State& st) {
  char tmpl[] = "/tmp/bench_daemon_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  for (auto _ : st) {
    Daemon d;
    if (!d.Start(dir + "/state.json", dir)) {
      st.SkipWithError("the daemon did not start");
      break;
    }
    const uint16_t port = d.d->port();
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
      int fd = daemontest::Dial(port);
      if (fd >= 0) slow.push_back(fd);
    }
    const std::string head = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      for (size_t b = 0; !done; ++b) {
        for (int fd : slow) (void)!::send(fd, &head[b % head.size()], 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    std::vector<double> ms;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int failed = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto t0 = std::chrono::steady_clock::now();
      std::string answer = daemontest::Exchange(
          port, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      auto t1 = std::chrono::steady_clock::now();
      if (answer.rfind("HTTP/1.1 ", 0) != 0) ++failed;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    done = true;
    trickle.join();
    for (int fd : slow) ::close(fd);
    std::sort(ms.begin(), ms.end());
    st.counters["slow_clients"] = static_cast<double>(slow.size());
    st.counters["normal_requests"] = static_cast<double>(ms.size());
    st.counters["normal_failed"] = failed;
    st.counters["normal_p50_ms"] = ms[ms.size() / 2];
    st.counters["normal_max_ms"] = ms.back();
    d.Stop();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SlowlorisBesideANormalClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 terminal panes running `sleep 600` when the daemon stops on SIGINT; the time from the
// next start until the last of them runs again and its stream answers with a snapshot.
void BM_ResumeFiftyPanes(benchmark::State& st) {
  char tmpl[] = "/tmp/bench_daemon_XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string state_path = dir + "/state.json";
  {
    std::string panes;
    for (int i = 0; i < 50; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "p_%012d", i + 1);
      panes += std::string(panes.empty() ? "" : ",") + R"({"id":")" + id +
               R"(","kind":"terminal","title":"sleep","cwd":")" + dir +
               R"(","cols":80,"rows":24,"command":["/bin/sleep","600"],"running":true})";
    }
    std::ofstream(state_path) << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"b",)"
                              << R"("cwd":")" << dir
                              << R"(","tabs":[{"id":"t_000000000001","name":"m","panes":[)"
                              << panes << "]}]}]}";
  }
  int resumed = 0;
  for (auto _ : st) {
    st.PauseTiming();
    {
      Daemon first;
      if (!first.Start(state_path, dir)) {
        st.SkipWithError("the daemon did not start");
        break;
      }
      first.d->Stop(SIGINT);
    }
    st.ResumeTiming();
    Daemon d;
    if (!d.Start(state_path, dir)) {
      st.SkipWithError("the daemon did not start");
      break;
    }
    // Resumed: its `sleep` runs again as the daemon's child; streaming: its stream upgrades.
    auto sleeping = [pid = d.d->child().pid()] {
      int n = 0;
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
          std::ifstream in(e.path() / "stat");
          stat.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
          continue;  // the process ended meanwhile
        }
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state_char;
        long ppid = 0;
        rest >> state_char >> ppid;
        if (ppid == pid) ++n;
      }
      return n;
    };
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sleeping() < 50 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    resumed = 0;
    for (int i = 0; i < 50; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "p_%012d", i + 1);
      std::string answer = daemontest::Exchange(
          d.d->port(), std::string("GET /ws/panes/") + id +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      if (answer.find(" 101 ") != std::string::npos) ++resumed;
    }
    st.counters["panes_running"] = sleeping();
    st.PauseTiming();
    d.d->Stop(SIGINT);
    st.ResumeTiming();
  }
  st.counters["panes_streaming"] = resumed;
  fs::remove_all(dir);
}
BENCHMARK(BM_ResumeFiftyPanes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
