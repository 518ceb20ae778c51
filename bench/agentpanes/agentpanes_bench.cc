// Agent panes end to end, against the built daemon with the fake claude on PATH:
//  - BM_EventsToStreams: a turn of BENCH_AGENT_EVENTS streamed text deltas (20000 by
//    default) read by 1 and by 10 pane stream clients: events per second through the whole
//    path (CLI pipe, parser, pump, log, stream), the latency from the parser's event time to
//    the client (p50, p99, ms) and the clients the daemon dropped (0 expected).
//  - BM_StateChangedCPU: 8 agent panes making 200 tool calls a second between them, with 5
//    control clients reading state.changed: the daemon's CPU seconds per second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

int Events() {
  if (const char* v = std::getenv("BENCH_AGENT_EVENTS")) return std::atoi(v);
  return 20000;
}

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Daemon {
  daemontest::TempDir dir{"rorara_bench_agent"};
  std::optional<daemontest::Daemon> d;
  uint16_t port = 0;
  pid_t pid = -1;

  explicit Daemon(const std::string& script) {
    fs::create_directories(dir.path() + "/bin");
    std::ofstream(dir.path() + "/script.json") << script;
    std::string wrapper = dir.path() + "/bin/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_SCRIPT=" << dir.path()
                           << "/script.json exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    std::ofstream(dir.path() + "/state.json")
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"b","cwd":")" << dir.path()
        << R"(","tabs":[{"id":"t_000000000001","name":"m","panes":[]}]}]})";
    d.emplace(RORARA_BINARY, dir.path(),
              std::vector<std::string>{"HOME=" + dir.path(), "PATH=" + dir.path() + "/bin:/usr/bin:/bin",
                                       "SHELL=/bin/sh", "KEVRO_NO_CLI_CHECK=1"});
    port = d->port();
    (void)d->Start();
    pid = d->child().pid();
  }
  ~Daemon() { d->Stop(SIGINT); }
  double CPU() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    return (std::stod(fields[11]) + std::stod(fields[12])) / ::sysconf(_SC_CLK_TCK);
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
  std::optional<std::string> Read() {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  void Send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
};

// Creates an agent pane (no first message) and returns its id.
std::string CreateAgent(Ws& c, int id) {
  if (id == 1) c.Send(R"({"id":1,"type":"hello","protocols":[2]})");
  c.Send(R"({"id":)" + std::to_string(id + 1) +
         R"(,"type":"pane.create","tab_id":"t_000000000001","kind":"agent","agent":{"vendor":"claude"}})");
  for (;;) {
    auto m = c.Read();
    if (!m) return "";
    auto doc = json::Document::Parse(*m);
    if (!doc.ok()) continue;
    auto idv = doc->root().Find("id");
    if (!idv || idv->Int() != id + 1) continue;
    auto r = doc->root().Find("result");
    if (!r) return "";
    return std::string(r->Find("pane")->Find("id")->String());
  }
}

std::string DeltaLine() {
  return R"({"type":"stream_event","session_id":"s","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"token "}}})";
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

