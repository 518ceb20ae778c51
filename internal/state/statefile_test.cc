#include "internal/state/statefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/log.h"
#include "internal/state/agent/agent.h"
#include "internal/state/errors.h"
#include "internal/state/loaded_state.h"
#include "internal/state/model.h"
#include "internal/state/store.h"
#include "internal/state/test_files.h"

namespace rorara::state {
namespace {

using testing::Entries;
using testing::LogCapture;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

TEST(StateFileTest, MissingFileGivesDefaultAndSavesIt) {
  TempDir dir;
  std::string path = dir.path() + "/kevro/state.json";
  auto loaded = LoadState(path, {.home = "/home/me"});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->outcome, LoadOutcome::kNoFile);
  const State& s = loaded->state;
  ASSERT_EQ(s.workspaces.size(), 1u);
  EXPECT_EQ(s.workspaces[0].name, "default");
  EXPECT_EQ(s.workspaces[0].cwd, "/home/me");
  ASSERT_EQ(s.workspaces[0].tabs.size(), 1u);
  EXPECT_EQ(s.workspaces[0].tabs[0].name, "main");
  EXPECT_EQ(s.workspaces[0].tabs[0].name_source, "automatic");

  ASSERT_FALSE(SaveState(path, s));
  std::string text = ReadAll(path);
  const Workspace& w = s.workspaces[0];
  std::string want = "{\n  \"version\": 1,\n  \"workspaces\": [\n    {\n      \"id\": \"" + w.id +
                     "\",\n      \"name\": \"default\",\n      \"cwd\": \"/home/me\",\n"
                     "      \"tabs\": [\n        {\n          \"id\": \"" +
                     w.tabs[0].id +
                     "\",\n          \"name\": \"main\",\n          \"panes\": [],\n"
                     "          \"name_source\": \"automatic\"\n        }\n      ]\n    }\n  ]\n}";
  EXPECT_EQ(text, want);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat((dir.path() + "/kevro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(Entries(dir.path() + "/kevro"), std::vector<std::string>{"state.json"});
}

TEST(StateFileTest, BrokenFilesAreSetAside) {
  for (std::string content :
       {std::string(), std::string("{\"version\": 1, \"workspaces\": [{\"id\"")}) {
    SCOPED_TRACE(content);
    TempDir dir;
    std::string path = dir.path() + "/state.json";
    WriteAll(path, content);
    LogCapture logs;
    auto loaded = LoadState(path, {.home = "/h", .now = FromUnixSeconds(1700000000)});
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded->outcome, LoadOutcome::kSetAside);
    ASSERT_EQ(loaded->state.workspaces.size(), 1u);
    EXPECT_EQ(loaded->state.workspaces[0].name, "default");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state.json.corrupt.20231114T221320Z"});
    EXPECT_EQ(ReadAll(path + ".corrupt.20231114T221320Z"), content);
    EXPECT_FALSE(logs.lines.empty());
  }
}

TEST(StateFileTest, WrongShapeIsSetAsideButEmptyObjectIsNot) {
  TempDir dir;
  std::string path = dir.path() + "/state.json";
  WriteAll(path, "{\"workspaces\": {\"id\": 1}}");
  auto bad = LoadState(path, {.now = FromUnixSeconds(1700000000)});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->outcome, LoadOutcome::kSetAside);

  WriteAll(path, "{}");
  auto empty = LoadState(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->outcome, LoadOutcome::kRead);
  EXPECT_TRUE(empty->state.workspaces.empty());
}

TEST(StateFileTest, OnlyARegularFileIsReadAndOnlyItIsSetAside) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo", folder = dir.path() + "/folder",
                    link = dir.path() + "/link", device = dir.path() + "/device";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  WriteAll(dir.path() + "/broken", "{");
  ASSERT_EQ(symlink((dir.path() + "/broken").c_str(), link.c_str()), 0);
  struct Case {
    std::string path, what;
  };
  std::vector<Case> cases = {
      {fifo, "a named pipe (FIFO)"}, {folder, "a directory"}, {link, "a symbolic link"}};
  // A character device of its own, where this test may make one.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    cases.push_back({device, "a character device"});
  }
  for (const Case& c : cases) {
    // A FIFO with no writer would block a plain open for ever.
    auto loaded = LoadState(c.path);
    ASSERT_FALSE(loaded.ok()) << c.path;
    EXPECT_EQ(loaded.error().text(),
              "state file " + c.path + " is " + c.what + ", not a regular file");
    EXPECT_EQ(CheckStateFile(c.path).text(), loaded.error().text());
  }
  std::vector<std::string> want = {"broken", "fifo", "folder", "link"};
  if (cases.size() == 4) want.insert(want.begin() + 1, "device");
  EXPECT_EQ(Entries(dir.path()), want);
  EXPECT_FALSE(CheckStateFile(dir.path() + "/broken"));
  EXPECT_FALSE(CheckStateFile(dir.path() + "/missing"));
}

