// Terminal panes end to end, against the built daemon: the output of `cat` of a large file
// read by 1 and by 10 pane stream clients on loopback (bytes per second and the daemon's CPU
// per GiB), 9 readers with and without a tenth that never reads, the same file shown by tmux
// for comparison, the resident memory of 64 idle terminal panes, and 64 busy panes with one
// reader each beside the same 64 commands read straight from pseudo-terminals. Run the
// comparisons in one run: the machine's load moves every figure. BENCH_PANE_BYTES sets the
// file size (1 GiB by default); BENCH_DAEMON runs another build of the daemon, so that two
// builds can be compared on the same machine minutes apart.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace rorara;

int64_t FileBytes() {
  if (const char* v = std::getenv("BENCH_PANE_BYTES")) return std::atoll(v);
  return int64_t{1} << 30;
}

// The test file, made once.
std::string BigFile() {
  static std::string path = [] {
    std::string p = fs::temp_directory_path() / "rorara_bench_panes.txt";
    if (!fs::exists(p) || static_cast<int64_t>(fs::file_size(p)) != FileBytes()) {
      std::ofstream out(p, std::ios::binary);
      std::string line(79, 'x');
      line.push_back('\n');
      for (int64_t n = 0; n < FileBytes(); n += 80) out << line;
    }
    return p;
  }();
  return path;
}

std::string DaemonBinary() {
  if (const char* v = std::getenv("BENCH_DAEMON"); v && *v) return v;
  return RORARA_BINARY;
}

struct Daemon {
  daemontest::TempDir dir{"rorara_bench"};
  std::optional<daemontest::Daemon> d;
  uint16_t port = 0;
  pid_t pid = -1;

  Daemon() {
    std::ofstream(dir.path() + "/state.json")
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"b","cwd":")" << dir.path()
        << R"(","tabs":[{"id":"t_000000000001","name":"m","panes":[]}]}]})";
    d.emplace(DaemonBinary(), dir.path(),
              std::vector<std::string>{"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                       "KEVRO_NO_CLI_CHECK=1"});
    port = d->port();
    (void)d->Start();
    pid = d->child().pid();
  }
  ~Daemon() { d->Stop(SIGINT); }
  // User plus system CPU seconds of the daemon.
  double CPU() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    return (std::stod(fields[11]) + std::stod(fields[12])) / ::sysconf(_SC_CLK_TCK);
  }
  int64_t RSS() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
  }
};

struct Ws {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  bool Open(uint16_t port, const std::string& target) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
};

// Creates a pane over /ws/control and returns its id.
std::string CreatePane(Ws& c, const std::string& command, int id) {
  c.ws.text(true);
  if (id == 1) c.ws.write(asio::buffer(std::string(R"({"id":1,"type":"hello","protocols":[2]})")));
  std::string req =
      R"({"id":)" + std::to_string(id + 1) +
      R"(,"type":"pane.create","tab_id":"t_000000000001","kind":"terminal","command":)" + command +
      "}";
  c.ws.write(asio::buffer(req));
  for (;;) {
    beast::flat_buffer b;
    beast::error_code ec;
    c.ws.read(b, ec);
    if (ec) return "";
    std::string m = beast::buffers_to_string(b.data());
    auto doc = json::Document::Parse(m);
    if (!doc.ok()) continue;
    auto idv = doc->root().Find("id");
    if (!idv || idv->Int() != id + 1) continue;
    auto r = doc->root().Find("result");
    if (!r) return "";
    return std::string(r->Find("pane")->Find("id")->String());
  }
}

