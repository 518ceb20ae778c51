// Intake of app-server notifications: 100,000 notifications of a busy turn (mostly text
// deltas, with command items, their output and usage reports) through the parser alone,
// and through the transport's reader, the parser and a bounded event queue to a fast
// consumer on its own thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/agent/codex/parser.h"
#include "internal/agent/codex/session.h"
#include "internal/base/json.h"
#include "internal/agent/codex/transport.h"
#include "internal/base/chan.h"

namespace {

using namespace rorara;
using namespace rorara::agent;
using namespace rorara::agent::codex;

constexpr int kNotifications = 100000;

struct Note {
  std::string method;
  std::string params;
};

// One turn every 1,000 notifications: turn/started, deltas, a command with output, a usage
// report, the message's completion and turn/completed.
std::vector<Note> Workload() {
  std::vector<Note> out;
  out.reserve(kNotifications);
  int turn = 0;
  while (static_cast<int>(out.size()) < kNotifications) {
    const std::string tu = "turn-" + std::to_string(++turn);
    const std::string head = R"({"threadId":"th","turnId":")" + tu + R"(",)";
    out.push_back({"turn/started",
                   R"({"threadId":"th","turn":{"id":")" + tu + R"(","status":"inProgress"}})"});
    out.push_back(
        {"item/started",
         head + R"("item":{"type":"commandExecution","id":"c","command":"ls -la","cwd":"/w"}})"});
    for (int i = 0; i < 100; ++i) {
      out.push_back(
          {"item/commandExecution/outputDelta",
           head + R"("itemId":"c","delta":"drwxr-xr-x  2 me me 4096 Jan  1 00:00 folder\n"})"});
    }
    out.push_back(
        {"item/completed",
         head +
             R"("item":{"type":"commandExecution","id":"c","command":"ls -la","status":"completed","exitCode":0}})"});
    for (int i = 0; i < 890; ++i) {
      out.push_back({"item/agentMessage/delta",
                     head + R"("itemId":"m","delta":"some words of the reply, "})"});
    }
    out.push_back(
        {"thread/tokenUsage/updated",
         head + R"("tokenUsage":{"last":{"inputTokens":)" + std::to_string(1000 + turn) +
             R"(,"cachedInputTokens":250,"outputTokens":50,"reasoningOutputTokens":10,"totalTokens":1050},"total":{"inputTokens":1000,"cachedInputTokens":250,"outputTokens":50,"reasoningOutputTokens":10,"totalTokens":1050}}})"});
    out.push_back({"item/completed",
                   head + R"("item":{"type":"agentMessage","id":"m","text":"the reply"}})"});
    out.push_back({"turn/completed",
                   R"({"threadId":"th","turn":{"id":")" + tu + R"(","status":"completed"}})"});
  }
  out.resize(kNotifications);
  return out;
}

void BM_ParserIntake(benchmark::State& state) {
  const std::vector<Note> notes = Workload();
  size_t events = 0;
  for (auto _ : state) {
    Parser p;
    p.thread_id = "th";
    for (const Note& n : notes) events += p.Parse(n.method, n.params).size();
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(state.iterations() * kNotifications);
  state.counters["ns_per_notification"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kNotifications),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParserIntake)->Unit(benchmark::kMillisecond);

void BM_TransportToQueue(benchmark::State& state) {
  const std::vector<Note> notes = Workload();
  std::string wire;
  for (const Note& n : notes) {
    wire += R"({"jsonrpc":"2.0","method":")" + n.method + R"(","params":)" + n.params + "}\n";
  }
  for (auto _ : state) {
    auto out = procwait::Pipe();
    auto in = procwait::Pipe();
    auto reader = procwait::PipeReader::Make(std::move(out->first));
    auto events = std::make_shared<Chan<Event>>(256);
    auto parser = std::make_shared<Parser>();
    parser->thread_id = "th";
    auto h = std::make_shared<FuncHandler>();
    h->on_notification = [parser, events](const std::string& method, std::string_view params) {
      for (Event& ev : parser->Parse(method, params)) events->Send(std::move(ev));
    };
    size_t got = 0;
    std::thread consumer([&] {
      while (events->Recv()) ++got;
    });
    auto tr = StdioTransport::New(*reader, std::move(in->second), h);
    procwait::UniqueFd w = std::move(out->second);
    size_t done = 0;
    while (done < wire.size()) {
      ssize_t n = ::write(w.get(), wire.data() + done, wire.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    w.reset();
    tr->WaitReadDone(std::chrono::minutes(5));
    events->Close();
    consumer.join();
    (void)tr->Close();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  state.counters["ns_per_notification"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kNotifications),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TransportToQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The session's own intake (the capacity watch, the turn bookkeeping and the parser) into its
// bounded event queue with a fast consumer, against a floor measured in the same run: the
// JSON decode of the same lines alone. The ratio is the counter to watch.
void BM_SessionIntakeAgainstDecode(benchmark::State& state) {
  const std::vector<Note> notes = Workload();
  std::vector<std::string> lines;
  lines.reserve(notes.size());
  for (const Note& n : notes) {
    lines.push_back(R"({"jsonrpc":"2.0","method":")" + n.method + R"(","params":)" + n.params +
                    "}");
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration intake{0};
  Clock::duration floor{0};
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t nodes = 0;
    for (const std::string& l : lines) {
      auto doc = json::Document::Parse(l);
      nodes += doc.ok() ? doc->root().size() : 0;
    }
    benchmark::DoNotOptimize(nodes);
    auto t1 = Clock::now();
    auto sess = CodexSession::intakeOnly("th", state.range(0) != 0);
    auto events = sess->Events();
    size_t got = 0;
    std::thread consumer([&] {
      while (events.Recv()) ++got;
    });
    for (const Note& n : notes) sess->intake(n.method, n.params);
    sess->closeEventsForBench();
    consumer.join();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(got);
    floor += t1 - t0;
    intake += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations()) * kNotifications;
  const double intake_ns = std::chrono::duration<double, std::nano>(intake).count() / n;
  const double floor_ns = std::chrono::duration<double, std::nano>(floor).count() / n;
  state.counters["intake_ns_per_notification"] = intake_ns;
  state.counters["decode_ns_per_notification"] = floor_ns;
  state.counters["ratio_to_decode"] = floor_ns > 0 ? intake_ns / floor_ns : 0;
}
// Argument 1: the capacity watch is on (a qualified CLI); 0: it only looks for failed turns.
BENCHMARK(BM_SessionIntakeAgainstDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
