// The resume of a waiting session: from the child's session_complete line written to its
// `rorara mcp` to the parent's fake claude reading the resume prompt, beside a plain `send`
// frame on the parent's pane stream reaching the same fake; and the state.json saves one
// report costs (atomic replacements of the file seen by inotify). Each round the parent
// spawns an awaited child behind its card, ends a turn so the wait holds, then the child
// reports. Both latencies are read the same way: polling the fake's record of its input.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rorara/agent_testing.h"
#include "cmd/rorara/mcp_shim_testing.h"
#include "cmd/rorara/ws_testing.h"
#include "internal/daemontest/daemontest.h"

namespace {

namespace fs = std::filesystem;
using namespace rorara;
using rorara::cmd::Control;
using rorara::cmd::Field;
using rorara::cmd::Quoted;

constexpr char kTab[] = "t_000000000001";

size_t Lines(const std::string& file) {
  std::string text = daemontest::ReadFile(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Polls the fake's input record until it holds more than `lines` lines.
bool ReadMore(const std::string& file, size_t lines) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Lines(file) > lines) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// state.json replacements since the last call.
int Saves(int fd) {
  int n = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return n;
    for (char* p = buf; p < buf + got;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len && std::string(ev->name) == "state.json") ++n;
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void BM_ResumeBesideAPlainSend(benchmark::State& state) {
  daemontest::TempDir dir;
  const std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  // Launch n of claude keeps its input record in run<n>.
  std::ofstream(dir.path() + "/script.json") << "{}";
  std::ofstream(bin + "/claude") << "#!/bin/sh\nn=1\nwhile ! mkdir \"" << dir.path()
                                 << "/run$n\" 2>/dev/null; do n=$((n+1)); done\n"
                                 << "FAKE_CLAUDE_DIR=" << dir.path()
                                 << "/run$n FAKE_CLAUDE_SCRIPT=" << dir.path()
                                 << "/script.json exec python3 " << RORARA_SOURCE_DIR
                                 << "/internal/agent/claude/testdata/fake_claude.py \"$@\"\n";
  fs::permissions(bin + "/claude", fs::perms::owner_all);
  std::vector<std::string> env = daemontest::DaemonEnv(dir.path());
  for (auto& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + bin + ":" + e.substr(5);
  }
  daemontest::Daemon d(RORARA_BINARY, dir.path(), env);
  fs::create_directories(dir.path() + "/work");
  std::ofstream(d.StatePath())
      << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":)"
      << Quoted(dir.path() + "/work") << R"(,"tabs":[{"id":")" << kTab
      << R"(","name":"main","panes":[]}]}],"settings":{"auto_restart":false}})";
  if (!d.Start()) return state.SkipWithError("the daemon did not start");
  Control c(d.port());
  std::string r = c.Request(
      R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
      R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default"},"first_message":"lead the work"})");
  const std::string parent = Field(r, {"result", "pane", "id"});
  // The parent's launch is the one that read its first prompt (the daemon may probe first).
  std::string input;
  cmd::WaitFor([&] {
    for (int n = 1; n < 4; ++n) {
      std::string f = dir.path() + "/run" + std::to_string(n) + "/stdin.jsonl";
      if (daemontest::ReadFile(f).find("lead the work") != std::string::npos) input = f;
    }
    return !input.empty();
  });
  if (parent.empty() || input.empty()) return state.SkipWithError(r.c_str());
  auto shim_of = [&](const std::string& pane) -> std::unique_ptr<cmd::Shim> {
    const std::string config = dir.path() + "/mcp/" + pane + ".json";
    if (!cmd::WaitFor([&] { return fs::exists(config); })) return nullptr;
    return cmd::Shim::FromEntry(daemontest::ReadFile(config));
  };
  std::unique_ptr<cmd::Shim> ps = shim_of(parent);
  cmd::Stream stream;
  stream.Open(d.port(), parent);
  auto idle = [&] {
    return cmd::WaitFor([&] {
      std::string st = c.Request(R"({"type":"state.get"})");
      return Field(cmd::PaneIn(Field(st, {"result"}), parent), {"agent", "working_since"})
          .empty();
    });
  };
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);

  std::vector<double> resume, plain;
  int saves = 0, id = 100, round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!idle()) return state.SkipWithError("the parent stayed busy");
    // The spawn, behind its card.
    const std::string spawn_id = std::to_string(++id);
    auto answer = std::async(std::launch::async, [&] {
      return ps->Exchange(spawn_id,
                          R"("method":"tools/call","params":{"name":"session_spawn","arguments":{"reason":"r","title":"Child","handoff":"do X","await":true}})");
    });
    auto card = stream.Type("plugin.call.requested");
    if (!card) return state.SkipWithError("no spawn card");
    c.Request(R"({"type":"plugins.call.respond","pane_id":")" + parent + R"(","request_id":)" +
              Quoted(Field(card->json, {"request_id"})) + R"(,"decision":"allow_once"})");
    std::string spawned = answer.get();
    const std::string child =
        Field(Field(spawned, {"result", "content", "0", "text"}), {"pane_id"});
    if (child.empty()) return state.SkipWithError(spawned.c_str());
    std::unique_ptr<cmd::Shim> cs = shim_of(child);
    if (!cs) return state.SkipWithError("no child MCP server");
    // A turn of the parent ends, so its wait holds.
    size_t before = Lines(input);
    stream.Send(R"({"type":"send","text":"hold )" + std::to_string(round) + "\"}");
    if (!ReadMore(input, before) || !idle()) return state.SkipWithError("no turn end");
    if (!cmd::WaitFor([&] {
          std::string st = c.Request(R"({"type":"state.get"})");
          return Field(cmd::PaneIn(Field(st, {"result"}), parent), {"awaiting", "state"}) ==
                 "holding";
        }))
      return state.SkipWithError("the wait did not hold");
    (void)Saves(watch);
    before = Lines(input);
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    cs->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
             R"(,"method":"tools/call","params":{"name":"session_complete","arguments":{"reason":"r","status":"done","result":"ok"}}})");
    if (!ReadMore(input, before)) return state.SkipWithError("no resume");
    auto t1 = std::chrono::steady_clock::now();

    state.PauseTiming();
    (void)cs->Answer(std::to_string(id));
    saves += Saves(watch);
    if (!idle()) return state.SkipWithError("the resumed turn did not end");
    before = Lines(input);
    auto t2 = std::chrono::steady_clock::now();
    stream.Send(R"({"type":"send","text":"plain )" + std::to_string(round) + "\"}");
    if (!ReadMore(input, before)) return state.SkipWithError("no plain send");
    auto t3 = std::chrono::steady_clock::now();
    resume.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    c.Request(R"({"type":"pane.close","pane_id":")" + child + "\"}");
    ++round;
    state.ResumeTiming();
  }
  ::close(watch);
  state.counters["resume_p50_us"] = Percentile(resume, 0.5);
  state.counters["resume_p99_us"] = Percentile(resume, 0.99);
  state.counters["send_p50_us"] = Percentile(plain, 0.5);
  state.counters["send_p99_us"] = Percentile(plain, 0.99);
  state.counters["ratio_p50"] =
      Percentile(plain, 0.5) > 0 ? Percentile(resume, 0.5) / Percentile(plain, 0.5) : 0;
  state.counters["saves_per_report"] = round ? static_cast<double>(saves) / round : 0;
}
BENCHMARK(BM_ResumeBesideAPlainSend)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