TEST(StateFileTest, UnreadableFileIsReportedAndKept) {
  TempDir dir;
  std::string path = dir.path() + "/state.json";
  WriteAll(path, "{\"version\": 1, \"workspaces\": []}");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  int status = testing::RunAsNobody([&] {
    auto loaded = LoadState(path);
    if (loaded.ok()) return 1;
    if (ErrnoOf(loaded.error()) != EACCES) return 2;
    return 0;
  });
  if (status == testing::kCannotDrop)
    GTEST_SKIP() << "cannot drop to nobody to test a refused read";
  EXPECT_EQ(status, 0) << "1: loaded; 2: wrong error";
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(StateFileTest, GoldenFileRoundTrips) {
  std::string golden = ReadAll(std::string(RORARA_STATE_TESTDATA) + "/golden_state.json");
  ASSERT_FALSE(golden.empty());
  LogCapture logs;
  auto loaded = DecodeStateFile(golden, {.now = FromUnixSeconds(1700000000)});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  auto again = EncodeStateFile(loaded->state, loaded->legacy);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, golden);
  EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();

  // The file a save writes holds the very same bytes.
  TempDir dir;
  std::string path = dir.path() + "/state.json";
  ASSERT_FALSE(SaveState(path, loaded->state, loaded->legacy));
  EXPECT_EQ(ReadAll(path), golden);
}

// A broken file in a folder that refuses the rename stays where it is, and the load says so.
TEST(StateFileTest, BrokenFileThatCannotBeSetAsideIsKept) {
  TempDir dir;
  std::string folder = dir.path() + "/kevro";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string path = folder + "/state.json";
  WriteAll(path, "{\"workspaces\": [");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  int status = testing::RunAsNobody([&] {
    if (geteuid() != 0) chmod(folder.c_str(), 0555);  // not root: refuse by mode instead
    LogCapture logs;
    auto loaded = LoadState(path, {.home = "/h"});
    if (!loaded.ok() || loaded->outcome != LoadOutcome::kKeptUnusable) return 1;
    if (loaded->state.workspaces.size() != 1) return 2;
    if (logs.lines.size() != 1 ||
        logs.lines[0].find("changes will not be saved until the daemon restarts") ==
            std::string::npos) {
      return 3;
    }
    // The store opened over it starts from the default state and never writes the file.
    auto store = Store::LoadWithHome(path, "/h");
    if (!store.ok() || !(*store)->CreateWorkspace("second", "").ok()) return 4;
    return 0;
  });
  if (status == testing::kCannotDrop) GTEST_SKIP() << "cannot drop to nobody to refuse a rename";
  EXPECT_EQ(status, 0)
      << "1: wrong outcome; 2: not the default state; 3: no log line; 4: store failed";
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"state.json"});
  EXPECT_EQ(ReadAll(path), "{\"workspaces\": [");
}

// One stored pane or workspace fragment, and what it must read back as.
struct RepairCase {
  std::string name;
  std::string file;  // a whole state document
  std::function<void(const LoadedState&)> check;
  std::string log;  // a log line that must be written, if any
};

std::string OneTab(std::string tab) {
  return R"({"workspaces":[{"id":"w_1","name":"w","tabs":[)" + tab + "]}]}";
}
std::string OnePane(std::string pane) {
  return OneTab(R"({"id":"t_1","name":"t","panes":[)" + pane + "]}");
}
const Pane& FirstPane(const LoadedState& l) {
  return l.state.workspaces.at(0).tabs.at(0).panes.at(0);
}

