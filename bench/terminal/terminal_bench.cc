// An agent typing a line into an idle shell and waiting for its answer, against the built
// daemon with the fake claude on PATH:
//  - BM_SendWaitFor: one terminal_send with wait_for through `rorara mcp` started from the
//    agent pane's MCP entry, from the tools/call line going in to its answer line coming out
//    (p50, p99, ms).
//  - BM_TmuxSendCapture: the same line typed into a tmux pane with send-keys, polling
//    capture-pane until the answer shows, for comparison (skipped without tmux).
// Run both in one run: the machine's load moves every figure.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/rorara/ws_testing.h"
#include "internal/daemontest/daemontest.h"

namespace {

namespace fs = std::filesystem;
using namespace rorara;
using cmd::Control;
using cmd::Field;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}

// `rorara mcp` on two pipes: JSON-RPC lines in, answer lines out.
struct ShimProcess {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;

  ShimProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      for (int fd : {to[0], to[1], from[0], from[1]}) ::close(fd);
      std::vector<char*> args, envp;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      args.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = ::fdopen(from[0], "r");
  }
  ~ShimProcess() {
    if (in >= 0) ::close(in);
    if (out) ::fclose(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // Writes one line and reads answer lines until the one with this id.
  std::string Exchange(int64_t id, const std::string& rest) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + rest + "}\n";
    if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    char* buf = nullptr;
    size_t cap = 0;
    std::string answer;
    while (::getline(&buf, &cap, out) > 0) {
      if (Field(buf, {"id"}) == std::to_string(id)) {
        answer = buf;
        break;
      }
    }
    ::free(buf);
    return answer;
  }
};

// A daemon, an agent pane with its MCP server running, and one idle shell it drives.
struct Agent {
  daemontest::TempDir dir{"rorara_bench_terminal"};
  std::optional<daemontest::Daemon> d;
  std::optional<Control> control;
  std::optional<ShimProcess> shim;
  std::string shell;
  int64_t next_id = 0;

  Agent() {
    fs::create_directories(dir.path() + "/bin");
    fs::create_directories(dir.path() + "/fake");
    std::ofstream(dir.path() + "/script.json") << "{}";
    std::string wrapper = dir.path() + "/bin/claude";
    std::ofstream(wrapper) << "#!/bin/sh\nFAKE_CLAUDE_DIR=" << dir.path()
                           << "/fake FAKE_CLAUDE_SCRIPT=" << dir.path()
                           << "/script.json exec python3 " << RORARA_SOURCE_DIR
                           << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    std::ofstream(dir.path() + "/state.json")
        << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"b","cwd":")" << dir.path()
        << R"(","tabs":[{"id":"t_000000000001","name":"m","panes":[]}]}],)"
        << R"("settings":{"plugins":{"terminal":{"tools":{"terminal_open":{"policy":"auto"},)"
        << R"("terminal_send":{"policy":"auto"}}}}}})";
    d.emplace(
        RORARA_BINARY, dir.path(),
        std::vector<std::string>{"HOME=" + dir.path(), "PATH=" + dir.path() + "/bin:/usr/bin:/bin",
                                 "SHELL=/bin/sh", "KEVRO_NO_CLI_CHECK=1"});
    if (!d->Start()) return;
    control.emplace(d->port());
    std::string r = control->Request(
        R"({"type":"pane.create","tab_id":"t_000000000001","kind":"agent","agent":{"vendor":"claude"}})");
    std::string agent = Field(r, {"result", "pane", "id"});
    std::string config = dir.path() + "/mcp/" + agent + ".json";
    cmd::WaitFor([&] { return fs::exists(dir.path() + "/fake/argv.json") && fs::exists(config); });
    std::string entry = daemontest::ReadFile(config);
    std::vector<std::string> argv = {Field(entry, {"mcpServers", "kevro", "command"}), "mcp"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* key : {"KEVRO_MCP_ADDR", "KEVRO_MCP_TOKEN"}) {
      env.push_back(std::string(key) + "=" + Field(entry, {"mcpServers", "kevro", "env", key}));
    }
    shim.emplace(argv, env);
    shim->Exchange(++next_id, R"("method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                              R"("capabilities":{}})");
    std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                       "\n";
    (void)!::write(shim->in, note.data(), note.size());
    r = Call("terminal_open", R"({"reason":"bench"})");
    shell = Field(Text(r), {"pane_id"});
  }
  ~Agent() {
    shim.reset();
    control.reset();
    if (d) d->Stop(SIGINT);
  }
  std::string Call(const std::string& tool, const std::string& args) {
    return shim->Exchange(++next_id, R"("method":"tools/call","params":{"name":")" + tool +
                                         R"(","arguments":)" + args + "}");
  }
  static std::string Text(const std::string& answer) {
    return Field(answer, {"result", "content", "0", "text"});
  }
};

// The line typed and the answer waited for: the typed line's echo holds the sum, not its
// value, so only the shell's answer matches.
std::pair<std::string, std::string> Line(int64_t n) {
  return {"echo =$((" + std::to_string(n) + "+1))", "=" + std::to_string(n + 1)};
}

void BM_SendWaitFor(benchmark::State& state) {
  Agent a;
  if (a.shell.empty()) {
    state.SkipWithError("the agent could not open a terminal pane");
    return;
  }
  std::vector<double> ms;
  int64_t n = 1000;
  for (auto _ : state) {
    auto [text, want] = Line(++n);
    std::string args = R"({"reason":"bench","pane_id":")" + a.shell + R"(","text":")" + text +
                       R"(","wait_for":")" + want + R"("})";
    auto start = Clock::now();
    std::string r = a.Call("terminal_send", args);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (Field(Agent::Text(r), {"matched"}) != "true") {
      state.SkipWithError(("no match: " + r).c_str());
      return;
    }
  }
  Report(state, ms);
}
BENCHMARK(BM_SendWaitFor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// Runs argv and returns its standard output.
std::string Run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t got; (got = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, got);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

void BM_TmuxSendCapture(benchmark::State& state) {
  if (Run({"sh", "-c", "command -v tmux"}).empty()) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  daemontest::TempDir dir{"rorara_bench_tmux"};
  const std::string sock = dir.path() + "/tmux.sock";
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock});
    return Run(args);
  };
  tmux({"new-session", "-d", "-x", "80", "-y", "24", "env", "SHELL=/bin/sh", "/bin/sh"});
  std::vector<double> ms;
  int64_t n = 1000;
  for (auto _ : state) {
    auto [text, want] = Line(++n);
    auto start = Clock::now();
    tmux({"send-keys", "-t", "0", text, "Enter"});
    bool seen = false;
    for (int i = 0; i < 100000 && !seen; ++i) {
      seen = tmux({"capture-pane", "-p", "-t", "0"}).find(want) != std::string::npos;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!seen) {
      state.SkipWithError("tmux never showed the answer");
      break;
    }
  }
  tmux({"kill-server"});
  Report(state, ms);
}
BENCHMARK(BM_TmuxSendCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
