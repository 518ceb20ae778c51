// One MCP request through `rorara mcp`, from the line written to its standard input to the
// answer line on its standard output: a tools/call of kevro_diagnostics, which crosses the
// control connection and is answered by the daemon, beside a bare ping, which the shim
// answers itself. The daemon is the built binary with one agent pane (the fake claude).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rorara::daemontest::TempDir;

std::string EnvOf(const std::string& file, const char* key) {
  auto doc = rorara::json::Document::Parse(file);
  if (!doc.ok()) return "";
  auto v = doc->root().Find("mcpServers");
  for (const char* k : {"kevro", "env", key}) {
    if (!v) return "";
    v = v->Find(k);
  }
  return v && v->IsString() ? std::string(v->String()) : "";
}

// A daemon with one agent pane and a shim attached to it, over pipes.
class Fixture {
 public:
  Fixture() {
    std::string home = dir_.path();
    fs::create_directories(home + "/bin");
    fs::create_directories(home + "/fake");
    fs::create_directories(home + "/work");
    std::ofstream(home + "/script.json") << "{}";
    std::string wrapper = home + "/bin/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << home << "/fake FAKE_CLAUDE_SCRIPT="
                           << home << "/script.json exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    std::vector<std::string> env = rorara::daemontest::DaemonEnv(home);
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + home + "/bin:" + e.substr(5);
    }
    d_.emplace(RORARA_BINARY, home, env);
    std::ofstream(d_->StatePath())
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":")" << home
        << R"(/work","tabs":[{"id":"t_000000000001","name":"main","panes":[]}]}],"settings":{}})";
    if (!d_->Start()) return;
    std::string create =
        "python3 " + std::string(RORARA_SOURCE_DIR) + "/cmd/rorara/testdata/control_probe.py " +
        std::to_string(d_->port()) + " " + home + "/created " +
        R"('[{"type":"pane.create","tab_id":"t_000000000001","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}}]')";
    if (std::system(create.c_str()) != 0) return;
    std::string config;
    for (int i = 0; i < 1500 && config.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(home + "/mcp")) config = e.path();
      if (config.empty()) std::this_thread::sleep_for(20ms);
    }
    std::string file = rorara::daemontest::ReadFile(config);
    StartShim(EnvOf(file, "KEVRO_MCP_TOKEN"), EnvOf(file, "KEVRO_MCP_ADDR"));
  }
  ~Fixture() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ok() const { return pid_ > 0; }

  // Writes one request and reads its answer line.
  bool RoundTrip(const std::string& line) {
    for (size_t at = 0; at < line.size();) {
      ssize_t n = ::write(in_, line.data() + at, line.size() - at);
      if (n <= 0) return false;
      at += size_t(n);
    }
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        buf_.erase(0, lf + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  void StartShim(const std::string& token, const std::string& addr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string t = "KEVRO_MCP_TOKEN=" + token, a = "KEVRO_MCP_ADDR=" + addr;
    std::string bin = RORARA_BINARY, mcp = "mcp";
    char* argv[] = {bin.data(), mcp.data(), nullptr};
    char* envp[] = {t.data(), a.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                   "\n")) {
      pid_ = -1;
    }
  }

  TempDir dir_;
  std::optional<rorara::daemontest::Daemon> d_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();  // one daemon and shim for every benchmark
  return *f;
}

void Run(benchmark::State& state, const std::string& line) {
  Fixture& f = Shared();
  if (!f.ok()) {
    state.SkipWithError("the daemon or the shim did not start");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f.RoundTrip(line)) {
      state.SkipWithError("the shim stopped answering");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ShimPing(benchmark::State& state) {
  Run(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
             "\n");
}
BENCHMARK(BM_ShimPing)->UseRealTime();

void BM_ShimDiagnosticsCall(benchmark::State& state) {
  Run(state,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kevro_diagnostics","arguments":{}}})"
      "\n");
}
BENCHMARK(BM_ShimDiagnosticsCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
