// Raising an approval card while the machine already holds 63 detached cards on 8 panes: the
// time from a terminal_list call on "ask" to its plugin.call.requested frame on the pane's
// stream (each raise rewrites pending-approvals.json and broadcasts the state), beside the
// same call's round trip on "auto". Both run in one process against the built daemon with
// the fake claude, so the ratio is what the card itself costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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
constexpr int kPanes = 8;
constexpr int kDetached = 63;

std::string CallFrame(int id, const std::string& name) {
  return R"({"type":"plugins.mcp.call","id":)" + std::to_string(id) + R"(,"name":")" + name +
         R"(","arguments":{"reason":"see the terminals"},"request_id":"rq-)" + std::to_string(id) +
         R"("})";
}

// The shim's answer to frame id, skipping events.
bool AnswerOf(Control& shim, int id) {
  for (;;) {
    auto m = shim.ws().Read();
    if (!m) return false;
    if (Field(m->second, {"id"}) == std::to_string(id)) return true;
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CardRaiseBesideAnAutoCall(benchmark::State& state) {
  daemontest::TempDir dir;
  const std::string bin = dir.path() + "/bin", fake = dir.path() + "/fake";
  fs::create_directories(bin);
  fs::create_directories(fake);
  cmd::InstallFakeClaude(bin, fake, dir.path() + "/script.json");
  std::vector<std::string> env = daemontest::DaemonEnv(dir.path());
  for (auto& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + bin + ":" + e.substr(5);
  }
  // A card nobody answers detaches after a fifth of a second, so the table fills quickly.
  env.push_back("KEVRO_E2E=1");
  env.push_back("KEVRO_E2E_CARD_WAIT_MS=200");
  daemontest::Daemon d(RORARA_BINARY, dir.path(), env);
  fs::create_directories(dir.path() + "/work");
  std::ofstream(d.StatePath())
      << R"({"version":1,"workspaces":[{"id":"w_000000000001","name":"work","cwd":)"
      << Quoted(dir.path() + "/work") << R"(,"tabs":[{"id":")" << kTab
      << R"(","name":"main","panes":[]}]}]})";
  if (!d.Start()) return state.SkipWithError("the daemon did not start");
  Control c(d.port());

  std::vector<std::string> panes;
  std::vector<std::unique_ptr<Control>> shims;
  for (int i = 0; i < kPanes; ++i) {
    std::string r = c.Request(
        R"({"type":"pane.create","tab_id":")" + std::string(kTab) +
        R"(","kind":"agent","agent":{"vendor":"claude","permission_mode":"default","speed_mode":"normal"}})");
    std::string pane = Field(r, {"result", "pane", "id"});
    std::string config = dir.path() + "/mcp/" + pane + ".json";
    if (pane.empty() || !cmd::WaitFor([&] { return fs::exists(config); })) {
      return state.SkipWithError(("no agent pane: " + r).c_str());
    }
    std::string file = daemontest::ReadFile(config);
    size_t at = file.find("\"KEVRO_MCP_TOKEN\":\"");
    auto shim = std::make_unique<Control>(d.port());
    std::string attached = shim->Request(R"({"type":"plugins.mcp.attach","token":")" +
                                         file.substr(at + 19, 64) + "\"}");
    if (Field(attached, {"type"}) != "ok")
      return state.SkipWithError(("attach: " + attached).c_str());
    panes.push_back(pane);
    shims.push_back(std::move(shim));
  }
  // 63 detached cards: eight on each of seven panes, seven on the last.
  int id = 1;
  for (int i = 0; i < kPanes; ++i) {
    const int cards = i < kPanes - 1 ? 8 : kDetached - 8 * (kPanes - 1);
    const int first = id;
    for (int k = 0; k < cards; ++k) shims[i]->ws().SendText(CallFrame(id++, "terminal_open"));
    for (int k = first; k < id; ++k) {
      if (!AnswerOf(*shims[i], k)) return state.SkipWithError("a card did not detach");
    }
  }
  Control& shim = *shims.back();
  cmd::Stream stream;
  stream.Open(d.port(), panes.back());
  // The snapshot holds the pane's earlier cards; they are taken first.
  for (int k = 0; k < kDetached - 8 * (kPanes - 1); ++k) {
    if (!stream.Type("plugin.call.requested")) return state.SkipWithError("no earlier card");
  }
  auto policy = [&](const char* p) {
    c.Request(
        std::string(
            R"({"type":"plugins.settings","plugin":"terminal","tool_policies":{"terminal_list":")") +
        p + "\"}}");
  };

  std::vector<double> raise, automatic;
  for (auto _ : state) {
    policy("ask");
    auto t0 = std::chrono::steady_clock::now();
    shim.ws().SendText(CallFrame(id, "terminal_list"));
    auto ev = stream.Type("plugin.call.requested");
    auto t1 = std::chrono::steady_clock::now();
    if (!ev) return state.SkipWithError("no card was raised");
    c.Request(R"({"type":"plugins.call.respond","pane_id":")" + panes.back() +
              R"(","request_id":)" + Quoted(Field(ev->json, {"request_id"})) +
              R"(,"decision":"deny"})");
    if (!AnswerOf(shim, id++)) return state.SkipWithError("the denied call was not answered");

    policy("auto");
    auto t2 = std::chrono::steady_clock::now();
    shim.ws().SendText(CallFrame(id, "terminal_list"));
    if (!AnswerOf(shim, id++)) return state.SkipWithError("the auto call was not answered");
    auto t3 = std::chrono::steady_clock::now();
    raise.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    automatic.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  state.counters["raise_p50_us"] = Median(raise);
  state.counters["auto_p50_us"] = Median(automatic);
  state.counters["ratio"] = Median(automatic) > 0 ? Median(raise) / Median(automatic) : 0;
}
BENCHMARK(BM_CardRaiseBesideAnAutoCall)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