TEST(StateFileTest, LoadRepairs) {
  const std::string agent =
      R"("id":"p_1","kind":"agent","title":"a","cwd":"/","cols":80,"rows":24)";
  std::
      vector<RepairCase>
          cases =
              {
                  {"manual name with name_set reads as person",
                   OneTab(
                       R"({"id":"t_1","name":"t","panes":[],"name_set":true,"name_source":"manual"})"),
                   [](const LoadedState& l) {
                     EXPECT_EQ(l.state.workspaces[0].tabs[0].name_source, "person");
                   }},
                  {"bad source with auto_name reads as automatic",
                   OneTab(
                       R"({"id":"t_1","name":"t","panes":[],"auto_name":true,"name_source":"x"})"),
                   [](const LoadedState& l) {
                     EXPECT_EQ(l.state.workspaces[0].tabs[0].name_source, "automatic");
                   }},
                  {"bad source alone reads as unknown",
                   OneTab(R"({"id":"t_1","name":"t","panes":[]})"),
                   [](const LoadedState& l) {
                     EXPECT_EQ(l.state.workspaces[0].tabs[0].name_source, "unknown");
                   }},
                  {"writing hand-off reads as failed",
                   OnePane(
                       "{" + agent +
                       R"(,"handoff":{"state":"writing","text":"half"},"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     ASSERT_TRUE(FirstPane(l).handoff);
                     EXPECT_EQ(FirstPane(l).handoff->state, "failed");
                     EXPECT_TRUE(FirstPane(l).handoff->text.empty());
                   }},
                  {"ready hand-off keeps trimmed text, drops a builder other than the daemon",
                   OnePane(
                       "{" + agent +
                       R"(,"handoff":{"state":"ready","text":"  go on ","built_by":"me","built_turns":3},"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     const Handoff& h = *FirstPane(l).handoff;
                     EXPECT_EQ(h.state, "ready");
                     EXPECT_EQ(h.text, "go on");
                     EXPECT_EQ(h.bytes, 5);
                     EXPECT_EQ(h.built_by, "");
                     EXPECT_EQ(h.built_turns, 0);
                   }},
                  {"unknown hand-off state is dropped",
                   OnePane("{" + agent +
                           R"(,"handoff":{"state":"odd"},"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) { EXPECT_FALSE(FirstPane(l).handoff); }},
                  {"only the last three earlier conversations",
                   OnePane(
                       "{" + agent +
                       R"(,"agent":{"vendor":"codex","earlier":[{"session_id":"a"},{"session_id":""},{"session_id":"b"},{"session_id":"c"},{"session_id":"d"}]}})"),
                   [](const LoadedState& l) {
                     const auto& e = FirstPane(l).agent->earlier;
                     ASSERT_EQ(e.size(), 3u);
                     EXPECT_EQ(e[0].session_id, "b");
                     EXPECT_EQ(e[2].session_id, "d");
                     EXPECT_EQ(FirstPane(l).agent->permission_mode, "manual");
                     EXPECT_EQ(FirstPane(l).agent->turn, "idle");
                   }},
                  {"held prompts of a terminal pane are dropped",
                   OnePane(
                       R"({"id":"p_9","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"agent":{"vendor":"claude","held":[{"id":"h1","text":"x"},{"id":"h2","text":"y"}]}})"),
                   [](const LoadedState& l) {
                     EXPECT_TRUE(FirstPane(l).agent->held.empty());
                     EXPECT_TRUE(FirstPane(l).agent->queued.empty());
                   },
                   "kevro: pane p_9 is not an agent pane, dropping 2 held prompts it cannot "
                   "deliver"},
                  {"held prompts of an agent pane become its queue",
                   OnePane(
                       "{" + agent +
                       R"(,"agent":{"vendor":"claude","held":[{"id":"h1","text":"long","display":"short","images":2}]}})"),
                   [](const LoadedState& l) {
                     const auto& q = FirstPane(l).agent->queued;
                     ASSERT_EQ(q.size(), 1u);
                     EXPECT_EQ(q[0].text, "short");
                     EXPECT_EQ(q[0].images, 2);
                     EXPECT_EQ(FirstPane(l).agent->held.size(), 1u);
                   }},
                  {"bad fixed machine is dropped",
                   R"({"workspaces":[{"id":"w_1","name":"w","fixed_machine":"laptop","tabs":[]}]})",
                   [](const LoadedState& l) { EXPECT_EQ(l.state.workspaces[0].fixed_machine, ""); },
                   "kevro: workspace w_1: dropping fixed_machine \"laptop\", which is not a "
                   "machine id"},
                  {"system workspace is not kept",
                   R"({"workspaces":[{"id":"w_1","name":"Machine tasks","system":true,"tabs":[]}]})",
                   [](const LoadedState& l) { EXPECT_TRUE(l.state.workspaces.empty()); }},
                  {"statusline with a folder is listed, without one it is not",
                   R"({"workspaces":[{"id":"w_1","name":"a","cwd":"/x","statusline":true,"tabs":[]},{"id":"w_2","name":"b","statusline":true,"tabs":[]}]})",
                   [](const LoadedState& l) {
                     EXPECT_EQ(l.legacy, (std::vector<LegacyStatusline>{{"w_1", "/x"}}));
                   }},
                  {"task-service project is kept only as a slug",
                   R"({"workspaces":[{"id":"w_1","name":"a","lumetra_project":"my-proj","tabs":[]},{"id":"w_2","name":"b","lumetra_project":"Bad Slug","tabs":[]}]})",
                   [](const LoadedState& l) {
                     ASSERT_TRUE(l.state.workspaces[0].lumetra);
                     EXPECT_EQ(l.state.workspaces[0].lumetra->status, "signed_out");
                     EXPECT_FALSE(l.state.workspaces[1].lumetra);
                   }},
                  {"tag and question are case sensitive",
                   OnePane("{" + agent +
                           R"(,"tag":"Question","question":"why?","agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     EXPECT_EQ(FirstPane(l).tag, "");
                     EXPECT_EQ(FirstPane(l).question, "");
                   }},
                  {"blockers: self, empty, repeated and other states dropped",
                   OnePane(
                       "{" + agent +
                       R"(,"blocked_by":[{"pane_id":"p_1","state":"pending"},{"pane_id":"","state":"pending"},{"pane_id":"p_2","state":"pending","by":"x","satisfied":true},{"pane_id":"p_2","state":"released"},{"pane_id":"p_3","state":"done"}],"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     const auto& b = FirstPane(l).blocked_by;
                     ASSERT_EQ(b.size(), 1u);
                     EXPECT_EQ(b[0].pane_id, "p_2");
                     EXPECT_EQ(b[0].by, "user");
                     EXPECT_FALSE(b[0].satisfied);
                     EXPECT_EQ(FirstPane(l).block_hold, "holding");
                   }},
                  {"a parked running agent pane reads parked and stopped, not running",
                   OnePane("{" + agent +
                           R"(,"parked":true,"running":true,"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     EXPECT_TRUE(FirstPane(l).parked);
                     EXPECT_TRUE(FirstPane(l).park_stopped);
                     EXPECT_FALSE(FirstPane(l).was_running);
                   }},
                  {"a parked terminal pane is not parked and keeps running",
                   OnePane(
                       R"({"id":"p_1","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"parked":true,"running":true})"),
                   [](const LoadedState& l) {
                     EXPECT_FALSE(FirstPane(l).parked);
                     EXPECT_TRUE(FirstPane(l).was_running);
                   }},
                  {"snooze and settled time need a settled pane; last view defaults to now",
                   OnePane(
                       R"({"id":"p_1","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"snoozed_until":5,"settled_at":6})"),
                   [](const LoadedState& l) {
                     EXPECT_EQ(FirstPane(l).snoozed_until, 0);
                     EXPECT_EQ(FirstPane(l).settled_at, 0);
                     EXPECT_EQ(FirstPane(l).last_viewed_at, 1700000000);
                   }},
                  {"artifact pane shows running, is not resumed",
                   OnePane(
                       R"({"id":"p_1","kind":"artifact","title":"t","cwd":"/","cols":1,"rows":1,"running":true})"),
                   [](const LoadedState& l) {
                     EXPECT_EQ(FirstPane(l).status, "running");
                     EXPECT_FALSE(FirstPane(l).was_running);
                   }},
                  {"connection with an unknown by reads as user; one to a missing pane is cleared",
                   OneTab(
                       R"({"id":"t_1","name":"t","panes":[{"id":"p_1","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"connected":{"parent":"p_2","by":"robot"}},{"id":"p_2","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"connected":{"parent":"p_404","by":"user"}}]})"),
                   [](const LoadedState& l) {
                     const auto& panes = l.state.workspaces[0].tabs[0].panes;
                     ASSERT_TRUE(panes[0].conn);
                     EXPECT_EQ(panes[0].conn->by, "user");
                     EXPECT_FALSE(panes[1].conn);
                   }},
                  {"report history keeps the last eight; a bad digest drops the report",
                   OnePane(
                       "{" + agent +
                       R"(,"await_report":{"parent":"p_2","status":"done","result_sha256":")" +
                       std::string(64, 'a') +
                       R"(","corrections":-2,"history":[{"status":"1"},{"status":"2"},{"status":""},{"status":"3"},{"status":"4"},{"status":"5"},{"status":"6"},{"status":"7"},{"status":"8"},{"status":"9"},{"status":"10"},{"status":"11"}]},"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     const ChildReport& r = *FirstPane(l).report;
                     ASSERT_EQ(r.history.size(), 8u);
                     EXPECT_EQ(r.history[0].status, "4");
                     EXPECT_EQ(r.corrections, 0);
                   }},
                  {"await on a terminal pane is dropped; running child not naming us is closed",
                   OneTab(
                       R"({"id":"t_1","name":"t","panes":[{"id":"p_1","kind":"agent","title":"a","cwd":"/","cols":1,"rows":1,"agent":{"vendor":"claude"},"awaiting":{"state":"x","children":[{"pane_id":"p_2","title":"c","status":"running","by":"me"},{"pane_id":"p_2","title":"dup","status":"done"},{"pane_id":"p_3","title":"d","status":"weird"}]}},{"id":"p_2","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1,"awaiting":{"state":"x","children":[{"pane_id":"p_1","title":"c","status":"done"}]}}]})"),
                   [](const LoadedState& l) {
                     const auto& panes = l.state.workspaces[0].tabs[0].panes;
                     ASSERT_TRUE(panes[0].awaiting);
                     EXPECT_EQ(panes[0].awaiting->state, "holding");
                     ASSERT_EQ(panes[0].awaiting->children.size(), 2u);
                     EXPECT_EQ(panes[0].awaiting->children[0].status, "closed");
                     EXPECT_EQ(panes[0].awaiting->children[0].resolved_at, 1700000000000);
                     EXPECT_EQ(panes[0].awaiting->children[1].status, "closed");
                     EXPECT_FALSE(panes[1].awaiting);
                   }},
                  {"watch without targets is dropped",
                   OnePane(
                       "{" + agent +
                       R"(,"watch":{"id":"bw_1","status":"watching","by":"user","cursor":{}},"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) { EXPECT_FALSE(FirstPane(l).watch); },
                   "kevro: dropping an unusable babysit watch \"bw_1\" from the state file"},
                  {"unusable schedules are dropped: an invalid day set, a daily without a time, an unknown kind", OnePane("{" + agent + R"(,"schedules":[{"id":"sc_1","kind":"daily","at":"09:00","status":"paused","weekdays":[2,2]},{"id":"sc_2","kind":"daily","at":"09:00","status":"paused","weekdays":[5,1,3]},{"id":"sc_3","kind":"daily","status":"paused"},{"id":"sc_2","kind":"daily","at":"10:00","status":"paused"}],"agent":{"vendor":"claude"}})"),
                   [](const LoadedState& l) {
                     const auto& s = FirstPane(l).schedules;
                     ASSERT_EQ(s.size(), 1u);
                     EXPECT_EQ(s[0].id, "sc_2");
                     EXPECT_EQ(s[0].at, "09:00");
                     EXPECT_EQ(s[0].weekdays, (std::vector<int>{1, 3, 5}));
                     EXPECT_EQ(s[0].zone, "UTC");
                     EXPECT_EQ(s[0].max_runs, 1);
                     ASSERT_TRUE(FirstPane(l).schedule);
                   },
                   "kevro: dropping an unusable session schedule \"sc_1\" from the state file"},
                  {"watch schedules: empty names and repeats dropped, negatives clamped",
                   R"({"workspaces":[],"watch_schedules":[{"kind":"pr","name":"a","failures":-3},{"kind":"pr","name":"a"},{"kind":"","name":"b"}]})",
                   [](const LoadedState& l) {
                     ASSERT_EQ(l.state.watch_sched.size(), 1u);
                     EXPECT_EQ(l.state.watch_sched[0].failures, 0);
                   }},
                  {"default settings are not kept; codex account gets a credits slot",
                   R"({"workspaces":[],"settings":{"auto_restart":true},"account":{"codex":{"observed_at":1,"source":"s"},"claude":{"observed_at":2,"source":"s"}}})",
                   [](const LoadedState& l) {
                     EXPECT_FALSE(l.state.settings);
                     ASSERT_TRUE(l.state.account.at("codex").credits);
                     EXPECT_FALSE(l.state.account.at("codex").credits->value);
                     EXPECT_FALSE(l.state.account.at("claude").credits);
                   }},
                  {"card queue of a missing workspace is dropped",
                   R"({"workspaces":[{"id":"w_1","name":"a","tabs":[]}],"card_queues":[{"id":"cq_1","workspace_id":"w_1"},{"id":"cq_2","workspace_id":"w_9"}]})",
                   [](const LoadedState& l) {
                     ASSERT_TRUE(l.state.card_queues);
                     ASSERT_EQ(l.state.card_queues->size(), 1u);
                     EXPECT_EQ((*l.state.card_queues)[0].id, "cq_1");
                   }},
                  {"worktree users and owner must be live panes",
                   R"({"workspaces":[{"id":"w_1","name":"a","tabs":[{"id":"t_1","name":"t","panes":[{"id":"p_1","kind":"terminal","title":"t","cwd":"/","cols":1,"rows":1}]}],"worktrees":[{"id":"wt_1","owner":"p_9","users":[{"pane_id":"p_9"},{"pane_id":"p_1"}]}]}]})",
                   [](const LoadedState& l) {
                     const Worktree& wt = l.state.workspaces[0].worktrees[0];
                     EXPECT_EQ(wt.owner, "");
                     ASSERT_EQ(wt.users.size(), 1u);
                     EXPECT_EQ(wt.users[0].pane_id, "p_1");
                   }},
              };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto loaded = DecodeStateFile(c.file, {.now = FromUnixSeconds(1700000000)});
    if (!loaded.ok()) {
      ADD_FAILURE() << loaded.error().text();
      continue;
    }
    c.check(*loaded);
    if (!c.log.empty()) {
      EXPECT_NE(std::find(logs.lines.begin(), logs.lines.end(), c.log), logs.lines.end())
          << (logs.lines.empty() ? "no log lines" : logs.lines.front());
    }
  }
}

TEST(StateFileTest, SaveWritesRepairedFormsBack) {
  auto loaded = DecodeStateFile(
      OneTab(R"({"id":"t_1","name":"t","panes":[],"name_set":true,"name_source":"manual"})"));
  ASSERT_TRUE(loaded.ok());
  auto text = EncodeStateFile(loaded->state);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"name_set\": true"), std::string::npos);
  EXPECT_NE(text->find("\"name_source\": \"person\""), std::string::npos);

  State s;
  Pane p;
  p.id = "p_1";
  p.kind = "agent";
  p.agent = AgentInfo{};
  p.agent->vendor = "claude";
  p.agent->cost_usd = std::numeric_limits<double>::infinity();
  Tab t;
  t.panes.push_back(p);
  Workspace w;
  w.tabs.push_back(t);
  s.workspaces.push_back(w);
  auto encoded = EncodeStateFile(s);
  ASSERT_TRUE(encoded.ok()) << encoded.error().text();
  EXPECT_EQ(encoded->find("cost_usd"), std::string::npos);
}

}  // namespace
}  // namespace rorara::state
