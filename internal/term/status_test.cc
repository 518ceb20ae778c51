#include "internal/term/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rorara::term {
namespace {

using namespace std::chrono_literals;

std::string B64(std::string_view in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlpha[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::string Osc(const std::string& payload) { return "\x1b]7501;" + payload + "\x07"; }

TEST(StatusParseTest, Reports) {
  auto r = ParseStatusReport("state=working:progress=40:id=build");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, (ProgramStatus{"build", "working", "", 40, "", "", ""}));
  r = ParseStatusReport("state=blocked:kind=permission:progress=101");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.kind, "permission");
  EXPECT_EQ(r->status.progress, -1);
  r = ParseStatusReport("state=working:kind=auth:app=x y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.kind, "");
  EXPECT_EQ(r->status.app, "");
  r = ParseStatusReport("state=done: title = " + B64("héllo") + ":msg=" + B64("ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.title, "héllo");
  EXPECT_EQ(r->status.msg, "ok");
  std::string padded = B64("ab");
  ASSERT_EQ(padded.back(), '=');
  EXPECT_EQ(ParseStatusReport("state=done:title=" + padded)->status.title, "ab");
  EXPECT_TRUE(ParseStatusReport("state=clear:id=a")->clear);
}

TEST(StatusParseTest, InvalidReportsAreDroppedWhole) {
  std::string many;
  for (int i = 0; i < 33; ++i) many += "x=1:";
  many += "state=done";
  const std::string invalid[] = {
      "progress=3",
      "state=busy",
      "state=done:abcdefghijklmnopq=1",
      many,
      "state=done:id=a b",
      "state=done:id=",
      "state=done:id=a/b/c/d/e/f/g/h/i",
      "state=done:title=" + B64(std::string(193, 'a')),
      "state=done:title=" + B64("\xff\xfe"),
      "state=done:title=" + B64("a\tb"),
      "state=done:title=" + B64("a\u200bb"),
      "state=done:title=abcde",
  };
  for (const std::string& p : invalid) EXPECT_FALSE(ParseStatusReport(p)) << p;
}

TEST(StatusScannerTest, FindsReportsQueriesAndMarks) {
  StatusScanner s;
  std::string report = Osc("state=done:id=a");
  auto r = s.Feed("x" + report.substr(0, 9));
  EXPECT_TRUE(r.reports.empty());
  r = s.Feed(report.substr(9) + "\x1b]7501;?\x1b\\" + "\x1b]133;D;1\x07" + "\x1b]133;C\x07" +
             "\x1b"
             "c");
  ASSERT_EQ(r.reports.size(), 3u);
  EXPECT_EQ(r.reports[0].status.id, "a");
  EXPECT_TRUE(r.reports[1].command_ended);
  EXPECT_TRUE(r.reports[2].clear);
  EXPECT_EQ(r.queries, 1);

  std::string big = Osc("state=done:id=a:x=" + std::string(4096, 'y'));
  EXPECT_TRUE(s.Feed(big).reports.empty());
  std::string just = Osc("state=done:x=" + std::string(4096 - 21, 'y'));
  ASSERT_EQ(just.size(), 4096u);
  EXPECT_EQ(s.Feed(just).reports.size(), 1u);
  EXPECT_TRUE(s.Feed("\x1b]7501;state=done\x1b[0m").reports.empty());
}

StatusReport Rep(std::string id, std::string state, std::string app = "") {
  StatusReport r;
  r.status.id = std::move(id);
  r.status.state = std::move(state);
  r.status.app = std::move(app);
  return r;
}

std::vector<std::string> Ids(const StatusRecords& recs) {
  std::vector<std::string> out;
  for (const ProgramStatus& st : recs.Snap()) out.push_back(st.id + "=" + st.state);
  return out;
}

TEST(StatusRecordsTest, ApplyClearAndCommandEnd) {
  StatusRecords recs;
  EXPECT_TRUE(recs.Apply(Rep("build", "working")));
  EXPECT_FALSE(recs.Apply(Rep("build", "working")));
  recs.Apply(Rep("a/b", "done"));
  recs.Apply(Rep("ab", "error"));
  StatusReport clear;
  clear.clear = true;
  clear.status.id = "a";
  EXPECT_TRUE(recs.Apply(clear));
  EXPECT_THAT(Ids(recs), testing::ElementsAre("ab=error", "build=working"));
  recs.Apply(Rep("i", "idle"));
  recs.Apply(Rep("q", "blocked"));
  StatusReport ended;
  ended.command_ended = true;
  EXPECT_TRUE(recs.Apply(ended));
  EXPECT_THAT(Ids(recs), testing::ElementsAre("ab=error"));
  EXPECT_FALSE(recs.Apply(ended));
  StatusReport all;
  all.clear = true;
  EXPECT_TRUE(recs.Apply(all));
  EXPECT_TRUE(recs.Snap().empty());
}

TEST(StatusRecordsTest, EvictsLeastRecentlyReportedAndInheritsApp) {
  StatusRecords recs;
  for (int i = 0; i < 256; ++i) recs.Apply(Rep("id" + std::to_string(i), "working"));
  recs.Apply(Rep("id0", "working"));  // unchanged, but now the newest
  recs.Apply(Rep("new", "working"));
  auto ids = Ids(recs);
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_THAT(ids, testing::Contains("id0=working"));
  EXPECT_THAT(ids, testing::Not(testing::Contains("id1=working")));

  StatusRecords apps;
  apps.Apply(Rep("tool", "working", "runner"));
  apps.Apply(Rep("tool/step", "working"));
  apps.Apply(Rep("", "idle", "shell"));
  apps.Apply(Rep("other", "done"));
  std::vector<std::string> got;
  for (const ProgramStatus& st : apps.Snap()) got.push_back(st.id + ":" + st.app);
  EXPECT_THAT(got,
              testing::ElementsAre(":shell", "other:shell", "tool:runner", "tool/step:runner"));
}

TEST(ReplyBudgetTest, TwoAtOnceThenOneEveryFiveSeconds) {
  ReplyBudget b;
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(b.Grant(t));
  EXPECT_TRUE(b.Grant(t + 100ms));
  EXPECT_FALSE(b.Grant(t + 200ms));
  EXPECT_TRUE(b.Grant(t + 5200ms));
  EXPECT_FALSE(b.Grant(t + 5300ms));
  ReplyBudget capped;
  int granted = 0;
  for (int i = 0; i < 400; ++i) granted += capped.Grant(t + std::chrono::seconds(10 * i));
  EXPECT_EQ(granted, ReplyBudget::kMaxAnswers);
}

TEST(StatusUrgencyTest, Order) {
  EXPECT_GT(StatusUrgency("blocked"), StatusUrgency("error"));
  EXPECT_GT(StatusUrgency("error"), StatusUrgency("done"));
  EXPECT_GT(StatusUrgency("done"), StatusUrgency("working"));
  EXPECT_GT(StatusUrgency("working"), StatusUrgency("idle"));
}

}  // namespace
}  // namespace rorara::term
