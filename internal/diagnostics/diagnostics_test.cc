#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/daemontest/daemontest.h"
#include "internal/diagnostics/query.h"
#include "internal/diagnostics/record.h"
#include "internal/diagnostics/store.h"

namespace rorara::diagnostics {
namespace {

namespace fs = std::filesystem;

using daemontest::ReadFile;
using daemontest::TempDir;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool Known(std::string_view t) { return t == "pause.get" || t == "workspace.rename"; }

std::string Entry(std::string_view extra = "") {
  std::string e = R"({"id":"inc_0123456789","at":"2026-10-26T09:00:00.5Z","severity":"error",)"
                  R"("category":"control","code":"request_refused","stage":"request",)"
                  R"("window":{"label":"main","run":"abcd1234"})";
  if (!extra.empty()) e += std::string(",") + std::string(extra);
  return e + "}";
}

std::string Encoded(const Record& r) { return json::Encode(r).value(); }

TEST(ClientReport, KeepsOnlyCheckedFieldsInOrder) {
  auto got = ParseClientReport(
      "[" +
          Entry(R"("errorType":"TypeError","versions":{"client":"1.2.3"},"request":"pause.get",)"
                R"("reason":"timeout","timings":{"connection":"0a1b2c3d4e5f","requestId":12,)"
                R"("queuedMs":3},"message":"x","pane_id":"p_1")") +
          "]",
      Known);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->records.size(), 1u);
  EXPECT_EQ(got->dropped, 0);
  EXPECT_EQ(Encoded(got->records[0]),
            R"({"id":"inc_0123456789","at":"2026-10-26T09:00:00.5Z","source":"client",)"
            R"("severity":"error","category":"control","code":"request_refused","stage":"request",)"
            R"("errorType":"TypeError","window":{"label":"main","run":"abcd1234"},)"
            R"("versions":{"client":"1.2.3"},"request":"pause.get","reason":"timeout",)"
            R"("timings":{"requestId":12,"connection":"0a1b2c3d4e5f","queuedMs":3},)"
            R"("correlation_id":"req:0a1b2c3d4e5f:12"})");
}

TEST(ClientReport, ReducesEachEntry) {
  struct Case {
    std::string name, extra, want;  // want: a part of the encoded record, or "" for dropped
  };
  const Case cases[] = {
      {"unknown error type", R"("errorType":"Foo")", R"("errorType":"unknown")"},
      {"no versions", "", R"("versions":{"client":"unknown"})"},
      {"bad client version", R"("versions":{"client":"1.2"})",
       R"("versions":{"client":"unknown"})"},
      {"line 999999", R"("line":999999)", R"("line":999999)"},
      {"unknown request left out", R"("request":"nope.nope")",
       "\"stage\":\"request\",\"errorType\""},
      {"timings of no known key", R"("timings":{"other":1})",
       "\"versions\":{\"client\":\"unknown\"}}"},
      {"request id 0", R"("timings":{"connection":"0a1b2c3d4e5f","requestId":0})",
       R"("correlation_id":"req:0a1b2c3d4e5f:0")"},
  };
  for (const Case& c : cases) {
    auto got = ParseClientReport("[" + Entry(c.extra) + "]", Known);
    ASSERT_TRUE(got.ok()) << c.name;
    ASSERT_EQ(got->records.size(), 1u) << c.name;
    EXPECT_NE(Encoded(got->records[0]).find(c.want), std::string::npos)
        << c.name << ": " << Encoded(got->records[0]);
  }
  for (std::string_view line : {"1.5", "0", "1000000"}) {
    auto got = ParseClientReport("[" + Entry("\"line\":" + std::string(line)) + "]", Known);
    EXPECT_EQ(got->records[0].line, 0) << line;
  }
  // A window run of seven characters drops that entry only.
  std::string bad = Entry();
  bad.replace(bad.find("abcd1234"), 8, "abc1234");
  auto got = ParseClientReport("[" + Entry() + "," + bad + "]", Known);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->records.size(), 1u);
  EXPECT_EQ(got->dropped, 1);
}

