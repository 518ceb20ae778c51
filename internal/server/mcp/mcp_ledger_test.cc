#include "internal/server/mcp/mcp_ledger.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/server/mcp/mcp_tools.h"

namespace rorara::server {
namespace {

using namespace std::chrono_literals;
using V = mcpLedger::Verdict;

const SystemTime kT0 = SystemTime{} + 1000000s;

mcpCallRecord Rec(std::string id, std::string tool = "terminal_open", std::string args = "{}") {
  mcpCallRecord r;
  r.request_id = std::move(id);
  r.digest = mcpCallDigest(tool, args);
  r.read = isMCPReadTool(tool);
  r.tool = std::move(tool);
  return r;
}

TEST(McpLedger, RepeatsAreAnsweredAndOtherCallsUnderTheIdRefused) {
  mcpLedger l;
  EXPECT_EQ(l.begin("p", kT0, Rec("job-1")).verdict, V::kRun);
  // In progress: a repeat is answered from the record, another call is a conflict.
  auto again = l.begin("p", kT0, Rec("job-1"));
  EXPECT_EQ(again.verdict, V::kRepeat);
  ASSERT_TRUE(again.prior);
  EXPECT_EQ(again.prior->phase, "queued");
  EXPECT_EQ(l.begin("p", kT0, Rec("job-1", "terminal_open", R"({"a":1})")).verdict, V::kConflict);
  EXPECT_EQ(l.begin("p", kT0, Rec("job-1", "terminal_list")).verdict, V::kConflict);
  // Another pane has its own ids.
  EXPECT_EQ(l.begin("q", kT0, Rec("job-1", "terminal_list")).verdict, V::kRun);

  l.update("p", "job-1", [](mcpCallRecord& r) { r.phase = "running"; });
  l.finish("p", "job-1", "ok", "", kT0 + 1s);
  auto done = l.begin("p", kT0 + 2s, Rec("job-1"));
  EXPECT_EQ(done.verdict, V::kRepeat);
  EXPECT_EQ(done.prior->status, "ok");
  EXPECT_EQ(done.prior->phase, "done");
  EXPECT_EQ(done.prior->finished, kT0 + 1s);

  // An error or a cancellation frees the id: the repeat runs again.
  for (const char* status : {"error", "cancelled", "awaiting_approval"}) {
    l.begin("p", kT0, Rec(status));
    l.finish("p", status, status, "", kT0);
    EXPECT_EQ(l.begin("p", kT0, Rec(status)).verdict, V::kRun) << status;
    EXPECT_EQ(l.recent("p", kT0).back().phase, "queued");
  }
}

TEST(McpLedger, ReadToolsRunAgainAndShareARunningRecord) {
  mcpLedger l;
  EXPECT_EQ(l.begin("p", kT0, Rec("r", "kevro_diagnostics")).verdict, V::kRun);
  EXPECT_EQ(l.begin("p", kT0, Rec("r", "kevro_diagnostics")).verdict, V::kRun);
  EXPECT_EQ(l.recent("p", kT0).size(), 1u);
  l.finish("p", "r", "ok", "", kT0);
  EXPECT_EQ(l.begin("p", kT0, Rec("r", "kevro_diagnostics")).verdict, V::kRun);
  auto list = l.recent("p", kT0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].status.empty());
}

TEST(McpLedger, FinishedRecordsAgeOutAndAreCappedPerGroup) {
  mcpLedger l;
  l.begin("p", kT0, Rec("old"));
  l.finish("p", "old", "ok", "", kT0);
  l.begin("p", kT0, Rec("open"));  // in progress: never dropped by age
  EXPECT_EQ(l.recent("p", kT0 + 1800s).size(), 2u);
  auto later = l.recent("p", kT0 + 1801s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].request_id, "open");

  mcpLedger c;
  for (int i = 0; i < 17; ++i) {
    std::string id = "r" + std::to_string(i);
    c.begin("p", kT0, Rec(id, "kevro_diagnostics"));
    // r0 finishes last, r1 first: the one that finished first goes.
    c.finish("p", id, "ok", "", kT0 + std::chrono::seconds(i == 0 ? 100 : i));
  }
  c.begin("p", kT0, Rec("busy", "kevro_diagnostics"));
  auto list = c.recent("p", kT0 + 200s);
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[0].request_id, "r0");
  EXPECT_EQ(list[1].request_id, "r2");
  EXPECT_EQ(list.back().request_id, "busy");
}

TEST(McpLedger, DigestIgnoresApprovalIdOrderAndSpacing) {
  const std::string d = mcpCallDigest("terminal_read", R"({"pane_id":"p_1","lines":5})");
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(mcpCallDigest("terminal_read", R"({ "lines" : 5, "pane_id":"p_1" })"), d);
  EXPECT_EQ(mcpCallDigest("terminal_read", R"({"lines":5,"pane_id":"p_1","approval_id":"pc-3"})"),
            d);
  EXPECT_NE(mcpCallDigest("terminal_read", R"({"pane_id":"p_1","lines":6})"), d);
  EXPECT_NE(mcpCallDigest("terminal_send", R"({"pane_id":"p_1","lines":5})"), d);
  EXPECT_EQ(mcpCallDigest("t", "not json"), mcpCallDigest("t", "not json"));
}

TEST(McpLedger, ApprovalIdsAreTakenOut) {
  auto s = splitApprovalID(R"({"b":1,"approval_id":"pc-2","a":[1, 2]})");
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.id, "pc-2");
  EXPECT_EQ(s.args, R"({"a":[1,2],"b":1})");
  auto n = splitApprovalID(R"({"approval_id":7})");
  EXPECT_TRUE(n.present);
  EXPECT_EQ(n.id, "");
  for (const char* args : {"", "null", "[1]", R"({"a":1})"}) {
    auto none = splitApprovalID(args);
    EXPECT_FALSE(none.present) << args;
    EXPECT_EQ(none.args, args);
  }
}

}  // namespace
}  // namespace rorara::server
