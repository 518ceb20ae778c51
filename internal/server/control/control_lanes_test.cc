// Lanes, deadlines, busy refusals and a client that stops reading, over real loopback
// WebSockets with test handlers that block until the test lets them go.
#include "internal/server/control/control_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>

#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/server/control/control_testing.h"
#include "internal/state/model.h"
#include "internal/state/store.h"

namespace rorara::server {
namespace {

using testing::Client;
using testing::Daemon;
using testing::Frame;
using testing::RawClient;
using namespace std::chrono_literals;

std::string Req(int64_t id, std::string_view type, std::string_view extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"type":")" + std::string(type) + "\"" +
         std::string(extra) + "}";
}

// A handler that reports it started and then waits until released.
struct Gate {
  std::counting_semaphore<1024> started{0};
  std::counting_semaphore<1024> release{0};
  HandlerResult Run(bool changed) {
    started.release();
    release.acquire();
    HandlerResult r;
    r.result = "{}";
    r.changed = changed;
    return r;
  }
};

TEST(ControlLanes, DeadlineAnswersTimeoutAndTheRequestFinishesLate) {
  Daemon d;
  Gate gate;
  d.host().tuning.deadline = std::chrono::milliseconds(200);
  d.host().handlers["test.block"] = [&](ControlRequest&) { return gate.Run(true); };
  Client c(d.port());
  Client other(d.port());
  c.Hello();
  other.Hello();
  LogCapture logs;

  Frame f = c.Call(2, Req(2, "test.block"));
  EXPECT_EQ(f.Str("error.code"), "timeout");
  EXPECT_EQ(f.Str("error.message"),
            "test.block did not finish within 200ms on the daemon; its outcome is not known yet");
  EXPECT_EQ(f.Str("error.data.request"), "test.block");
  EXPECT_EQ(f.Int("error.data.deadline_ms"), 200);
  EXPECT_GE(f.Int("error.data.queued_ms"), 0);

  // The lane goes on while the cut request still runs.
  EXPECT_EQ(c.Call(3, Req(3, "nope.y")).Str("error.code"), "bad_request");

  gate.release.release();
  // Its late state change is broadcast to the other client.
  Frame late = other.Read();
  EXPECT_EQ(late.Str("event"), "state.changed");
  EXPECT_EQ(c.Call(4, Req(4, "ping")).Str("type"), "ok");
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = logs.Contains("past its deadline");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(logs.Contains("kevro: control request test.block id=2 conn="));
}

TEST(ControlLanes, FullLaneAnswersBusyWhilePingStillAnswers) {
  Daemon d;
  Gate gate;
  d.host().handlers["test.block"] = [&](ControlRequest&) { return gate.Run(false); };
  Client c(d.port());
  c.Hello();
  c.Send(Req(100, "test.block"));
  gate.started.acquire();                                           // one runs
  for (int i = 0; i < 64; ++i) c.Send(Req(101 + i, "test.block"));  // 64 wait
  Frame busy = c.Call(200, Req(200, "test.block"));
  EXPECT_EQ(busy.Str("error.code"), "busy");
  EXPECT_EQ(busy.Str("error.message"),
            "test.block refused: 64 requests are already waiting on this connection");
  EXPECT_EQ(busy.At("error.data")->raw(), R"({"request":"test.block"})");
  EXPECT_EQ(c.Call(201, Req(201, "ping")).Str("type"), "ok");
  EXPECT_EQ(c.Call(202, Req(202, "fleet.content.read")).Str("error.code"), "internal")
      << "the content lane is not the main lane";

  gate.release.release(65);
  for (int id = 100; id <= 164; ++id) {
    Frame f = c.Await(id);
    EXPECT_EQ(f.Str("type"), "ok") << id;
  }
}

TEST(ControlLanes, TimingIsAddedFromOneSecondOn) {
  // Declared first so it outlives the daemon's threads, which read it until they end.
  FakeClock clock(FromUnixMilli(1700000000000));
  Daemon d;
  d.host().clock_ = &clock;
  d.host().handlers["test.slow"] = [&](ControlRequest& req) {
    clock.Advance(std::chrono::milliseconds(req.cols));
    HandlerResult r;
    r.result = "{}";
    return r;
  };
  Client c(d.port());
  c.Hello();
  Frame slow = c.Call(2, Req(2, "test.slow", R"(,"cols":1500)"));
  EXPECT_EQ(slow.Int("timing.handler_ms"), 1500) << slow.text;
  EXPECT_EQ(slow.Int("timing.queued_ms"), 0);
  Frame fast = c.Call(3, Req(3, "test.slow", R"(,"cols":500)"));
  EXPECT_FALSE(fast.Has("timing")) << fast.text;
}

TEST(ControlLanes, HandlerFailureIsInternal) {
  Daemon d;
  d.host().handlers["test.throw"] = [](ControlRequest&) -> HandlerResult {
    throw std::runtime_error("boom");
  };
  Client c(d.port());
  c.Hello();
  LogCapture logs;
  Frame f = c.Call(2, Req(2, "test.throw"));
  EXPECT_EQ(f.Str("error.code"), "internal");
  EXPECT_EQ(f.Str("error.message"), "test.throw failed inside the daemon");
  EXPECT_TRUE(logs.Contains("kevro: control request test.throw panicked: boom"));
}

TEST(ControlOutbox, ClientThatStopsReadingIsClosedAndOthersGoOn) {
  LogCapture logs;  // outlives the daemon's threads
  Daemon d;
  // Each state frame carries a long workspace name, so a stalled reader fills its socket
  // buffers and then its outbox.
  std::string name(4000, 'n');
  Client stalled(d.port(), /*rcvbuf=*/4096);
  stalled.Hello();
  Client driver(d.port());
  driver.Hello();
  std::string ws_id = d.store().SnapshotRev().state.workspaces.at(0).id;
  int64_t id = 10;
  constexpr int kRounds = 2000;  // far more than the socket buffers and 64 frames hold
  for (int round = 0; round < kRounds; ++round, ++id) {
    std::string frame =
        Req(id, "workspace.rename",
            R"(,"workspace_id":")" + ws_id + R"(","name":")" + name + std::to_string(round) + "\"");
    Frame f = driver.Call(id, frame);
    ASSERT_EQ(f.Str("type"), "ok") << f.text;
    driver.events.clear();
  }
  // The stalled client now reads what reached it and then finds the connection closed.
  int frames = 0;
  for (;;) {
    Frame f = stalled.Read();
    if (f.text.empty()) break;
    ++frames;
  }
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, kRounds) << "the stalled client was cut off";
  EXPECT_TRUE(logs.Contains("; closing it"));
  EXPECT_EQ(driver.Call(id, Req(id, "ping")).Str("type"), "ok");
}