// state.range(0) readers that read as fast as they can, and state.range(1) more that never
// read. client_bytes counts what the readers got; cut_readers those of them whose stream
// ended before the exit frame; stalled_cut the stalled ones the daemon dropped.
void BM_CatThroughPane(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  std::string file = BigFile();
  for (auto _ : state) {
    state.PauseTiming();
    Daemon d;
    Ws control;
    control.Open(d.port, "/ws/control");
    // The pane prints once its readers are there and the first of them says so.
    std::string id =
        CreatePane(control, R"(["/bin/sh","-c","read go; cat )" + file + R"(; exit 3"])", 1);
    std::vector<std::unique_ptr<Ws>> streams;
    for (int i = 0; i < clients + stalled; ++i) {
      streams.push_back(std::make_unique<Ws>());
      streams.back()->Open(d.port, "/ws/panes/" + id);
      beast::flat_buffer snapshot;
      streams.back()->ws.read(snapshot);
    }
    double cpu0 = d.CPU();
    state.ResumeTiming();
    std::vector<int64_t> got(clients, 0);
    std::vector<char> exited(clients, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&, i] {
        for (;;) {
          beast::flat_buffer b;
          beast::error_code ec;
          streams[i]->ws.read(b, ec);
          if (ec) return;
          if (streams[i]->ws.got_text()) {
            if (beast::buffers_to_string(b.data()).find("exit") != std::string::npos) {
              exited[i] = 1;
              return;
            }
            continue;
          }
          got[i] += static_cast<int64_t>(b.size()) - 9;
        }
      });
    }
    streams[0]->ws.binary(true);
    streams[0]->ws.write(asio::buffer(std::string("go\r")));
    for (auto& t : readers) t.join();
    state.PauseTiming();
    double cpu = d.CPU() - cpu0;
    int64_t total = 0;
    int cut = 0;
    for (int i = 0; i < clients; ++i) {
      total += got[i];
      cut += exited[i] ? 0 : 1;
    }
    // A stalled reader finds what its socket held and then the end, if it was dropped.
    int stalled_cut = 0;
    for (int i = clients; i < clients + stalled; ++i) {
      streams[i]->ws.next_layer().non_blocking(false);
      for (;;) {
        beast::flat_buffer b;
        beast::error_code ec;
        streams[i]->ws.read(b, ec);
        if (ec) {
          ++stalled_cut;
          break;
        }
        if (streams[i]->ws.got_text() &&
            beast::buffers_to_string(b.data()).find("exit") != std::string::npos) {
          break;
        }
      }
    }
    state.counters["client_bytes"] = static_cast<double>(total);
    state.counters["bytes_per_reader"] =
        benchmark::Counter(static_cast<double>(total) / clients, benchmark::Counter::kIsRate);
    state.counters["cut_readers"] = cut;
    state.counters["stalled_cut"] = stalled_cut;
    state.counters["daemon_cpu_s_per_GiB"] = cpu / (static_cast<double>(FileBytes()) / (1 << 30));
    state.SetBytesProcessed(state.bytes_processed() + total);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatThroughPane)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({9, 0})
    ->Args({9, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// tmux showing the same file in a detached session of the same size.
void BM_CatThroughTmux(benchmark::State& state) {
  if (::system("command -v tmux >/dev/null") != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  std::string file = BigFile();
  for (auto _ : state) {
    std::string sock = "/tmp/rorara_bench_tmux_" + std::to_string(::getpid());
    std::string cmd = "tmux -S " + sock + " new-session -d -x 80 -y 24 'cat " + file +
                      "; tmux -S " + sock + " wait-for -S done' && tmux -S " + sock +
                      " wait-for done; tmux -S " + sock + " kill-server 2>/dev/null; true";
    if (::system(cmd.c_str()) != 0) state.SkipWithError("tmux failed");
    state.SetBytesProcessed(state.bytes_processed() + FileBytes());
  }
}
BENCHMARK(BM_CatThroughTmux)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdlePanesMemory(benchmark::State& state) {
  for (auto _ : state) {
    Daemon d;
    Ws control;
    control.Open(d.port, "/ws/control");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t before = d.RSS();
    for (int i = 0; i < 64; ++i) CreatePane(control, R"(["/bin/sleep","600"])", 1 + 2 * i);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int64_t after = d.RSS();
    state.counters["rss_per_pane_KiB"] = static_cast<double>(after - before) / 64 / 1024;
    state.counters["rss_total_MiB"] = static_cast<double>(after) / (1 << 20);
  }
}
BENCHMARK(BM_IdlePanesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The busy command of every pane: 50 MB of "y" lines, which the terminal sends as 75 MB.
constexpr char kBusyCommand[] = "read go; yes | head -c 50000000; exit 3";
constexpr int64_t kBusyBytes = 75000000;

// Samples the daemon's resident memory until stopped; the highest seen.
struct PeakRSS {
  const Daemon& d;
  std::atomic<bool> stop{false};
  int64_t peak = 0;
  std::thread t{[this] {
    while (!stop) {
      peak = std::max(peak, d.RSS());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }};
  int64_t Stop() {
    stop = true;
    t.join();
    return peak;
  }
};

// 64 panes each printing 75 MB to one reader of its own, against the same 64 commands on
// pseudo-terminals of the benchmark's own, read raw. Counters: the daemon's delivered bytes
// per second and the raw rate, readers cut off, the daemon's peak resident memory and its
// memory a few seconds after the burst.
void BM_BusyPanes(benchmark::State& state) {
  const int panes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Raw: the commands on the benchmark's own pseudo-terminals.
    double raw_rate = 0;
    {
      std::vector<int> fds;
      std::vector<pid_t> pids;
      for (int i = 0; i < panes; ++i) {
        int fd = -1;
        winsize ws{24, 80, 0, 0};
        pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
        if (pid == 0) {
          ::execl("/bin/sh", "sh", "-c", kBusyCommand, static_cast<char*>(nullptr));
          ::_exit(127);
        }
        fds.push_back(fd);
        pids.push_back(pid);
      }
      std::vector<int64_t> got(panes, 0);
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> readers;
      for (int i = 0; i < panes; ++i) {
        readers.emplace_back([&, i] {
          (void)!::write(fds[i], "go\r", 3);
          std::vector<char> buf(65536);
          for (;;) {
            ssize_t n = ::read(fds[i], buf.data(), buf.size());
            if (n <= 0) return;
            got[i] += n;
          }
        });
      }
      for (auto& t : readers) t.join();
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      int64_t total = 0;
      for (int64_t g : got) total += g;
      raw_rate = static_cast<double>(total) / secs;
      for (size_t i = 0; i < fds.size(); ++i) {
        ::close(fds[i]);
        ::waitpid(pids[i], nullptr, 0);
      }
    }

    Daemon d;
    Ws control;
    control.Open(d.port, "/ws/control");
    std::vector<std::string> ids;
    for (int i = 0; i < panes; ++i) {
      ids.push_back(CreatePane(control, std::string(R"(["/bin/sh","-c",")") + kBusyCommand + "\"]",
                               1 + 2 * i));
    }
    std::vector<std::unique_ptr<Ws>> streams;
    for (const auto& id : ids) {
      streams.push_back(std::make_unique<Ws>());
      streams.back()->Open(d.port, "/ws/panes/" + id);
      beast::flat_buffer snapshot;
      streams.back()->ws.read(snapshot);
    }
    PeakRSS peak{d};
    std::vector<int64_t> got(panes, 0);
    std::vector<char> exited(panes, 0);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < panes; ++i) {
      readers.emplace_back([&, i] {
        Ws& w = *streams[i];
        w.ws.binary(true);
        w.ws.write(asio::buffer(std::string("go\r")));
        for (;;) {
          beast::flat_buffer b;
          beast::error_code ec;
          w.ws.read(b, ec);
          if (ec) return;
          if (w.ws.got_text()) {
            if (beast::buffers_to_string(b.data()).find("exit") != std::string::npos) {
              exited[i] = 1;
              return;
            }
            continue;
          }
          got[i] += static_cast<int64_t>(b.size()) - 9;
        }
      });
    }
    for (auto& t : readers) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int64_t peak_rss = peak.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    int64_t total = 0;
    int cut = 0;
    int short_readers = 0;
    for (int i = 0; i < panes; ++i) {
      total += got[i];
      cut += exited[i] ? 0 : 1;
      // The echo of "go" comes on top of the burst.
      short_readers += got[i] < kBusyBytes ? 1 : 0;
    }
    state.counters["daemon_MBps"] = static_cast<double>(total) / secs / 1e6;
    state.counters["raw_MBps"] = raw_rate / 1e6;
    state.counters["daemon_over_raw"] = static_cast<double>(total) / secs / raw_rate;
    state.counters["cut_readers"] = cut;
    state.counters["short_readers"] = short_readers;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss) / (1 << 20);
    state.counters["rss_after_MiB"] = static_cast<double>(d.RSS()) / (1 << 20);
  }
}
BENCHMARK(BM_BusyPanes)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