TEST(ClientReport, RefusesTheWholeReport) {
  std::string big = Entry(R"("pad":")" + std::string(4096, 'x') + "\"");
  std::string list21 = "[";
  for (int i = 0; i < 21; ++i) list21 += (i ? "," : "") + Entry();
  list21 += "]";
  struct Case {
    std::string report, want;
  } cases[] = {
      {"{}", "incident report out of bounds: incidents must be a list of objects"},
      {"[]", "incident report out of bounds: incidents holds 1 to 20 records"},
      {list21, "incident report out of bounds: incidents holds 1 to 20 records"},
      {"[" + big + "]", "incident report out of bounds: incident 0 is over 4096 bytes"},
      {"[null]", "incident report out of bounds: incident 0 is not an object"},
      {"[" + Entry() + ",3]", "incident report out of bounds: incident 1 is not an object"},
  };
  for (const Case& c : cases) {
    auto got = ParseClientReport(c.report, Known);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrReport));
  }
  // An entry of exactly 4096 bytes is read.
  std::string e = Entry();
  e.insert(e.size() - 1, R"(,"pad":")" + std::string(4096 - e.size() - 9, 'y') + "\"");
  ASSERT_EQ(e.size(), 4096u);
  EXPECT_TRUE(ParseClientReport("[" + e + "]", Known).ok());
}

TEST(DaemonRecord, HoldsFieldsToTheirForms) {
  SystemTime t = FromUnixMilli(1793005200005);
  EXPECT_FALSE(daemonRecord({.category = "bogus"}, t, "1.0.0", nullptr));
  auto r = daemonRecord({.category = "persist", .severity = "critical"}, t, "1.0.0", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->severity, "error");
  EXPECT_EQ(r->code, "persist_failed");
  EXPECT_EQ(r->stage, "runtime");
  EXPECT_EQ(r->at, "2026-10-26T09:00:00.005Z");
  EXPECT_EQ(r->versions->daemon, "1.0.0");
  EXPECT_TRUE(ValidIncidentID(r->id));
  EXPECT_FALSE(daemonRecord({.category = "persist"}, t, "dev", nullptr)->versions);

  EXPECT_EQ(daemonRecord({.category = "control", .code = "request_slow"}, t, "", nullptr)->code,
            "request_slow");
  EXPECT_EQ(daemonRecord({.category = "control", .code = "dropped"}, t, "", nullptr)->code,
            "request_failed");

  auto spaced =
      daemonRecord({.category = "pane", .pane_id = "p 1", .workspace_id = "w_1"}, t, "", nullptr);
  EXPECT_EQ(spaced->pane_id, "");
  EXPECT_EQ(spaced->workspace_id, "");
  auto ws_only = daemonRecord({.category = "pane", .workspace_id = "w_1"}, t, "", nullptr);
  EXPECT_EQ(ws_only->workspace_id, "");

  struct Corr {
    std::string conn, want;
  } corrs[] = {{"", "req:5"}, {"0a1b2c3d4e5f", "req:0a1b2c3d4e5f:5"}, {"XYZ", ""}};
  for (const Corr& c : corrs) {
    auto rec = daemonRecord({.category = "control", .request_id = 5, .connection = c.conn}, t, "",
                            nullptr);
    EXPECT_EQ(rec->correlation_id, c.want) << c.conn;
  }
}

TEST(CleanMessage, OneLineCutAtACharacter) {
  EXPECT_EQ(cleanMessage("a\nb\tc\xe2\x80\x8b"
                         "d",
                         nullptr),
            "a b c d");
  EXPECT_EQ(cleanMessage("bad \xff\xfe byte", nullptr), "bad ? byte");
  std::string s(511, 'a');
  s += "\xc3\xa9";  // bytes 512 and 513 are one character
  EXPECT_EQ(cleanMessage(s, nullptr), std::string(511, 'a'));
  EXPECT_EQ(cleanMessage("  x  ", [](std::string_view t) { return std::string(t) + "!"; }), "x  !");
}

