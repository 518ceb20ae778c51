// Terminal panes end to end, against the built daemon: the output of `cat` of a large file
// read by 1 and by 10 pane stream clients on loopback (bytes per second and the daemon's CPU
// per GiB), the same file shown by tmux for comparison, and the resident memory of 64 idle
// terminal panes. BENCH_PANE_BYTES sets the file size (1 GiB by default).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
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

struct Daemon {
  daemontest::TempDir dir{"rorara_bench"};
  std::optional<daemontest::Daemon> d;
  uint16_t port = 0;
  pid_t pid = -1;

  Daemon() {
    std::ofstream(dir.path() + "/state.json")
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"b","cwd":")" << dir.path()
        << R"(","tabs":[{"id":"t_000000000001","name":"m","panes":[]}]}]})";
    d.emplace(RORARA_BINARY, dir.path(),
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

void BM_CatThroughPane(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  std::string file = BigFile();
  for (auto _ : state) {
    state.PauseTiming();
    Daemon d;
    Ws control;
    control.Open(d.port, "/ws/control");
    // The pane waits for its readers before it prints.
    std::string id = CreatePane(
        control, R"(["/bin/sh","-c","sleep 1; cat )" + file + R"(; sleep 1; exit 3"])", 1);
    std::vector<std::unique_ptr<Ws>> streams;
    for (int i = 0; i < clients; ++i) {
      streams.push_back(std::make_unique<Ws>());
      streams.back()->Open(d.port, "/ws/panes/" + id);
    }
    double cpu0 = d.CPU();
    state.ResumeTiming();
    std::vector<int64_t> got(clients, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&, i] {
        for (;;) {
          beast::flat_buffer b;
          beast::error_code ec;
          streams[i]->ws.read(b, ec);
          if (ec) return;
          if (streams[i]->ws.got_text()) {
            if (beast::buffers_to_string(b.data()).find("exit") != std::string::npos) return;
            continue;
          }
          got[i] += static_cast<int64_t>(b.size()) - 9;
        }
      });
    }
    for (auto& t : readers) t.join();
    state.PauseTiming();
    double cpu = d.CPU() - cpu0;
    int64_t total = 0;
    for (int64_t g : got) total += g;
    state.counters["client_bytes"] = static_cast<double>(total);
    state.counters["daemon_cpu_s_per_GiB"] = cpu / (static_cast<double>(FileBytes()) / (1 << 30));
    state.SetBytesProcessed(state.bytes_processed() + total);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatThroughPane)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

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

}  // namespace

BENCHMARK_MAIN();
