// The fleet record at its caps: the check of every field, a merge of one write and of the
// whole record's writes, and the digest; beside them the same canonical form and digest made
// by python3 (json.dumps with sorted keys plus the <>& and U+2028/9 escapes, and hashlib),
// whose bytes must be identical. The ratio of the two passes is reported as py_over_cpp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/json.h"
#include "internal/daemontest/daemontest.h"
#include "internal/state/fleet/fleet.h"

namespace rorara::state {
namespace {

const std::string kSelf = "m_" + std::string(32, 'a');

struct Input {
  std::string raw;  // as a client writes it: blanks, keys out of order
  int64_t at;
};

// Every family up to its cap: the name, 32 members, 64 devices, 159 defaults (256 live), 256
// preferences, 256 revoked devices and 1024 tombstones. Capability fields, which would carry
// most of the bytes at the caps, are not served yet.
std::map<std::string, Input> AtCaps() {
  std::map<std::string, Input> in;
  int64_t at = 1700000000000;
  in["name"] = {R"(  "Home & <office>"  )", at};
  for (int i = 0; i < 32; ++i) {
    in[fmt::format("member.m_{:032x}", i)] = {
        fmt::format(
            R"({{ "name": "machine {}", "endpoint": "host{}.lan:9701", "ca": "sha256:{:064x}", "zeta": {{"b": 1, "a": [1, 2]}} }})",
            i, i, i),
        at + i};
  }
  for (int i = 0; i < 64; ++i) {
    in[fmt::format("device.d_{:032x}", i)] = {
        fmt::format(
            R"({{ "scopes": ["agent", "terminal", "view"], "name": "phone {}", "key": "sha256:{:064x}", "except": {{"m_{:032x}": ["agent"]}} }})",
            i, i, i),
        at + i};
  }
  for (int i = 0; i < 159; ++i) {
    in[fmt::format("default.claude_tools.servers.server {}", i)] = {
        fmt::format(R"({{ "on": true, "why": "line\u2028{} <b>", "n": 0.5 }})", i), at};
  }
  for (int i = 0; i < 256; ++i) {
    in[fmt::format("pref.custom.key{}", i)] = {
        fmt::format(
            R"({{ "z": [{}, "caf\u00e9 \t tab"], "a": {{"y": null, "x": false}}, "pad": "{}" }})",
            i, std::string(90, 'p')),
        at};
  }
  for (int i = 0; i < 256; ++i) {
    in[fmt::format("device.d_{:032x}", 1000 + i)] = {
        fmt::format(R"({{ "revoked": true, "name": "old {}", "key": "sha256:{:064x}" }})", i, i),
        at};
  }
  for (int i = 0; i < 1024; ++i)
    in[fmt::format("member.m_{:032x}", 5000 + i)] = {R"( "none" )", at};
  return in;
}

FleetWrites Writes(const std::map<std::string, Input>& in) {
  FleetWrites w;
  for (const auto& [name, i] : in) {
    auto c = CheckFleetField(name, i.raw);
    if (!c.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), c.error().text().c_str());
      std::abort();
    }
    w[name] = FleetWrite{*c, i.at, kSelf};
  }
  return w;
}

const std::map<std::string, Input>& TheInput() {
  static const auto* in = new std::map<std::string, Input>(AtCaps());
  return *in;
}
const Fleet& TheRecord() {
  static const Fleet* f = [] {
    FleetMerge m = MergeFleet(nullptr, Writes(TheInput()), kSelf);
    if (!m.refused.empty()) std::abort();  // the record is at its caps, not over them
    return new Fleet(std::move(m.fleet));
  }();
  return *f;
}