TEST(StoredRecord, AppliesTodaysChecks) {
  std::string daemon =
      R"({"id":"inc_aaaaaaaaaa","at":"2026-10-26T09:00:00.000Z","source":"daemon",)"
      R"("severity":"error","category":"pane","code":"spawn_failed","stage":"runtime",)"
      R"("pane_id":"p_1","workspace_id":"w_1","message":"m"})";
  auto r = storedRecord(daemon, Known, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.workspace_id, "w_1");
  std::string wrong_stage = daemon;
  wrong_stage.replace(wrong_stage.find("runtime"), 7, "request");
  EXPECT_FALSE(storedRecord(wrong_stage, Known, nullptr));
  std::string client = "{" + Entry(R"("source":"client","request":"gone.type",)"
                                   R"("received_at":"2026-10-26T09:00:01.000Z")")
                                 .substr(1);
  auto c = storedRecord(client, Known, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->record.request, "");
  EXPECT_EQ(c->record.received_at, "2026-10-26T09:00:01.000Z");
  EXPECT_FALSE(storedRecord(R"({"source":"other"})", Known, nullptr));
}

TEST(HomeMask, MasksTheHomeFolderOnly) {
  Mask m = homeMask("C:\\Users\\someone\\", nullptr);
  EXPECT_EQ(m("see c:\\users\\SOMEONE\\notes"), "see ~\\notes");
  EXPECT_EQ(m("see C:\\Users\\someone2\\notes"), "see C:\\Users\\someone2\\notes");
  EXPECT_EQ(m("/mnt/c/Users/someone/x"), "~/x");
  Mask unix = homeMask("/home/me", [](std::string_view t) { return std::string(t) + "."; });
  EXPECT_EQ(unix("open /home/me/state.json: is a directory; /home/mel"),
            "open ~/state.json: is a directory; /home/mel.");
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> Open(std::function<SystemTime()> now = nullptr) {
    Options o;
    o.version = "1.0.0";
    o.home = "/home/nobody-here";
    o.now = std::move(now);
    return Store::Open(dir.path(), std::move(o));
  }
  std::string incidents() const { return dir.path() + "/incidents"; }
  TempDir dir;
};

Record ClientRecord(std::string id) {
  Record r = ParseClientReport("[" + Entry() + "]", Known)->records[0];
  r.id = std::move(id);
  r.received_at = "2026-10-26T09:00:01.000Z";
  r.via = Via{"loopback", ""};
  return r;
}