void BM_EventsToStreams(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int n = Events();
  std::string script = R"({"turns":[[{"flood":{"line":)" + DeltaLine() + R"(,"count":)" +
                       std::to_string(n) + R"(}},{"assistant":"done"},{"result":{}}]]})";
  for (auto _ : state) {
    state.PauseTiming();
    Daemon d(script);
    Ws control;
    control.Open(d.port, "/ws/control");
    std::string id = CreateAgent(control, 1);
    std::vector<std::unique_ptr<Ws>> streams;
    for (int i = 0; i < clients; ++i) {
      streams.push_back(std::make_unique<Ws>());
      streams.back()->Open(d.port, "/ws/panes/" + id);
      (void)streams.back()->Read();  // the snapshot
    }
    std::vector<int64_t> got(clients, 0);
    std::vector<std::vector<int64_t>> lat(clients);
    std::vector<bool> finished(clients, false);
    std::vector<std::thread> readers;
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&, i] {
        while (auto m = streams[i]->Read()) {
          if (m->find("\"type\":\"snapshot\"") != std::string::npos) continue;
          if (m->find("\"type\":\"event\"") == std::string::npos) continue;
          ++got[i];
          size_t at = m->find("\"at\":");
          if (at != std::string::npos) lat[i].push_back(NowMS() - std::atoll(m->c_str() + at + 5));
          if (m->find("\"turn.finished\"") != std::string::npos) {
            finished[i] = true;
            return;
          }
        }
      });
    }
    state.ResumeTiming();
    streams[0]->Send(R"({"type":"send","text":"go"})");
    for (auto& t : readers) t.join();
    state.PauseTiming();
    int64_t total = 0;
    int dropped = 0;
    std::vector<int64_t> all;
    for (int i = 0; i < clients; ++i) {
      total += got[i];
      if (!finished[i]) ++dropped;
      all.insert(all.end(), lat[i].begin(), lat[i].end());
    }
    state.counters["events_per_client"] = static_cast<double>(total) / clients;
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(total) / clients, benchmark::Counter::kIsRate);
    state.counters["p50_ms"] = Percentile(all, 0.5);
    state.counters["p99_ms"] = Percentile(all, 0.99);
    state.counters["dropped_clients"] = dropped;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EventsToStreams)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1);

void BM_StateChangedCPU(benchmark::State& state) {
  constexpr int kPanes = 8;
  constexpr int kControls = 5;
  constexpr double kSeconds = 5;
  constexpr int kPerSecond = 200;
  // Each pane makes 25 tool calls a second: 200 between the 8.
  const int calls = static_cast<int>(kSeconds * kPerSecond / kPanes);
  std::string steps;
  for (int i = 0; i < calls; ++i) {
    steps += R"({"emit":{"type":"assistant","session_id":"s","parent_tool_use_id":null,"message":{"id":"m)" +
             std::to_string(i) +
             R"(","role":"assistant","model":"claude-fake-1","content":[{"type":"tool_use","id":"toolu_)" +
             std::to_string(i) + R"(","name":"Bash","input":{"command":"ls"}}]}}},{"sleep":)" +
             std::to_string(1.0 * kPanes / kPerSecond) + "},";
  }
  std::string script = R"({"turns":[[)" + steps + R"({"result":{}}]]})";
  for (auto _ : state) {
    state.PauseTiming();
    Daemon d(script);
    Ws control;
    control.Open(d.port, "/ws/control");
    std::vector<std::string> ids;
    for (int i = 0; i < kPanes; ++i) ids.push_back(CreateAgent(control, 1 + 2 * i));
    std::vector<std::unique_ptr<Ws>> controls;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int64_t> frames{0};
    for (int i = 0; i < kControls; ++i) {
      controls.push_back(std::make_unique<Ws>());
      controls.back()->Open(d.port, "/ws/control");
      controls.back()->Send(R"({"id":1,"type":"hello","protocols":[2]})");
    }
    for (int i = 0; i < kControls; ++i) {
      readers.emplace_back([&, i] {
        while (!stop) {
          if (!controls[i]->Read()) return;
          ++frames;
        }
      });
    }
    std::vector<std::unique_ptr<Ws>> streams;
    for (const auto& id : ids) {
      streams.push_back(std::make_unique<Ws>());
      streams.back()->Open(d.port, "/ws/panes/" + id);
      (void)streams.back()->Read();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu0 = d.CPU();
    auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (auto& s : streams) s->Send(R"({"type":"send","text":"go"})");
    std::vector<std::thread> waiters;
    for (auto& s : streams) {
      waiters.emplace_back([&s] {
        while (auto m = s->Read()) {
          if (m->find("\"turn.finished\"") != std::string::npos) return;
        }
      });
    }
    for (auto& t : waiters) t.join();
    state.PauseTiming();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = d.CPU() - cpu0;
    state.counters["daemon_cpu_s_per_s"] = cpu / secs;
    state.counters["state_frames_per_s_per_client"] =
        static_cast<double>(frames.load()) / secs / kControls;
    stop = true;
    for (auto& c : controls) {
      beast::error_code ec;
      c->ws.next_layer().close(ec);
    }
    for (auto& t : readers) t.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StateChangedCPU)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
