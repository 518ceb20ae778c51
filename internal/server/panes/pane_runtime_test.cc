// The timing and text rules behind terminal panes, with injected timers and clocks.
#include "internal/server/panes/pane_runtime.h"

#include <gtest/gtest.h>

#include "internal/server/panes/pane_stream.h"
#include "internal/server/server.h"
#include "internal/state/errors.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;

// Timers that run only when the test says so.
struct FakeTimers {
  struct Timer {
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
    bool stopped = false;
  };
  std::vector<std::shared_ptr<Timer>> timers;
  SystemTime now{std::chrono::seconds(1000)};

  AfterFn after() {
    return [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto t = std::make_shared<Timer>(Timer{d, std::move(fn)});
      timers.push_back(t);
      return std::function<void()>([t] { t->stopped = true; });
    };
  }
  // Runs the oldest pending timer after moving the clock by its delay.
  bool RunNext() {
    for (auto& t : timers) {
      if (t->fn && !t->stopped) {
        now += std::chrono::duration_cast<SystemTime::duration>(t->delay);
        auto fn = std::move(t->fn);
        t->fn = nullptr;
        fn();
        return true;
      }
    }
    return false;
  }
  size_t Pending() const {
    size_t n = 0;
    for (auto& t : timers) n += (t->fn && !t->stopped) ? 1 : 0;
    return n;
  }
};

TEST(StateNotifier, CoalescesToOneBroadcastASecond) {
  FakeTimers ft;
  StateNotifier n;
  n.after = ft.after();
  n.now = [&] { return ft.now; };
  int fired = 0;
  auto fire = [&] { ++fired; };

  n.notifyWith(fire);  // the first runs at once, on the timer
  EXPECT_EQ(ft.timers.back()->delay, 0ns);
  n.notifyWith(fire);  // merged into the pending one
  EXPECT_EQ(ft.Pending(), 1u);
  ASSERT_TRUE(ft.RunNext());
  EXPECT_EQ(fired, 1);

  ft.now += 300ms;
  for (int i = 0; i < 5; ++i) n.notifyWith(fire);
  EXPECT_EQ(ft.Pending(), 1u);
  EXPECT_EQ(ft.timers.back()->delay, 700ms);
  ASSERT_TRUE(ft.RunNext());
  EXPECT_EQ(fired, 2);

  ft.now += 5s;  // a quiet second: at once again
  n.notifyWith(fire);
  EXPECT_EQ(ft.timers.back()->delay, 0ns);

  n.stop();  // stops the scheduled one; later requests are ignored
  EXPECT_EQ(ft.Pending(), 0u);
  n.notifyWith(fire);
  EXPECT_EQ(ft.Pending(), 0u);
  EXPECT_EQ(fired, 2);
}

TEST(LastTextFlusher, OneFlushPerPaneUntilItRuns) {
  FakeTimers ft;
  LastTextFlusher f;
  f.after = ft.after();
  f.now = [&] { return ft.now; };
  std::vector<std::string> flushed;
  f.schedule("p_1", ft.now + 400ms, [&] { flushed.push_back("p_1"); });
  f.schedule("p_1", ft.now + 900ms, [&] { flushed.push_back("again"); });
  f.schedule("p_2", ft.now - 1s, [&] { flushed.push_back("p_2"); });
  ASSERT_EQ(ft.Pending(), 2u);
  EXPECT_EQ(ft.timers[0]->delay, 400ms);
  EXPECT_EQ(ft.timers[1]->delay, 0ns);  // already due
  ft.RunNext();
  ft.RunNext();
  EXPECT_EQ(flushed, (std::vector<std::string>{"p_1", "p_2"}));
  // Once run, the pane may be scheduled again; after stop nothing runs.
  f.schedule("p_1", ft.now + 1s, [&] { flushed.push_back("late"); });
  f.stop();
  EXPECT_EQ(ft.Pending(), 0u);
  f.schedule("p_3", ft.now, [&] { flushed.push_back("p_3"); });
  EXPECT_EQ(ft.Pending(), 0u);
  EXPECT_EQ(flushed.size(), 2u);
}

TEST(RestartPolicy, ThreeClaimsInTenMinutes) {
  SystemTime t0{std::chrono::seconds(1'000'000)};
  SystemTime now = t0;
  RestartPolicy p;
  p.now = [&] { return now; };
  std::vector<SystemTime> h;
  struct Step {
    std::chrono::seconds at;
    bool allowed;
    size_t count;
  } steps[] = {{0s, true, 1}, {60s, true, 2}, {120s, true, 3}, {180s, false, 3}, {601s, true, 3}};
  for (const auto& s : steps) {
    now = t0 + s.at;
    auto [ok, next] = p.allow(h);
    EXPECT_EQ(ok, s.allowed) << s.at.count();
    EXPECT_EQ(next.size(), s.count) << s.at.count();
    h = next;
  }
  // Giving back drops the claimed time once; an aged-out claim only prunes.
  auto back = p.giveBack(h, t0 + 601s);
  EXPECT_EQ(back.size(), 2u);
  now = t0 + 2000s;
  EXPECT_TRUE(p.giveBack(h, t0).empty());
}