TEST_F(StoreTest, WritesOwnerOnlyLinesOnceEach) {
  auto s = Open();
  s->Append({ClientRecord("inc_0000000001"), ClientRecord("inc_0000000001")});
  s->Record({.category = "persist", .message = "disk full"});
  s->Flush(std::chrono::seconds(5));
  struct stat st {};
  ASSERT_EQ(::stat(incidents().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((incidents() + "/clients.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string clients = ReadFile(incidents() + "/clients.jsonl");
  EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 1);
  EXPECT_NE(ReadFile(s->Path()).find("\"message\":\"disk full\""), std::string::npos);
  Summary sum = s->Summary();
  EXPECT_EQ(sum.count_24h, 2);
  EXPECT_EQ(sum.dropped, 0);
  EXPECT_EQ(sum.store, "ok");
  s->Close();
  s->Close();
  s->Record({.category = "persist"});
  s->Flush(std::chrono::seconds(5));  // returns at once
  EXPECT_EQ(s->Summary().dropped, 1);
}

TEST_F(StoreTest, RotatesPastTwoMiB) {
  auto s = Open();
  s->Append({ClientRecord("inc_0000000001")});
  s->Flush(std::chrono::seconds(5));
  std::string path = incidents() + "/clients.jsonl";
  std::string one = ReadFile(path);
  // Fill the file so that the next line brings it to exactly 2097152 bytes.
  std::string filler(kMaxFileBytes - 2 * one.size() - 1, 'x');
  WriteFile(path, one + filler + "\n");
  s->Append({ClientRecord("inc_0000000002")});
  s->Flush(std::chrono::seconds(5));
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kMaxFileBytes));
  EXPECT_FALSE(fs::exists(path + ".1"));
  s->Append({ClientRecord("inc_0000000003")});
  s->Flush(std::chrono::seconds(5));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_EQ(fs::file_size(path), one.size());
  // Two more rotations keep three files; the first current file's lines are gone.
  for (std::string id : {"inc_0000000004", "inc_0000000005"}) {
    WriteFile(path, ReadFile(path) + std::string(kMaxFileBytes, 'y') + "\n");
    s->Append({ClientRecord(id)});
    s->Flush(std::chrono::seconds(5));
  }
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  EXPECT_EQ(ReadFile(path + ".2").find("inc_0000000002"), std::string::npos);
}

TEST_F(StoreTest, OneLogLinePerOutage) {
  LogCapture logs;
  WriteFile(incidents(), "not a folder");
  auto s = Open();
  for (int i = 0; i < 3; ++i) s->Record({.category = "persist"});
  s->Flush(std::chrono::seconds(5));
  Summary sum = s->Summary();
  EXPECT_EQ(sum.store, "unavailable");
  EXPECT_EQ(sum.dropped, 3);
  Page p = s->Query({});
  EXPECT_EQ(p.coverage.store, "unavailable");
  EXPECT_EQ(p.coverage.missing_sources.back(),
            "recent incidents: the store cannot be written, so new ones are not kept");
  fs::remove(incidents());
  s->Record({.category = "persist"});
  s->Flush(std::chrono::seconds(5));
  s->Close();
  int unavailable = 0, again = 0;
  for (const std::string& l : logs.lines()) {
    if (l.find("kevro: incident store " + incidents() + " unavailable, incidents are not kept: ") ==
        0) {
      ++unavailable;
    }
    if (l == "kevro: incident store " + incidents() + " writable again") ++again;
  }
  EXPECT_EQ(unavailable, 1);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(s->Summary().store, "ok");
}

TEST_F(StoreTest, SeedsFromTheFilesAtStart) {
  std::atomic<int64_t> now_ms{1793005200000};
  auto clock = [&] { return FromUnixMilli(now_ms.load()); };
  {
    auto s = Open(clock);
    s->Record({.category = "persist"});
    s->Record({.category = "persist"});
    s->Flush(std::chrono::seconds(5));
  }
  // A torn last line gets its line feed at the next start.
  std::string path = incidents() + "/incidents.jsonl";
  WriteFile(path, ReadFile(path) + "{\"id\":\"inc_torn");
  now_ms += 60000;
  auto s = Open(clock);
  s->Record({.category = "persist"});
  s->Flush(std::chrono::seconds(5));
  Summary sum = s->Summary();
  EXPECT_EQ(sum.count_24h, 3);
  EXPECT_EQ(sum.dropped, 0);
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("inc_torn\n{"), std::string::npos);
  Page p = s->Query({});
  EXPECT_EQ(p.records.size(), 3u);
  EXPECT_NE(p.coverage.truncated_why.at(0).find("1 stored lines could not be read"),
            std::string::npos);
  now_ms += 25LL * 3600 * 1000;
  EXPECT_EQ(s->Summary().count_24h, 0);
}

TEST_F(StoreTest, QueriesPageNewestFirst) {
  std::atomic<int64_t> now_ms{1793005200000};
  auto s = Open([&] { return FromUnixMilli(now_ms.fetch_add(1000)); });
  for (int i = 0; i < 45; ++i) {
    s->Record({.category = "control", .severity = "error", .message = fmt::format("n{}", i)});
  }
  s->Record({.category = "connection", .severity = "warning"});
  s->Record({.category = "pane", .pane_id = "p_other", .workspace_id = "w_other"});
  s->Record({.category = "pane", .pane_id = "p_mine"});
  s->Flush(std::chrono::seconds(5));
  Query q;
  q.severity = "error";
  q.workspace = "w_mine";
  q.visible = [](std::string_view pane) { return pane == "p_mine"; };
  std::vector<size_t> sizes;
  std::string first_message;
  for (int guard = 0; guard < 5; ++guard) {
    Page p = s->Query(q);
    if (sizes.empty()) first_message = p.records.at(0).message;
    sizes.push_back(p.records.size());
    EXPECT_EQ(p.coverage.withheld, 1);
    if (p.next_cursor.empty()) break;
    q.cursor = p.next_cursor;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 6}));
  EXPECT_EQ(first_message, "");  // the pane record of this workspace is the newest
  Query comp;
  comp.component = "control";
  EXPECT_EQ(s->Query(comp).records.size(), 20u);
  Query by_id;
  by_id.incident_id = s->Query(comp).records[0].id;
  EXPECT_EQ(s->Query(by_id).records.size(), 1u);
}

