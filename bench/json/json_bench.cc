// Decoding and encoding a state-like document of about 1 MiB, beside RapidJSON's DOM
// parsing and writing the same text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace {

using namespace rorara;

struct Agent {
  std::string vendor;
  std::string model;
  std::string session_id;
  std::vector<std::string> prompts;
  double cost_usd = 0;
  std::optional<bool> auto_approve;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("vendor", &Agent::vendor),
                           json::Field("model", &Agent::model),
                           json::Field("session_id", &Agent::session_id, json::kOmitEmpty),
                           json::Field("prompts", &Agent::prompts, json::kOmitEmpty),
                           json::Field("cost_usd", &Agent::cost_usd, json::kOmitEmpty),
                           json::Field("auto_approve", &Agent::auto_approve, json::kOmitEmpty));
  }
};

struct Pane {
  std::string id;
  std::string kind;
  std::string title;
  std::string cwd;
  int cols = 0;
  int rows = 0;
  int64_t pid = 0;
  bool running = false;
  int64_t created_at = 0;
  std::string last_text;
  std::optional<Agent> agent;
  std::map<std::string, std::string> env;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Pane::id), json::Field("kind", &Pane::kind),
        json::Field("title", &Pane::title, json::kOmitEmpty), json::Field("cwd", &Pane::cwd),
        json::Field("cols", &Pane::cols), json::Field("rows", &Pane::rows),
        json::Field("pid", &Pane::pid, json::kOmitEmpty), json::Field("running", &Pane::running),
        json::Field("created_at", &Pane::created_at),
        json::Field("last_text", &Pane::last_text, json::kOmitEmpty),
        json::Field("agent", &Pane::agent, json::kOmitEmpty),
        json::Field("env", &Pane::env, json::kOmitEmpty));
  }
};

struct Tab {
  std::string id;
  std::string name;
  std::optional<bool> pinned;
  int64_t generation = 0;
  std::vector<Pane> panes;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Tab::id), json::Field("name", &Tab::name),
                           json::Field("pinned", &Tab::pinned, json::kOmitEmpty),
                           json::Field("generation", &Tab::generation),
                           json::Field("panes", &Tab::panes));
  }
};

struct Workspace {
  std::string id;
  std::string name;
  std::string root;
  std::vector<Tab> tabs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Workspace::id), json::Field("name", &Workspace::name),
                           json::Field("root", &Workspace::root),
                           json::Field("tabs", &Workspace::tabs));
  }
};

struct State {
  int version = 1;
  int64_t revision = 0;
  std::vector<Workspace> workspaces;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &State::version),
                           json::Field("revision", &State::revision),
                           json::Field("workspaces", &State::workspaces));
  }
};

std::string Hex(std::mt19937_64& rng, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kDigits[rng() % 16]);
  return s;
}

State MakeState(size_t target_bytes) {
  std::mt19937_64 rng(42);
  const char* titles[] = {"build", "café logs", "npm run dev", "claude: fix <tests> & docs",
                          "codex \xe2\x80\x94 review"};
  const char* texts[] = {"$ make\nok\n", "\ttests passed: 1532\r\n", "error: \"x\" not found",
                         "\xe2\x9c\x93 done in 2.4s", "plain output line with some words"};
  State st;
  st.revision = 123456;
  for (int w = 0;; ++w) {
    Workspace ws;
    ws.id = "ws-" + Hex(rng, 12);
    ws.name = "Project " + std::to_string(w);
    ws.root = "/home/user/src/project-" + std::to_string(w);
    for (int t = 0; t < 6; ++t) {
      Tab tab;
      tab.id = "tab-" + Hex(rng, 12);
      tab.name = "Tab " + std::to_string(t);
      if (t % 3 == 0) tab.pinned = t == 0;
      tab.generation = int64_t(rng() % 1000);
      for (int p = 0; p < 4; ++p) {
        Pane pane;
        pane.id = "pane-" + Hex(rng, 16);
        pane.kind = p % 2 ? "agent" : "terminal";
        pane.title = titles[rng() % 5];
        pane.cwd = ws.root + "/sub/" + std::to_string(p);
        pane.cols = 80 + int(rng() % 120);
        pane.rows = 24 + int(rng() % 40);
        pane.pid = int64_t(1000 + rng() % 4000000);
        pane.running = rng() % 2;
        pane.created_at = 1673382441141 + int64_t(rng() % 100000000);
        pane.last_text = texts[rng() % 5];
        if (p % 2) {
          Agent a;
          a.vendor = "claude";
          a.model = "model-" + std::to_string(rng() % 5);
          a.session_id = Hex(rng, 32);
          a.prompts = {"fix the failing test", "now run the whole suite"};
          a.cost_usd = double(rng() % 100000) / 1000.0;
          a.auto_approve = false;
          pane.agent = a;
        }
        pane.env = {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}};
        tab.panes.push_back(std::move(pane));
      }
      ws.tabs.push_back(std::move(tab));
    }
    st.workspaces.push_back(std::move(ws));
    if (json::Encode(st)->size() >= target_bytes) break;
  }
  return st;
}

const State& TheState() {
  static const State st = MakeState(1 << 20);
  return st;
}
const std::string& TheText() {
  static const std::string text = *json::Encode(TheState());
  return text;
}

void BM_OursParseDocument(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    auto doc = json::Document::Parse(std::string_view(text));
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_OursDecodeRecords(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    State st;
    Error err = json::Decode(text, st);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_RapidJsonParseDom(benchmark::State& state) {
  const std::string& text = TheText();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_OursEncodeRecords(benchmark::State& state) {
  const State& st = TheState();
  const int indent = int(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Encode(st, {.indent = indent});
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_RapidJsonWriteDom(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(TheText().data(), TheText().size());
  const int indent = int(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    if (indent == 0) {
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      d.Accept(w);
    } else {
      rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
      w.SetIndent(' ', unsigned(indent));
      d.Accept(w);
    }
    bytes = buf.GetSize();
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_OursParseDocument);
BENCHMARK(BM_OursDecodeRecords);
BENCHMARK(BM_RapidJsonParseDom);
BENCHMARK(BM_OursEncodeRecords)->Arg(0)->Arg(2);
BENCHMARK(BM_RapidJsonWriteDom)->Arg(0)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  // Fixed allocator thresholds, so that whether 1 MiB buffers come from fresh pages does not
  // depend on which benchmarks ran before (glibc adjusts both as blocks are freed).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
