#include "internal/agent/log.h"

#include <gtest/gtest.h>

#include "internal/base/chan.h"

namespace rorara::agent {
namespace {

Event Ev(std::string type, std::string text = "") {
  Event ev;
  ev.type = std::move(type);
  ev.at = 1;
  ev.text = std::move(text);
  return ev;
}

Event Final(std::string type) {
  Event ev = Ev(std::move(type));
  if (ev.type == "message.assistant") ev.streaming = false;
  return ev;
}

Event MCP(std::string type, std::string server, std::string state) {
  Event ev = Ev(std::move(type));
  ev.mcp_server = std::move(server);
  ev.mcp_state = std::move(state);
  return ev;
}

std::vector<uint64_t> Seqs(const Log& log) {
  std::vector<uint64_t> out;
  for (const Entry& e : log.Snapshot()) out.push_back(e.seq);
  return out;
}

// Which entries survive when a small log overflows.
TEST(Log, EvictionCases) {
  struct Case {
    const char* name;
    int max_events;
    int context;
    std::vector<Event> events;
    std::vector<uint64_t> kept;
    std::string truncated_in;
  };
  std::string big(300, 'x');
  std::vector<Case> cases = {
      {"oldest goes", 3, 0, {Ev("a"), Ev("b"), Ev("c"), Ev("d")}, {2, 3, 4}, "current"},
      {"conversation kept",
       4,
       2,
       {Ev("message.user"), Ev("tool.call"), Final("message.assistant"), Ev("tool.call"),
        Ev("tool.call"), Ev("tool.call")},
       {1, 3, 5, 6},
       "current"},
      {"streaming deltas are not context",
       2,
       1,
       {Final("message.assistant"),
        [] {
          Event e = Ev("message.assistant");
          e.streaming = true;
          return e;
        }(),
        Ev("x")},
       {1, 3},
       "current"},
      {"side threads are not context",
       2,
       1,
       {[] {
          Event e = Ev("message.user");
          e.parent_tool_use_id = "t";
          return e;
        }(),
        Ev("x"), Ev("y")},
       {2, 3},
       "current"},
      {"mcp standing kept",
       2,
       0,
       {MCP("mcp.auth", "gh", "lost"), Ev("a"), Ev("b")},
       {1, 3},
       "current"},
      {"all protected but newest: oldest goes",
       2,
       3,
       {Ev("message.user"), Ev("message.user"), Ev("message.user")},
       {2, 3},
       "current"},
      {"before the marker is earlier",
       3,
       0,
       {Ev("a"),
        [] {
          Event e = Ev("session.error");
          e.reason = "new_conversation";
          return e;
        }(),
        Ev("b"), Ev("c")},
       {2, 3, 4},
       "earlier"},
  };
  for (const Case& c : cases) {
    Log log(c.max_events, kLogMaxBytes);
    log.RetainConversationContext(c.context);
    for (const Event& ev : c.events) log.Append(ev);
    EXPECT_EQ(Seqs(log), c.kept) << c.name;
    EXPECT_TRUE(log.Truncated()) << c.name;
    EXPECT_EQ(log.SnapshotIn().truncated_in, c.truncated_in) << c.name;
  }
}

TEST(Log, CountAndByteBounds) {
  Log log(kLogMaxEvents, kLogMaxBytes);
  for (int i = 0; i < kLogMaxEvents + 1; ++i) log.Append(Ev("x"));
  EXPECT_EQ(log.Len(), kLogMaxEvents);
  EXPECT_TRUE(log.Truncated());
  EXPECT_EQ(log.Snapshot().front().seq, 2u);

  // One entry larger than the byte bound stays while alone; the next append evicts it.
  Log small(100, 200);
  small.Append(Ev("big", std::string(500, 'x')));
  EXPECT_EQ(small.Len(), 1);
  EXPECT_FALSE(small.Truncated());
  small.Append(Ev("y"));
  EXPECT_EQ(Seqs(small), (std::vector<uint64_t>{2}));
  EXPECT_LE(small.Bytes(), 200);
  EXPECT_EQ(small.Bytes(), LogEntryCost(Ev("y")) - 12);  // 13 digits against "2"
}

TEST(Log, TruncationNoteIsNeverDowngraded) {
  Log log(2, kLogMaxBytes);
  log.Append(Ev("a"));
  log.Append(Ev("b"));
  log.Append(Ev("c"));  // evicts 1, newer than any marker: current
  Event marker = Ev("session.error");
  marker.reason = "new_conversation";
  log.Append(marker);  // evicts 2: still current
  EXPECT_EQ(log.SnapshotIn().truncated_in, "current");
}

TEST(Log, Since) {
  Log log(3, kLogMaxBytes);
  EXPECT_TRUE(log.Since(0).has_value());
  EXPECT_FALSE(log.Since(1).has_value());
  for (int i = 0; i < 5; ++i) log.Append(Ev("x"));  // holds 3, 4, 5
  EXPECT_EQ(log.Since(5)->size(), 0u);
  EXPECT_EQ(log.Since(3)->size(), 2u);
  EXPECT_EQ(log.Since(2)->size(), 3u);
  EXPECT_FALSE(log.Since(1).has_value());  // 2 is gone
  EXPECT_FALSE(log.Since(6).has_value());

  // A gap in the middle (a protected older entry) is not ok either.
  Log gap(2, kLogMaxBytes);
  gap.RetainConversationContext(1);
  gap.Append(Ev("message.user"));
  gap.Append(Ev("a"));
  gap.Append(Ev("b"));  // holds 1 and 3
  EXPECT_EQ(Seqs(gap), (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(gap.Since(0).has_value());
  EXPECT_EQ(gap.Since(2)->size(), 1u);
}

TEST(Log, ResetCarriesLostMCPStates) {
  Log log(kLogMaxEvents, kLogMaxBytes);
  log.Append(MCP("mcp.auth", "zeta", "lost"));
  log.Append(MCP("mcp.connection", "alpha", "closed"));
  log.Append(MCP("mcp.auth", "beta", "lost"));
  log.Append(MCP("mcp.auth", "beta", "ok"));  // replaces the lost state of beta
  auto sub = log.Subscribe(0);
  EXPECT_EQ(sub->c->capacity(), 256u);
  log.Reset(7);
  EXPECT_EQ(log.Gen(), 7u);
  std::vector<Entry> held = log.Snapshot();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].seq, 1u);
  EXPECT_EQ(held[0].event.mcp_server, "alpha");
  EXPECT_EQ(held[1].event.mcp_server, "zeta");
  EXPECT_EQ(log.LastSeq(), 2u);
  std::optional<Notice> n = sub->c->TryRecv();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, NoticeKind::kReset);
  EXPECT_EQ(n->gen, 7u);
  EXPECT_EQ(sub->c->TryRecv()->kind, NoticeKind::kEntry);
}

TEST(Log, HistoryAndGenerations) {
  Log log(kLogMaxEvents, kLogMaxBytes);
  Event settled = Ev("session.settled");
  settled.reason = "merged";
  log.Append(settled);
  EXPECT_FALSE(log.AppendHistory(1, {Ev("x")}, false));
  EXPECT_EQ(log.Len(), 1);
  auto sub = log.Subscribe(8);
  EXPECT_TRUE(log.AppendHistory(0, {settled, Ev("message.user")}, true));
  EXPECT_EQ(log.Len(), 2);  // the settle note is held already
  EXPECT_EQ(sub->c->TryRecv()->kind, NoticeKind::kTruncated);
  EXPECT_EQ(sub->c->TryRecv()->kind, NoticeKind::kEntry);
  log.Exit(3, 1);  // another generation: nothing
  log.Exit(0, 2);
  std::optional<Notice> n = sub->c->TryRecv();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, NoticeKind::kExit);
  EXPECT_EQ(n->exit_code, 2);
}

TEST(Log, SlowSubscriberIsDropped) {
  Log log(kLogMaxEvents, kLogMaxBytes);
  auto slow = log.Subscribe(2);
  auto fast = log.Subscribe(16);
  for (int i = 0; i < 3; ++i) log.Append(Ev("x"));
  EXPECT_TRUE(slow->c->closed());
  EXPECT_EQ(slow->c->size(), 2u);
  EXPECT_FALSE(fast->c->closed());
  log.Unsubscribe(fast);
  EXPECT_TRUE(fast->c->closed());
  log.Close();
  EXPECT_TRUE(log.Subscribe(4)->c->closed());
  log.Append(Ev("after"));  // still works, reaches nobody
  EXPECT_EQ(log.LastSeq(), 4u);
  std::optional<Event> newest = log.Newest([](const Event& e) { return e.type == "x"; });
  ASSERT_TRUE(newest);
}

}  // namespace
}  // namespace rorara::agent