TEST(SpawnErrors, HaltingAndInnermostCause) {
  Error root = NewError("exec claude: no such file");
  Error inner = MakeSpawnError("start agent session for pane p_1: ", root, true);
  Error outer = MakeSpawnError("start agent pane p_1: ", inner, false);
  EXPECT_EQ(outer.text(), "start agent pane p_1: start agent session for pane p_1: " + root.text());
  EXPECT_TRUE(SpawnErrorCause(outer) == root);
  EXPECT_TRUE(SpawnErrorReported(outer));
  EXPECT_FALSE(SpawnErrorReported(MakeSpawnError("x: ", root, false)));

  auto [se, halts] = haltingSpawnFailure(Errorf("restart: {}", outer));
  EXPECT_TRUE(halts);
  ASSERT_NE(se, nullptr);
  for (const Error& e :
       {Errorf("p: {}", errStartInFlight()), Errorf("p: {}", errDaemonClosing()),
        Errorf("gone: {}", state::ErrNotFound),
        MakeSpawnError("x: ", Errorf("{}", errUpdateHeld()), false), NewError("something else")}) {
    EXPECT_FALSE(haltingSpawnFailure(e).second) << e.text();
  }
}

TEST(Names, TitleAndTabNameRules) {
  struct Case {
    std::string in;
    std::string out;  // empty with an error
    std::string error;
  } titles[] = {
      {"build\nlogs", "buildlogs", ""},
      {"a\u202Eb\u2066c", "abc", ""},
      {"  spaced  ", "  spaced  ", ""},
      {"", "", ""},
      {std::string(200, 'x'), std::string(200, 'x'), ""},
      {std::string(201, 'x'), "", "title must be at most 200 characters"},
      {std::string(200, 'x') + "\x01", std::string(200, 'x'), ""},
      {"\xc3\xa9", "\xc3\xa9", ""},
  };
  for (const auto& c : titles) {
    auto r = sanitiseTitle("title", c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(sanitiseTabName("\x01\x02").error().text(), "name is required");
  EXPECT_EQ(sanitiseTabName(std::string(201, 'n')).error().text(),
            "name must be at most 200 characters");
  EXPECT_EQ(commandTitle({"/usr/bin/htop", "-d"}), "htop");
}

TEST(TerminalFrames, HeaderIsKindAndBigEndianSequence) {
  EXPECT_EQ(TerminalFrame(kFrameSnapshot, 0, ""), std::string("\x01\0\0\0\0\0\0\0\0", 9));
  std::string f = TerminalFrame(kFrameOutput, 0x0102030405060708ull, "ab");
  EXPECT_EQ(f, std::string("\x02\x01\x02\x03\x04\x05\x06\x07\x08"
                           "ab",
                           11));
}

// The writer takes output frames queued together in one go, up to its byte limit, and
// never folds a snapshot, a history or a text frame into them.
TEST(FrameQueue, WriterTakesRunsOfOutputUpToItsLimit) {
  auto out = [](uint64_t seq, size_t n) {
    return MakeChunkFrame(seq, std::make_shared<const std::string>(n, 'o'));
  };
  FrameQueue q(1 << 20);
  EXPECT_EQ(q.push(MakeTerminalFrame(kFrameSnapshot, 3, "screen")), FrameQueue::Push::kStartWriter);
  for (uint64_t seq : {4, 5, 6}) EXPECT_EQ(q.push(out(seq, 100)), FrameQueue::Push::kQueued);
  q.push(MakeTextFrame(R"({"type":"pong","t":1})"));
  q.push(out(7, 100));
  q.push(out(8, 300));
  q.push(out(9, 100));
  const size_t limit = (9 + 100) + (9 + 300) + 50;  // 7 and 8 fit; 9 would pass it
  std::vector<std::vector<uint64_t>> batches;
  std::vector<StreamFrame> got;
  while (q.next(&got, limit)) {
    std::vector<uint64_t> seqs;
    for (const StreamFrame& f : got) seqs.push_back(f.kind == 0 ? 0 : f.seq);
    batches.push_back(seqs);
  }
  EXPECT_EQ(batches, (std::vector<std::vector<uint64_t>>{{3}, {4, 5, 6}, {0}, {7, 8}, {9}}));
  EXPECT_EQ(q.bytes(), 0u);
  // Idle now: the next push starts the writer again.
  EXPECT_EQ(q.push(out(10, 1)), FrameQueue::Push::kStartWriter);
}

TEST(ProgramStatus, MostUrgentWinsAndEarlierOnTies) {
  auto st = [](std::string s) {
    term::ProgramStatus p;
    p.state = std::move(s);
    return p;
  };
  struct Case {
    std::vector<term::ProgramStatus> in;
    std::string want;
  } cases[] = {
      {{st("working"), st("error"), st("blocked")}, "blocked"},
      {{st("thinking"), st("idle")}, "idle"},
      {{st("done"), st("done")}, "done"},
  };
  for (const auto& c : cases) {
    const term::ProgramStatus* got = paneProgramStatus(c.in);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->state, c.want);
  }
  std::vector<term::ProgramStatus> ties = {st("done"), st("done")};
  ties[1].msg = "second";
  EXPECT_EQ(paneProgramStatus(ties)->msg, "");
  EXPECT_EQ(paneProgramStatus({}), nullptr);
}

}  // namespace
}  // namespace rorara::server