TEST_F(StoreTest, QueryDropsRepeatsAndFollowsAGoneCursor) {
  std::string dirpath = incidents();
  fs::create_directories(dirpath);
  auto line = [](std::string id, int sec) {
    return fmt::format(
        R"({{"id":"{}","at":"2026-10-26T09:00:{:02d}.000Z","source":"daemon","severity":"error",)"
        R"("category":"persist","code":"persist_failed","stage":"runtime"}})",
        id, sec);
  };
  WriteFile(dirpath + "/incidents.jsonl", line("inc_0000000001", 1) + "\n" +
                                              line("inc_0000000001", 2) + "\n" +
                                              line("inc_0000000002", 3) + "\n");
  auto s = Open();
  Page p = s->Query({});
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.coverage.oldest_at, "2026-10-26T09:00:01.000Z");
  EXPECT_FALSE(p.coverage.truncated);
  // A cursor whose record is gone goes on with the records filed before its time.
  Query q;
  q.cursor = encodeCursor(ParseRFC3339("2026-10-26T09:00:02.5Z").value(), "inc_zzzzzzzzzz");
  Page after = s->Query(q);
  ASSERT_EQ(after.records.size(), 1u);
  EXPECT_EQ(after.records[0].id, "inc_0000000001");
}

TEST(Query, ParsesTheToolArguments) {
  struct Case {
    std::string args;
    bool incidents;
    int limit;
    std::string error;
  } cases[] = {
      {"", false, 20, ""},
      {" null ", false, 20, ""},
      {R"({"view":"facts"})", false, 20, ""},
      {R"({"view":"facts","limit":5})", true, 5, ""},
      {R"({"view":"incidents"})", true, 20, ""},
      {R"({"limit":500})", true, 100, ""},
      {R"({"limit":0})", false, 0,
       "incidents query invalid: limit is a whole number from 1 to 100"},
      {R"({"limit":2.5})", false, 0,
       "incidents query invalid: limit is a whole number from 1 to 100"},
      {R"({"limit":"5"})", false, 0, "incidents query invalid: the arguments must be an object"},
      {"[1]", false, 0, "incidents query invalid: the arguments must be an object"},
      {R"({"view":"x"})", false, 0, "incidents query invalid: view is facts or incidents"},
      {R"({"severity":""})", false, 0,
       "incidents query invalid: severity is fatal, error or warning"},
      {R"({"since":"yesterday"})", false, 0,
       "incidents query invalid: since is an RFC 3339 time, such as 2026-10-26T09:00:00Z"},
      {R"({"cursor":"abc"})", false, 0,
       "incidents query invalid: cursor is the next_cursor of an earlier answer"},
      {R"({"correlation_id":"req:12"})", true, 20, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseQuery(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.args;
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_TRUE(Is(got.error(), ErrQuery));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.args << ": " << got.error().text();
    EXPECT_EQ(got->incidents, c.incidents) << c.args;
    EXPECT_EQ(got->query.limit, c.limit) << c.args;
  }
}

TEST(Query, CursorsRoundTrip) {
  SystemTime t = ParseRFC3339("2026-10-26T09:00:00.123456789Z").value();
  auto c = decodeCursor(encodeCursor(t, "inc_0123456789"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->filed, t);
  EXPECT_EQ(c->id, "inc_0123456789");
  EXPECT_FALSE(decodeCursor(encodeCursor(t, "nope")));
  EXPECT_EQ(OffPage().coverage.missing_sources.size(), 3u);
  EXPECT_EQ(json::Encode(OffSummary()).value(), R"({"count_24h":0,"store":"off"})");
}

}  // namespace
}  // namespace rorara::diagnostics