void BM_CheckFleetField(benchmark::State& state) {
  const auto& in = TheInput();
  size_t bytes = 0;
  for (const auto& [name, i] : in) bytes += i.raw.size();
  for (auto _ : state) {
    for (const auto& [name, i] : in) benchmark::DoNotOptimize(CheckFleetField(name, i.raw));
  }
  state.counters["fields"] = double(in.size());
  state.counters["input_bytes"] = double(bytes);
}
BENCHMARK(BM_CheckFleetField)->Unit(benchmark::kMillisecond);

void BM_MergeOne(benchmark::State& state) {
  const Fleet& f = TheRecord();
  FleetWrites one{{"name", FleetWrite{R"("Away")", 1800000000000, kSelf}}};
  for (auto _ : state) benchmark::DoNotOptimize(MergeFleet(&f, one, kSelf));
}
BENCHMARK(BM_MergeOne)->Unit(benchmark::kMillisecond);

void BM_MergeAll(benchmark::State& state) {
  FleetWrites all = Writes(TheInput());
  for (auto _ : state) benchmark::DoNotOptimize(MergeFleet(nullptr, all, kSelf));
  state.counters["writes"] = double(all.size());
}
BENCHMARK(BM_MergeAll)->Unit(benchmark::kMillisecond);

void BM_Digest(benchmark::State& state) {
  const Fleet& f = TheRecord();
  size_t bytes = 0;
  for (const auto& [name, field] : f.fields) bytes += field.value.size();
  for (auto _ : state) benchmark::DoNotOptimize(f.Digest());
  state.counters["fields"] = double(f.fields.size());
  state.counters["value_bytes"] = double(bytes);
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

// One pass of what a peer does with a record: every value made canonical, then the digest.
// Python does the same over the same input; the bytes must agree.
void BM_CanonAndDigestBesidePython(benchmark::State& state) {
  const auto& in = TheInput();
  daemontest::TempDir dir("rorara_fleet_bench");
  {
    json::Writer w;
    w.BeginObject();
    for (const auto& [name, i] : in) {
      w.Key(name);
      w.BeginObject();
      w.Key("raw");
      w.String(i.raw);
      w.Key("updated_at");
      w.Int(i.at);
      w.Key("machine_id");
      w.String(kSelf);
      w.EndObject();
    }
    w.EndObject();
    std::ofstream(dir.path() + "/in.json") << w.str();
  }
  const std::string cmd =
      "python3 " RORARA_FLEET_PY " " + dir.path() + "/in.json 5 " + dir.path() + "/out.json";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("python3 did not run");
    return;
  }
  auto out = json::Document::Parse(daemontest::ReadFile(dir.path() + "/out.json"));
  if (!out.ok()) {
    state.SkipWithError("python3 wrote no result");
    return;
  }
  const Fleet& f = TheRecord();
  size_t differ = 0;
  for (json::Member m : out->root().Find("values")->members()) {
    auto it = f.fields.find(std::string(m.key));
    if (it == f.fields.end() || it->second.value != m.value.String()) {
      if (differ++ == 0) {
        std::fprintf(stderr, "%s: ours %s, python %s\n", std::string(m.key).c_str(),
                     it == f.fields.end() ? "-" : it->second.value.c_str(),
                     std::string(m.value.String()).c_str());
      }
    }
  }
  const bool same_digest = out->root().Find("digest")->String() == f.Digest();
  if (differ || !same_digest) {
    state.SkipWithError("the canonical bytes or the digest differ from python's");
    return;
  }
  const double py = *out->root().Find("seconds")->Double();
  for (auto _ : state) {
    Fleet g;
    for (const auto& [name, i] : in) {
      auto c = CheckFleetField(name, i.raw);
      g.fields[name] = FleetField{*c, {i.at, kSelf}};
    }
    benchmark::DoNotOptimize(g.Digest());
  }
  state.counters["python_ms"] = py * 1e3;
  state.counters["cpp_ms"] = benchmark::Counter(
      double(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["py_over_cpp"] =
      benchmark::Counter(py * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CanonAndDigestBesidePython)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rorara::state

BENCHMARK_MAIN();