TEST(ControlOutbox, WriteDeadlineClosesOnlyAStalledWrite) {
  Daemon d;
  d.host().write_timeout = std::chrono::milliseconds(300);
  // An answer far larger than the socket buffers: it cannot be written to a client that
  // does not read.
  d.host().handlers["test.big"] = [](ControlRequest&) {
    HandlerResult r;
    r.result = R"({"s":")" + std::string(16 << 20, 'x') + "\"}";
    return r;
  };
  Client quiet(d.port());
  quiet.Hello();
  Client stalled(d.port(), /*rcvbuf=*/4096, /*limit=*/std::chrono::seconds(5));
  stalled.Hello();

  // Several deadlines pass with no write in flight: nothing is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(quiet.Call(2, Req(2, "ping")).Str("type"), "ok");
  EXPECT_EQ(stalled.Call(2, Req(2, "ping")).Str("type"), "ok");

  // The big answer starts while the deadline of the ping answer is still pending; its own
  // deadline then closes the connection.
  stalled.Send(Req(3, "ping"));
  stalled.Send(Req(4, "test.big"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Frame f = stalled.Await(4);
  EXPECT_TRUE(f.text.empty()) << "the stalled answer was cut off";
  // Closed by the daemon, not given up by the client's own read limit.
  EXPECT_NE(stalled.read_error(), "");
  EXPECT_FALSE(stalled.read_timed_out()) << stalled.read_error();

  // A connection whose writes finish stays open past many deadlines.
  for (int id = 10; id < 20; ++id) {
    EXPECT_EQ(quiet.Call(id, Req(id, "ping")).Str("type"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Polls cond with a generous limit.
template <class F>
bool Eventually(F cond, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ControlOutbox, PipelinedPingsFromAReadingClientAreAllAnswered) {
  Daemon d;
  RawClient c(d.port());
  constexpr int kPings = 10000;
  // Every frame goes out before the first answer is read.
  std::thread sender([&] {
    if (!c.Send(Req(1, "hello", R"(,"protocols":[2])"))) return;
    for (int id = 2; id < 2 + kPings; ++id) {
      if (!c.Send(Req(id, "ping"))) return;
    }
  });
  std::vector<int> answers(2 + kPings, 0);
  int answered = 0;
  RawClient::Message m;
  while (answered < 1 + kPings) {
    m = c.Read();
    if (!m.text) break;
    auto doc = json::Document::Parse(m.body);
    ASSERT_TRUE(doc.ok()) << m.body;
    Frame f{m.body, std::move(doc).value()};
    ASSERT_EQ(f.Str("type"), "ok") << m.body;
    int64_t id = f.Int("id");
    ASSERT_TRUE(id >= 1 && id < 2 + kPings) << m.body;
    ++answers[id];
    ++answered;
  }
  sender.join();
  EXPECT_EQ(answered, 1 + kPings) << "ended with close " << m.code << " \"" << m.body << "\" "
                                  << m.error;
  for (int id = 1; id < 2 + kPings; ++id) ASSERT_EQ(answers[id], 1) << id;
}

TEST(ControlOutbox, ClientThatNeverReadsIsClosedWithAReasonAndALogLine) {
  LogCapture logs;  // outlives the daemon's threads
  // A long workspace name makes each state answer large, so the unread answers soon fill
  // the socket buffers.
  state::State model = state::DefaultState("/tmp");
  model.workspaces.at(0).name = std::string(16000, 'n');
  Daemon d(std::move(model));
  d.host().write_timeout = 300ms;
  d.host().close_grace = 60s;  // the test takes the close frame in its own time
  RawClient stalled(d.port(), /*rcvbuf=*/4096);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    if (!stalled.Send(Req(1, "hello", R"(,"protocols":[2])"), &stop)) return;
    for (int id = 2; !stop; ++id) {
      if (!stalled.Send(Req(id, "state.get"), &stop)) return;
    }
  });
  bool logged = Eventually(
      [&] { return logs.Contains("the client has read nothing for 300ms; closing it"); });
  stop = true;
  sender.join();
  ASSERT_TRUE(logged);
  for (const std::string& line : logs.lines()) {
    if (line.find("read nothing") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("kevro: control connection ")) << line;
  }

  // What reached the client comes first, then the close with its reason.
  int answers = 0;
  RawClient::Message m;
  for (m = stalled.Read(); m.text; m = stalled.Read()) ++answers;
  EXPECT_GT(answers, 0);
  EXPECT_TRUE(m.closed) << m.error;
  EXPECT_EQ(m.code, 1008);
  EXPECT_EQ(m.body, "the client read nothing for 300ms");

  Client other(d.port());
  other.Hello();
  EXPECT_EQ(other.Call(2, Req(2, "ping")).Str("type"), "ok");
}

}  // namespace
}  // namespace rorara::server
